// Pings of each verified interface's default gateway, once a second while a
// network monitor or an interface detail is watched; the last 60 answers of
// each interface make the gateway line of the monitors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/charts.h"
#include "common/control/finder.h"
#include "common/control/interface.h"
#include "common/netip/addr.h"
#include "runtime/clock.h"

namespace velkor::tun::internal::winipcfg {
struct IPAdapterAddresses;
}

namespace velkor::coordinator::internet {

inline constexpr int kGatewaySamples = 60;
inline constexpr runtime::Duration kGatewayTableAge = std::chrono::seconds(15);
inline constexpr runtime::Duration kGatewayPingTimeout = std::chrono::seconds(1);
inline constexpr uint32_t kGatewayTableFlags = 142;  // no anycast, multicast, DNS servers; gateways

// The gateway of each adapter by its interface index: the first IPv4 one,
// else the first IPv6 one. An adapter without IPv4 names its interface by
// its IPv6 index.
std::map<int, common::netip::Addr> GatewaysOfAdapters(
    const std::vector<const tun::internal::winipcfg::IPAdapterAddresses*>& adapters);
// The system's adapter list (flags 142, at most 3 calls); empty on failure.
std::map<int, common::netip::Addr> LookupGateways();
// One echo probe (1 s) through the interface: ms, at least 0.1; 0 on failure.
float PingGateway(const common::netip::Addr& gateway, const common::control::Interface& iface,
                  std::shared_ptr<common::control::InterfaceFinder> finder);

class GatewayPings {
 public:
  struct Hooks {
    runtime::Clock* clock = nullptr;
    std::function<void(std::function<void()>)> go;
    std::function<float(const common::netip::Addr&, const common::control::Interface&)> ping;
    std::function<std::map<int, common::netip::Addr>()> lookup = LookupGateways;
  };
  explicit GatewayPings(Hooks hooks) : hooks_(std::move(hooks)) {}

  // One tick of the internet ping loop (500 ms): pings on every second tick
  // while watched.
  void Tick(bool watched, const std::vector<common::control::Interface>& verified);
  adapter::InterfaceGateway Snapshot(const std::string& name);

 private:
  struct Ring {
    common::netip::Addr addr;
    std::array<float, kGatewaySamples> samples{};
    int head = 0;
    int count = 0;
    bool busy = false;
    int64_t lastAt = 0;
  };

  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Ring>> rings_;  // under mu_
  std::optional<std::map<int, common::netip::Addr>> by_index_;  // under mu_
  runtime::MonoTime refreshed_{};  // under mu_
  uint32_t ticks_ = 0;  // under mu_
};

}  // namespace velkor::coordinator::internet
