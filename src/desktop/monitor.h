// The shell's pushes to the front end, as loops a test drives on a fake
// clock: the monitor loop ("connections", "routes") and the log forwarding
// ("log") with its ring of the last 1,000 entries.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "adapter/coordinator.h"
#include "desktop/service.h"
#include "log/factory.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::desktop {

inline constexpr size_t kLogRingSize = 1000;

// Sends once at once, then every second until ctx ends; while background()
// holds, a tick within 3 s of the last noted send is skipped. ready() false
// skips a tick.
void RunMonitorLoop(const runtime::Context& ctx, runtime::Clock& clock, const std::function<bool()>& ready,
                    const std::function<bool()>& background, const std::function<void()>& send);

// Until the factory ends: each entry is stamped, put in the ring and handed
// to emit.
void ForwardLogs(const std::shared_ptr<log::ObservableFactory>& factory, runtime::Clock& clock,
                 const std::function<void(const Log&)>& emit);

// RFC 3339 with the zone offset, up to nine fraction digits, trailing zeros dropped.
std::string FormatLogTime(runtime::WallTime t);

// The "connections" payload of a coordinator: its records with relay
// issues, protocols and interfaces added (a generic JSON value).
std::any ConnectionsPayload(adapter::Coordinator& coordinator);
std::any RoutesPayload(adapter::Coordinator& coordinator);

// Adds "relay_issue", "protocol" and "iface" to the objects of a list by their "id".
std::any AddConnectionDetails(std::any list, const std::map<std::string, adapter::RelayIssue>& issues,
                              const std::map<std::string, std::string>& protocols,
                              const std::map<std::string, std::string>& interfaces);

}  // namespace velkor::desktop
