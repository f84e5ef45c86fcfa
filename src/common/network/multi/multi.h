// Dialing a destination resolved to several addresses: one after the other
// (DialSerial, ListenSerial), or the two address families racing, the
// preferred one first and the other after a delay or as soon as the first
// has failed (DialParallel). The dialer must allow concurrent dials.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/network/dialer.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::common::network {

inline constexpr runtime::Duration kDefaultFallbackDelay = std::chrono::milliseconds(300);

// Each address with the destination's port, in order; the first success
// wins. A dialer that races by itself is handed the whole job. An empty list
// is an error.
Result<std::shared_ptr<Conn>> DialSerial(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                         std::string_view network, const Socksaddr& destination,
                                         const std::vector<netip::Addr>& addresses);

struct ListenSerialResult {
  std::shared_ptr<DatagramConn> conn;
  netip::Addr addr;  // the address the connection listens for
};
Result<ListenSerialResult> ListenSerial(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                        const Socksaddr& destination, const std::vector<netip::Addr>& addresses);

// IPv4 (IPv4-mapped included) and IPv6 race: the preferred group at once,
// the other after fallback_delay (0: 300 ms; negative: at once) or when the
// preferred one failed. A losing connection is closed. Both failing gives
// the preferred group's error. The delay runs on the context's clock.
Result<std::shared_ptr<Conn>> DialParallel(const runtime::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                           std::string_view network, const Socksaddr& destination,
                                           const std::vector<netip::Addr>& addresses, bool prefer_ipv6,
                                           runtime::Duration fallback_delay);

// The race under DialParallel: dial(ctx, true) at once, dial(ctx, false)
// after the delay (at once when it is negative) or as soon as the first
// failed; each on a task of its own. The first connection wins, a later one
// is closed; both failing gives the preferred side's error.
using RaceDial = std::function<Result<std::shared_ptr<Conn>>(const runtime::Context&, bool primary)>;
Result<std::shared_ptr<Conn>> RaceFallback(const runtime::Context& ctx, runtime::Duration fallback_delay,
                                           const RaceDial& dial);

}  // namespace velkor::common::network
