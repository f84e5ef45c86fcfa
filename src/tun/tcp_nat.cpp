/*
 * Gives each client TCP flow a local port and finds the flow again from that port. Lookup serves
 * the client's direction and creates sessions, LookupBack serves the way back, and Observe follows
 * resets and FINs. addrMap_, portMap_ and halfOpen_ describe the same sessions and change together
 * under the exclusive access_ lock, while flags and activity times are updated under the shared
 * one. A session starts half open, becomes established on the client's ACK after a SYN-ACK, and is
 * removed by a reset, by a newer connection or by the timed sweep.
 */
#include "tun/tcp_nat.h"

#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/timer.h"
#include "tun/internal/gtcpip/header/transport.h"

namespace velkor::tun {

namespace header = internal::gtcpip::header;

size_t EndpointPairHash::operator()(const EndpointPair& p) const {
  size_t h = p.Source.Addr.Hash() * 31 + p.Source.Port;
  // The multiplication binds before the xor. Mixing the two ends unequally keeps a flow and its
  // reverse from hashing alike as a rule.
  h = h * 1000003 ^ p.Destination.Addr.Hash();
  return h * 31 + p.Destination.Port;
}

const Error& TCPNat::ErrNoFreePort() {
  static const Error err = common::exceptions::New("tcp nat: every port is in use");
  return err;
}

std::shared_ptr<TCPNat> TCPNat::NewNat(const runtime::Context& ctx, runtime::Duration idle, runtime::Clock* clock,
                                       runtime::Duration closing, runtime::Duration handshake) {
  // The shortest lifetime becomes the sweep period, so none may be zero. With 300, 15 and 30
  // seconds the sweep runs every 15, and an idle session goes after at most about 315.
  if (idle <= runtime::Duration::zero() || closing <= runtime::Duration::zero() ||
      handshake <= runtime::Duration::zero())
    Panic("non-positive interval for NewTicker");
  // The table must be owned by a shared_ptr before Sweep, which takes a weak reference to it.
  std::shared_ptr<TCPNat> nat(new TCPNat(clock ? *clock : runtime::SystemClock(), idle, closing, handshake));
  // The sweep runs often enough for the shortest lifetime; a session lives
  // at most one period past its lifetime.
  nat->Sweep(ctx, std::min({idle, closing, handshake}));
  return nat;
}

TCPNat::~TCPNat() {
  if (stop_ctx_) (void)stop_ctx_();
  std::lock_guard lock(timer_mu_);
  if (timer_) (void)timer_->Stop();
}

void TCPNat::Sweep(const runtime::Context& ctx, runtime::Duration period) {
  // One timer re-armed from its own callback, which holds the table only
  // weakly; it stops with the table or the context.
  std::weak_ptr<TCPNat> weak = weak_from_this();
  // Held until timer_ is assigned, so a callback that fires at once waits before it uses the
  // timer.
  std::lock_guard lock(timer_mu_);
  timer_ = runtime::Timer::AfterFunc(clock_, period, [weak, period] {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return;
    self->CheckTimeout();
    // Declared after self and so released before it: if self is the last reference, the destructor
    // can take this mutex. The flag is tested again under the lock, so a stop either prevents the
    // re-arm or cancels it afterwards.
    std::lock_guard lock(self->timer_mu_);
    if (!self->stopped_.load()) (void)self->timer_->Reset(period);
  });
  stop_ctx_ = runtime::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) {
      self->stopped_.store(true);
      std::lock_guard lock(self->timer_mu_);
      (void)self->timer_->Stop();
    }
  });
}

// Returns the flow's port, creating a session if needed. The common case takes the shared lock
// alone; the handler is asked with no lock held, so a slow decision does not hold up other
// lookups.
Result<uint16_t> TCPNat::Lookup(const Endpoint& source, const Endpoint& destination, Handler& handler,
                                uint8_t tcp_flags) {
  EndpointPair key{source, destination};
  bool fresh_syn = (tcp_flags & (header::kTCPFlagSyn | header::kTCPFlagAck)) == header::kTCPFlagSyn;
  bool plain_ack = (tcp_flags & (header::kTCPFlagSyn | header::kTCPFlagAck | header::kTCPFlagRst)) == header::kTCPFlagAck;
  {
    std::optional<uint16_t> established;
    {
      std::shared_lock lock(access_);
      auto it = addrMap_.find(key);
      if (it != addrMap_.end()) {
        auto& s = portMap_.at(it->second);
        // A new SYN on a closing session skips the reuse and goes on to replace it.
        if (!(fresh_syn && s->Closing())) {
          s->Touch(clock_.Now());
          uint8_t f = s->flags_.load(std::memory_order_relaxed);
          if (!(f & TCPSession::kEstablished) && (f & TCPSession::kSynAckSeen) && plain_ack) {
            // Marking needs the exclusive lock, and a shared lock cannot be upgraded, so the port
            // is kept until this one is released.
            established = it->second;
          } else {
            return it->second;
          }
        }
      }
    }
    if (established) {
      MarkEstablished(*established);
      return *established;
    }
  }
  // A reset of a flow we do not know ends nothing, and is never answered.
  if (tcp_flags & header::kTCPFlagRst) return ErrDropByRule();
  if (Error err = handler.PrepareConnection("tcp", source.ToSocksaddr(), destination.ToSocksaddr())) return err;
  std::unique_lock lock(access_);
  // A closing session of the same flow gives way to the new connection.
  if (auto it = addrMap_.find(key); it != addrMap_.end()) RemoveLocked(it->second);
  constexpr int kPorts = 65536 - kNatPortFirst;
  // Expects the exclusive lock and a free port. Sessions join halfOpen_ at its end, so its front
  // is the oldest, and each keeps its own position for direct removal.
  auto take = [&](uint16_t port) {
    auto s = std::make_shared<TCPSession>(source, destination, clock_.Now());
    s->half_open_ = halfOpen_.insert(halfOpen_.end(), port);
    s->in_half_open_ = true;
    addrMap_[key] = port;
    portMap_[port] = std::move(s);
    return port;
  };
  // A full table is not searched (a flood would pay the whole range per SYN).
  for (int i = 0; portMap_.size() < size_t(kPorts) && i < kPorts; i++) {
    uint16_t port = portIndex_;
    // The counter goes round the range, starting again at kNatPortFirst after 65535, so this
    // search does not hand out a freed port again until the counter returns to it.
    portIndex_ = port == 65535 ? kNatPortFirst : uint16_t(port + 1);
    if (portMap_.count(port)) continue;  // still held after the counter wrapped
    return take(port);
  }
  // Every port is held: the oldest session still in its handshake gives
  // way, so SYNs nobody completes cannot lock new connections out.
  if (!halfOpen_.empty()) {
    uint16_t port = halfOpen_.front();
    RemoveLocked(port);
    return take(port);
  }
  return ErrNoFreePort();
}

// The returned shared_ptr keeps the session usable even if it is removed from the table meanwhile.
// Null means the port has no session.
std::shared_ptr<TCPSession> TCPNat::LookupBack(uint16_t port, uint8_t tcp_flags) {
  std::shared_lock lock(access_);
  auto it = portMap_.find(port);
  if (it == portMap_.end()) return nullptr;
  it->second->Touch(clock_.Now());
  constexpr uint8_t kSynAck = header::kTCPFlagSyn | header::kTCPFlagAck;
  if ((tcp_flags & (kSynAck | header::kTCPFlagRst)) == kSynAck)
    it->second->flags_.fetch_or(TCPSession::kSynAckSeen, std::memory_order_relaxed);
  return it->second;
}

void TCPNat::MarkEstablished(uint16_t port) {
  std::unique_lock lock(access_);
  // Looked up again, because the session may have been removed between the two locks. Leaving
  // halfOpen_ protects it from giving way when the ports run out.
  auto it = portMap_.find(port);
  if (it == portMap_.end()) return;
  TCPSession& s = *it->second;
  s.flags_.fetch_or(TCPSession::kEstablished, std::memory_order_relaxed);
  if (s.in_half_open_) {
    halfOpen_.erase(s.half_open_);
    s.in_half_open_ = false;
  }
}

void TCPNat::Observe(uint16_t port, uint8_t tcp_flags, bool from_client) {
  if (!(tcp_flags & (header::kTCPFlagRst | header::kTCPFlagFin))) return;
  // A reset removes the session at once and wins over a FIN in the same segment. A FIN just
  // records its side, so the segments that still follow find their port.
  if (tcp_flags & header::kTCPFlagRst) {
    std::unique_lock lock(access_);
    RemoveLocked(port);
    return;
  }
  std::shared_lock lock(access_);
  auto it = portMap_.find(port);
  if (it == portMap_.end()) return;
  it->second->flags_.fetch_or(from_client ? TCPSession::kFinFromClient : TCPSession::kFinFromListener,
                              std::memory_order_relaxed);
}

void TCPNat::RemoveLocked(uint16_t port) {
  auto it = portMap_.find(port);
  if (it != portMap_.end()) EraseLocked(it);
}

TCPNat::PortMap::iterator TCPNat::EraseLocked(PortMap::iterator it) {
  TCPSession& s = *it->second;
  if (s.in_half_open_) {
    halfOpen_.erase(s.half_open_);
    s.in_half_open_ = false;
  }
  // The key is read from the session, so this must come before portMap_ lets the session go. The
  // returned iterator lets the sweep continue.
  addrMap_.erase(EndpointPair{s.Source, s.Destination});
  return portMap_.erase(it);
}

void TCPNat::CheckTimeout() {
  auto now = clock_.Now();
  std::unique_lock lock(access_);
  for (auto it = portMap_.begin(); it != portMap_.end();) {
    const auto& s = it->second;
    // Closing is tested first, so an established session that is ending gets the closing lifetime.
    // The comparison is strict: with a lifetime of 30 seconds, a session idle for exactly 30 stays
    // until a later sweep.
    auto lifetime = s->Closing() ? closing_ : s->Established() ? idle_ : handshake_;
    if (now - s->LastActive() > lifetime) {
      it = EraseLocked(it);
    } else {
      ++it;
    }
  }
}

size_t TCPNat::Len() {
  std::shared_lock lock(access_);
  return portMap_.size();
}

}  // namespace velkor::tun
