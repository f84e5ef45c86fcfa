// Per-packet overheads and the pipe MTUs that fit inside them.
#include <algorithm>

#include "common/metadata/serializer.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

namespace {

using common::metadata::Serializer;

constexpr int kMinMtu = 576;

// The subtraction is signed, so an overhead larger than base goes negative and is raised to the
// floor instead of wrapping around. With base 1380, an overhead of 100 gives 1280, while 900 gives
// 480, which is raised to 576.
int clampMtu(int64_t base, size_t overhead) {
  int64_t mtu = base - static_cast<int64_t>(overhead);
  return static_cast<int>(std::max<int64_t>(mtu, kMinMtu));
}

}  // namespace

size_t relayUplinkOverhead(const RelayFlow& flow, std::span<const Socksaddr> hops) {
  size_t n = kMagic.size() + Serializer::AddrPortLen(flow.destination) + kUplinkFixedLen;
  for (const auto& h : hops) n += Serializer::AddrPortLen(h) + kEdgeMagic.size();
  return n;
}

size_t maxRelayUplinkOverhead(const RelayFlow& flow, std::span<const LegShape> legs) {
  // A starting value that stands only if no leg exceeds it, as when legs is empty;
  // relayUplinkOverhead counts kUplinkFixedLen in place of kTagLen and adds the hops.
  size_t n = kMagic.size() + Serializer::AddrPortLen(flow.destination) + kTagLen;
  for (const auto& leg : legs) n = std::max(n, relayUplinkOverhead(flow, leg.hops));
  return n;
}

size_t maxRelayUplinkOverheadForSession(const RelayFlow& flow, std::span<const LegShape> legs,
                                        std::span<const std::vector<Socksaddr>> route_pool_hops) {
  size_t n = maxRelayUplinkOverhead(flow, legs);
  // Two IPv4 edge hops are always allowed for.
  static const Socksaddr worst = common::metadata::SocksaddrFrom(common::netip::Addr::V4(255, 255, 255, 255), 65535);
  const Socksaddr two[2] = {worst, worst};
  n = std::max(n, relayUplinkOverhead(flow, two));
  // Pool routes count only for a flow with relay_route set, and raise n only when one costs more
  // than the legs and the two hops above.
  if (flow.relay_route) {
    for (const auto& hops : route_pool_hops) n = std::max(n, relayUplinkOverhead(flow, hops));
  }
  return n;
}

int vrnMtuForRelaySession(const RelayFlow& flow, std::span<const LegShape> legs,
                          std::span<const std::vector<Socksaddr>> route_pool_hops) {
  size_t active = 0, tcp = 0;
  for (const auto& leg : legs) {
    if (leg.backup) continue;
    active++;
    if (leg.tcp) tcp++;
  }
  // Backup legs have no say here, though their hops still count in the overhead below. Without
  // active > 0, a session with no active leg would pass as all TCP, since 0 == 0.
  if (active > 0 && tcp == active) return 1400;
  int64_t base = flow.destination.IsIPv6() ? 1360 : 1380;
  return clampMtu(base, maxRelayUplinkOverheadForSession(flow, legs, route_pool_hops));
}

int vrnMtuForRelayDownlink(const Socksaddr& address) {
  int64_t base = address.IsIPv6() ? 1360 : 1380;
  return clampMtu(base, kMagic.size() + Serializer::AddrPortLen(address) + kDownlinkFixedLen);
}

}  // namespace velkor::protocol::vrn::wire
