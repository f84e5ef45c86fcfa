// The coordinator as the engine builds it: the profile rules go through the
// engine's rule engine into its router and DNS router (found in the run
// context's service registry when the coordinator is built), its logger is
// the factory's "coordinator", and the device hash is the machine's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "coordinator/internet/availability.h"
#include "coordinator/link.h"
#include "log/factory.h"
#include "runtime/context.h"

namespace velkor::coordinator {

struct EngineSettings {
  // PEM authorities trusted for the server instead of the system roots
  // (a private server); empty for the system roots.
  std::vector<std::string> roots;
  std::string core_version = "unknown";
  std::string client_version;
  // Local endpoints ("localhost", loopback): only for endpoints the
  // operator gave, never discovered ones; over TLS unless local_in_clear.
  bool allow_local_endpoints = false;
  bool local_in_clear = false;
  // The interface probe, the internet ping loop and the traffic takeover
  // watch (the programs turn them on), and the resolvers they ping (the
  // public table when unset; tests give their own).
  bool internet_checks = false;
  std::optional<internet::PingTargetPresets> ping_target_presets;
  // Adapters taken for the machine's own although the system reports them
  // as virtual (a test namespace's veth uplinks have no device behind them).
  std::vector<std::string> hardware_adapters;
  // Where the offline cache lives; empty: the configuration folder's.
  std::string offline_cache_path;
};

// The server's addresses through the engine: a dialer bound to the
// interface (5 s, the "bootstrap" DNS server, IPv4 only, no cache) and the
// DNS router's IPv4 lookup, both looked up in ctx's registry.
ServerDialing ServerDialingForEngine(const runtime::Context& ctx);

// NewCoordinator of the engine's constructor seam, with the settings.
std::shared_ptr<adapter::Coordinator> NewForEngine(const runtime::Context& ctx,
                                                   std::shared_ptr<log::ObservableFactory> factory,
                                                   const EngineSettings& settings = {});

}  // namespace velkor::coordinator
