// What the packet filter's capture feeds from the frames it sees, fed from
// the TUN adapter instead: there the programs' packets end in the userspace
// stack and their traffic leaves through the engine's own sockets, so the
// feed joins three views.
//
// - Packets (the stack's tap): every packet a program sends is its upload
//   in the traffic meter; every packet the stack gives back is its download,
//   as a tunnelled delivery or as an arrival on the interface its flow left
//   by, which the meter's download limits may refuse (the packet is then
//   dropped, and TCP's retransmission paces the stream, as a refused frame
//   paces the host's TCP under the packet filter).
// - Connections (Admit, once per connection and flow, before routing; then
//   Routed, with the router's choice, through RouteWatch): a flow the router
//   gives to any outbound but "direct" (a tunnel, a proxy) is a tunnel
//   delivery; a direct one arrives on the interface a per-application route
//   names, else on the default one. Until the router chose (and for DNS,
//   which the router answers itself), DNS and fake addresses count as
//   tunnelled, as the packet filter would have captured them.
// - Interfaces (Sample, once a second): their system counters give the
//   coordinator's traffic report and, minus what the programs' direct flows
//   downloaded, the program's own download on each link (its relay legs and
//   its own connections), which the packet filter would have seen as the
//   program's own frames.
//
// Packet path: one relaxed load per packet for the flow's decision (a table
// of 2 x 65,536 words, transport and local port, as the meter keys flows) and
// the meter's own lock-free calls; a decision stays until the next admission
// of the same port replaces it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "adapter/views.h"
#include "common/control/finder.h"
#include "common/netip/addr.h"
#include "runtime/clock.h"
#include "tun/tun_stack.h"

namespace velkor::apptraffic {
class Meter;
struct Link;
}  // namespace velkor::apptraffic
namespace velkor::appnat {
class Table;
}

namespace velkor::protocol::tun {

class CaptureFeed final : public ::velkor::tun::PacketTap {
 public:
  // Bytes an interface received and sent, as the system counts them.
  struct Counters {
    uint64_t in = 0, out = 0;
  };
  struct Config {
    std::shared_ptr<apptraffic::Meter> meter;  // null: nothing is metered
    std::shared_ptr<appnat::Table> routes;     // null: every program keeps the default interface
    // An address of the fake-IP store's ranges; null: none is.
    std::function<bool(const common::netip::Addr&)> fakeIP;
    // The interfaces the engine's sockets leave by, and the default one's name.
    std::shared_ptr<common::control::InterfaceFinder> finder;
    std::function<std::string()> defaultInterface;
    std::string device;  // the TUN adapter's own name: never a link, never reported
    // The system's interface rows (GetIfEntry2) when null.
    std::function<Result<Counters>(int index)> counters;
  };

  struct Admission {
    bool tunnelled = false;
    // The interface a direct dial of the flow is to leave by (as the system
    // names it); empty: the default.
    std::string interface;
  };

  explicit CaptureFeed(Config cfg);
  ~CaptureFeed() override;

  // A connection (tcp) or flow of the stack, source being the program's end;
  // path: its owner's program, empty when not found.
  Admission Admit(bool tcp, const common::netip::AddrPort& source, const common::netip::AddrPort& destination,
                  std::string_view path);
  // The router's choice for it: direct, by the interface given (empty: the
  // default), or to a tunnel or proxy.
  void Routed(bool tcp, const common::netip::AddrPort& source, bool direct, const std::string& interface);
  // Whether the per-application routes may move a program (any rule kept):
  // only then is the owner looked up before routing.
  bool RoutesActive() const;

  void FromDevice(std::span<const uint8_t> head, size_t size) override;
  bool ToDevice(std::span<const uint8_t> head, size_t size) override;

  // The traffic of every interface (up, not loopback, not the device) since
  // it was first sampled, with its speeds over the time since the previous
  // sample; moves the program's own download of that time into the meter.
  adapter::NetworkTraffic Sample(runtime::MonoTime now);

  // Packets the meter's limits refused.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  // One per link name, kept for the feed's life: flows point at it.
  struct LinkEntry {
    apptraffic::Link* link = nullptr;
    std::atomic<int64_t> direct{0};  // the programs' direct download since the last sample
  };
  struct InterfaceState {
    uint64_t lastIn = 0, lastOut = 0;
    int64_t download = 0, upload = 0;
    int64_t downloadSpeed = 0, uploadSpeed = 0;
    runtime::MonoTime at{};
  };

  LinkEntry* EntryFor(const std::string& name);
  void Decide(bool tcp, uint16_t port, bool tunnelled, const std::string& interface);
  std::string SystemName(std::string_view lower);

  const Config cfg_;
  // Per transport and local port: 0 unknown, kTunnelled, or a LinkEntry*
  // (possibly of no link).
  std::unique_ptr<std::array<std::atomic<uintptr_t>, 2 * 65536>> flows_;
  std::mutex links_mu_;
  std::map<std::string, std::unique_ptr<LinkEntry>> links_;  // guarded by links_mu_; by lower-case name
  std::mutex sample_mu_;
  std::map<std::string, InterfaceState> interfaces_;  // guarded by sample_mu_
  std::atomic<uint64_t> refused_{0};
};

// The router's choices for the TUN adapter's flows, handed to the feed of
// the capture now running. One per engine run: the router takes trackers
// only to keep them, so it is appended once and found again in the run's
// registry.
class RouteWatch final : public adapter::ConnectionTracker {
 public:
  static std::shared_ptr<RouteWatch> For(const runtime::Context& ctx, adapter::Router& router);
  // The feed the choices go to (a later one replaces it), and its end,
  // which leaves a later one in place.
  void Attach(std::weak_ptr<CaptureFeed> feed);
  void Detach(const CaptureFeed* feed);

  std::shared_ptr<adapter::Conn> RoutedConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                                  const adapter::InboundContext& metadata,
                                                  std::shared_ptr<adapter::Rule> matched_rule,
                                                  std::shared_ptr<adapter::Outbound> outbound) override;
  std::shared_ptr<adapter::PacketConn> RoutedPacketConnection(const runtime::Context& ctx,
                                                              std::shared_ptr<adapter::PacketConn> conn,
                                                              const adapter::InboundContext& metadata,
                                                              std::shared_ptr<adapter::Rule> matched_rule,
                                                              std::shared_ptr<adapter::Outbound> outbound) override;

 private:
  void Tell(bool tcp, const adapter::InboundContext& metadata, const std::shared_ptr<adapter::Outbound>& outbound);

  std::mutex mu_;
  std::weak_ptr<CaptureFeed> feed_;  // guarded by mu_
};

}  // namespace velkor::protocol::tun
