// Entry probing: echo probes (ICMP, UDP, TCP) to a node's address over each
// available interface, turned into a NodeRoute with loss, latency, jitter
// and a score; the same core pings a whole relay chain over one interface.
// The statistics and the score here are the one set every path score uses.
//
// One measurement probes its transports one after the other and, within a
// transport, every interface at once (one task and one pinger each). The
// probes of one doPing run in turn and stop when less than 80 ms remain
// before the context's deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/control/finder.h"
#include "common/control/interface.h"
#include "common/logger/logger.h"
#include "common/netip/addr.h"
#include "data/fwd.h"
#include "echo/probe/probe.h"
#include "echo/vrn/packet.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using RoutePtr = std::shared_ptr<const data::NodeRoute>;

inline constexpr std::string_view kProbePayload = "VRN-PING-TEST";
inline constexpr int kProbePort = 9998;
// Probing stops when no more than this is left before the deadline.
inline constexpr runtime::Duration kProbeBudget = std::chrono::milliseconds(80);

inline constexpr runtime::Duration kEntryICMPTimeout = std::chrono::seconds(1);
inline constexpr runtime::Duration kEntryUDPTimeout = std::chrono::seconds(1);
inline constexpr runtime::Duration kEntryTCPTimeout = std::chrono::seconds(2);
inline constexpr runtime::Duration kChainTCPBoundTimeout = std::chrono::seconds(2);
inline constexpr runtime::Duration kChainTCPUnboundTimeout = std::chrono::milliseconds(700);
inline constexpr runtime::Duration kChainUDPBoundTimeout = std::chrono::seconds(1);
inline constexpr runtime::Duration kChainUDPUnboundTimeout = std::chrono::milliseconds(400);

struct PingStats {
  int32_t avg = 0;
  int32_t min = 0;
  int32_t max = 0;
  float jitter = 0;
  bool operator==(const PingStats&) const = default;
};

// Over the samples above 0: truncated average, minimum, maximum and the
// mean absolute change between neighbours.
PingStats stats(const std::vector<int32_t>& samples);
// 0 to 100; penalties for average, loss, jitter, spread and floor, summed
// in that order in 32-bit floats.
int32_t scoreFromMetrics(int32_t avg, int32_t min, int32_t max, float jitter, float loss);
// The hops behind the target; views into addrs, which must outlive them.
std::vector<echo::vrn::ChainInfo> toChains(const std::vector<common::netip::Addr>& addrs);
bool probeBudgetLeft(const runtime::Context& ctx);
// Copies a probe result with replies into route (hops and flags stay).
void applyChainProbeMetrics(data::NodeRoute* route, const data::NodeRoute* probe);
// The pings per transport for entry probing by the request's accuracy.
int accuracyCount(int accuracy);

using PingerPtr = std::unique_ptr<echo::probe::Pinger>;
// A fresh pinger bound to the interface, unbound for none; closed by the
// caller after use.
using PingerFactory = std::function<PingerPtr(const common::control::Interface* iface)>;

// addrs: the target first, then the hops behind it.
RoutePtr doPing(const runtime::Context& ctx, const std::vector<common::netip::Addr>& addrs,
                echo::probe::Pinger* pinger, int count);

// What entry probing takes from the coordinator.
struct ProbeHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  // The available interfaces of the family (read under the coordinator's lock).
  std::function<std::vector<common::control::Interface>(bool ipv6)> available_interfaces;
  // The named interface when it is available, running and not loopback.
  std::function<std::optional<common::control::Interface>(std::string_view name)> lookup_usable_interface;
  // The network manager's interface finder; null without one.
  std::function<std::shared_ptr<common::control::InterfaceFinder>()> interface_finder;
  // The interface entry-RTT cache.
  std::function<void(std::string_view iface, std::string_view node_id, std::string_view version,
                      std::string_view transport, float ms)>
      store_entry_rtt;
  // An edge ping to the statistics collector (0: a failed measurement).
  std::function<void(std::string_view iface, std::string_view node_id, std::string_view version,
                     std::string_view network, float ms, runtime::WallTime at)>
      edge_ping;
  // The echo client of a transport ("icmp", "udp", "tcp") with its time-out,
  // bound to the interface (with the finder) or unbound; the real clients
  // when empty.
  std::function<PingerPtr(std::string_view transport, runtime::Duration timeout,
                          const common::control::Interface* iface,
                          std::shared_ptr<common::control::InterfaceFinder> finder)>
      new_pinger;
};

class EntryProber {
 public:
  explicit EntryProber(ProbeHooks hooks);

  RoutePtr OptimizeRoute(const runtime::Context& ctx, const data::OptimizeRequest& request, const data::Node& node);
  RoutePtr optimizeRouteOnInterface(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                    const data::Node& node, std::string_view iface);
  RoutePtr optimizeRouteWithIfaces(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                   const data::Node& node, const std::vector<common::control::Interface>& ifaces);
  RoutePtr doBestPingNetworkForNode(const runtime::Context& ctx, const std::vector<common::netip::Addr>& targets,
                                    int count, std::string_view node_id,
                                    const std::vector<common::control::Interface>& ifaces, std::string_view version,
                                    std::string_view transport, const PingerFactory& factory);
  RoutePtr verifyRelayChainOnInterface(const runtime::Context& ctx, const data::NodeRoute* chain,
                                       std::string_view transport, int count, std::string_view iface);

  // The factory of entry probing for a transport.
  PingerFactory EntryFactory(std::string_view transport);
  PingerPtr NewPinger(std::string_view transport, runtime::Duration timeout, const common::control::Interface* iface,
                      std::shared_ptr<common::control::InterfaceFinder> finder);

 private:
  void Debug(const std::string& text);

  ProbeHooks hooks_;
  runtime::Clock& clock_;
};

// The real echo client of a transport ("icmp", "tcp", else UDP).
PingerPtr NewEchoClient(std::string_view transport, runtime::Duration timeout, const common::control::Interface* iface,
                        std::shared_ptr<common::control::InterfaceFinder> finder);

}  // namespace velkor::coordinator
