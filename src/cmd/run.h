// One run of velkor or velkor-relay: the engine built from a configuration
// file with what the program adds, started, and closed when asked to stop.
// Each program's object graph is put together here, in one place: Run for
// velkor (with or without the coordinator), RunRelay for the relay.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "coordinator/internet/availability.h"
#include "lwf/host/host.h"
#include "runtime/context.h"

namespace velkor::cmd {

// What the desktop shell would give the coordinator: the server's
// endpoints, the user's token and, for a private server, the authorities
// that sign its certificate (PEM) in place of the system roots.
struct CoordinatorSession {
  std::vector<std::string> endpoints;
  std::string token;  // a secret: never logged
  std::vector<std::string> roots;
  // Local endpoints (loopback) in the clear instead of TLS: only when the
  // user asked for it.
  bool local_in_clear = false;
  // The interface probe, internet ping loop and takeover watch (the
  // program turns them on), and the resolvers they ping (the public table
  // when unset).
  bool internet_checks = false;
  std::optional<coordinator::internet::PingTargetPresets> ping_target_presets;
};

// What velkor's command line gives one run.
struct RunArgs {
  std::string config_path;
  // The coordination server (--coordinator and its companions); without
  // endpoints the engine runs no coordinator.
  CoordinatorSession session;
  // The adapters the "ndis" inbound captures on (--adapter-pair): the
  // user-space driver runs in this process over them for the run.
  std::vector<lwf::host::AdapterPair> adapter_pairs;
};

// The base context of a run: the parent's service registry (a new one when
// it has none) with the five type registries of this build.
runtime::Context BaseContext(const runtime::Context& parent);

// Reads the file, builds and starts the engine, calls wait (which returns
// when the program is to stop), then closes the engine. A failure to read,
// build or start is returned; a failed close too, after everything closed.
// The end of the parent context during start-up is a stop, not a failure:
// what started is closed, wait is not called and none is returned.
// Without a level in the file the engine logs from info up.
// A "tun" or "ndis" inbound counts the captured programs' traffic (the
// meter and the application NAT table); an "ndis" inbound turns packet
// capture on, over the driver the run starts on the adapter pairs.
// With the session's endpoints the engine runs its coordinator, which is
// given the token and endpoints and the shell's default settings, told
// that capture runs, and connects once the engine has started (a failed
// connect is logged and retried with the waits of a reconnect; losing the
// link later reconnects); the connect is cancelled before the engine
// closes, and the run returns once the coordinator's tasks ended.
Error Run(const runtime::Context& parent, const RunArgs& args, const std::function<void()>& wait);
inline Error Run(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait,
                 const CoordinatorSession& session = {}) {
  return Run(parent, RunArgs{.config_path = config_path, .session = session}, wait);
}

// velkor-relay's run: the engine of the file (the "vrn" inbound, the router,
// the direct outbound) with nothing added, as Run otherwise.
Error RunRelay(const runtime::Context& parent, const std::string& config_path, const std::function<void()>& wait);

// Raises the soft limit of open descriptors to the hard limit, as servers
// do: every proxied connection holds two or more. Gives the soft limit in
// force afterwards.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace velkor::cmd
