// The system stack's TCP NAT table: every client flow (source and
// destination endpoint) gets a NAT port of its own, from 10000 up to 65535
// and round again, skipping ports that a live session still holds. The
// listener's packets and accepted connections find the flow by that port.
//
// Sessions keep an idle lifetime of their own (minutes, refreshed by packets
// of both directions); a reset ends a session at once, and once both sides
// have sent FIN it only lingers for the last acknowledgments. A session
// whose handshake has not completed (no SYN-ACK from the listener answered
// by the client's ACK) lives only as long as a handshake can, and when every
// port is held the oldest such half-open session gives its port up: forged
// SYNs cannot hold the table. A sweep task on the clock removes what has
// expired.
//
// Locking: one shared mutex guards both maps; lookups of existing flows take
// it shared. Handler calls run without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/exceptions/error.h"
#include "common/netip/addr.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "tun/tun_stack.h"

namespace velkor::runtime {
class Timer;
}

namespace velkor::tun {

inline constexpr uint16_t kNatPortFirst = 10000;
// Idle lifetime of an open TCP session.
inline constexpr runtime::Duration kTCPSessionTimeout = std::chrono::minutes(10);
// What is left of a session once both sides have sent FIN.
inline constexpr runtime::Duration kTCPClosingTimeout = std::chrono::seconds(10);
// Idle lifetime of a session whose handshake has not completed: longer than
// the gaps between a client's SYN retries (Linux keeps a half-open
// connection-tracking entry about as long).
inline constexpr runtime::Duration kTCPHandshakeTimeout = std::chrono::seconds(60);

struct Endpoint {
  common::netip::Addr Addr;
  uint16_t Port = 0;
  bool operator==(const Endpoint&) const = default;
  Socksaddr ToSocksaddr() const { return common::metadata::SocksaddrFrom(Addr, Port); }
};

struct EndpointPair {
  Endpoint Source;
  Endpoint Destination;
  bool operator==(const EndpointPair&) const = default;
};

struct EndpointPairHash {
  size_t operator()(const EndpointPair& p) const;
};

class TCPSession {
 public:
  TCPSession(Endpoint source, Endpoint destination, runtime::MonoTime now)
      : Source(source), Destination(destination), last_(now.time_since_epoch().count()) {}

  const Endpoint Source;
  const Endpoint Destination;

  runtime::MonoTime LastActive() const { return runtime::MonoTime(runtime::Duration(last_.load(std::memory_order_relaxed))); }
  void Touch(runtime::MonoTime now) { last_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  bool Closing() const { return (flags_.load(std::memory_order_relaxed) & kBothFin) == kBothFin; }
  // The handshake completed: the client acknowledged the listener's SYN-ACK.
  bool Established() const { return flags_.load(std::memory_order_relaxed) & kEstablished; }

 private:
  friend class TCPNat;
  static constexpr uint8_t kFinFromClient = 1, kFinFromListener = 2, kBothFin = 3, kSynAckSeen = 4, kEstablished = 8;
  std::atomic<int64_t> last_;
  std::atomic<uint8_t> flags_{0};
  // Under the table's exclusive lock: the entry in its half-open list.
  std::list<uint16_t>::iterator half_open_;
  bool in_half_open_ = false;
};

class TCPNat : public std::enable_shared_from_this<TCPNat> {
 public:
  // Starts the sweep on clock; it ends with ctx. idle: lifetime of an open
  // session (kTCPSessionTimeout by default); handshake: that of a half-open
  // one (kTCPHandshakeTimeout); all positive.
  static std::shared_ptr<TCPNat> NewNat(const runtime::Context& ctx, runtime::Duration idle = kTCPSessionTimeout,
                                        runtime::Clock* clock = nullptr,
                                        runtime::Duration closing = kTCPClosingTimeout,
                                        runtime::Duration handshake = kTCPHandshakeTimeout);
  ~TCPNat();

  // The NAT port of the flow, made when there is none (after the handler's
  // PrepareConnection, whose error comes back unchanged with nothing
  // recorded). A SYN on a flow whose session is closing starts a new
  // session. When every port is held the oldest half-open session gives its
  // port up; with none the flow is refused (not a drop). A reset without a
  // session is dropped (ErrDropByRule) without asking. tcp_flags: the
  // client's segment's (its ACK of the SYN-ACK completes the handshake).
  Result<uint16_t> Lookup(const Endpoint& source, const Endpoint& destination, Handler& handler, uint8_t tcp_flags = 0);
  // The session of a NAT port, refreshed; nullptr when none. tcp_flags: the
  // listener's segment's (its SYN-ACK is the handshake's second step).
  std::shared_ptr<TCPSession> LookupBack(uint16_t port, uint8_t tcp_flags = 0);
  // After a packet of the session passed: RST removes the session, FIN
  // from both sides moves it to the closing lifetime.
  void Observe(uint16_t port, uint8_t tcp_flags, bool from_client);

  // Removes what has expired; run by the sweep, public for tests.
  void CheckTimeout();
  size_t Len();

  // Error of a flow refused because every NAT port is held.
  static const Error& ErrNoFreePort();

 private:
  TCPNat(runtime::Clock& clock, runtime::Duration idle, runtime::Duration closing, runtime::Duration handshake)
      : clock_(clock), idle_(idle), closing_(closing), handshake_(handshake) {}
  void Sweep(const runtime::Context& ctx, runtime::Duration period);
  void RemoveLocked(uint16_t port);
  using PortMap = std::unordered_map<uint16_t, std::shared_ptr<TCPSession>>;
  PortMap::iterator EraseLocked(PortMap::iterator it);
  // The client's ACK after the listener's SYN-ACK: the session leaves the
  // half-open list.
  void MarkEstablished(uint16_t port);

  runtime::Clock& clock_;
  const runtime::Duration idle_;
  const runtime::Duration closing_;
  const runtime::Duration handshake_;
  std::mutex timer_mu_;  // guards timer_
  std::shared_ptr<runtime::Timer> timer_;
  std::function<bool()> stop_ctx_;
  std::atomic<bool> stopped_{false};

  std::shared_mutex access_;  // guards the fields below
  uint16_t portIndex_ = kNatPortFirst;
  std::unordered_map<EndpointPair, uint16_t, EndpointPairHash> addrMap_;
  PortMap portMap_;
  std::list<uint16_t> halfOpen_;  // ports of half-open sessions, oldest first
};

}  // namespace velkor::tun
