/*
 * Holds one UDP flow, keyed by its local and remote address. Incoming datagrams enter through
 * Deliver, go to a channel or else to a byte-limited overflow list, and leave through Next, which
 * both read methods share. After TakeOver, Deliver passes them straight to the handler. One mutex
 * guards the queueing and the takeover, another orders changes of the handler state, which is
 * published through an atomic pointer.
 */
#include "common/udpnat2/conn.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/exceptions/exceptions.h"

namespace velkor::common::udpnat2 {

void AddrPair::AppendKeyBytes(keyhash::KeyWriter& w) const {
  for (const netip::AddrPort* ap : {&src, &dst}) {
    // The bit length keeps address families apart even where their 16-byte forms agree.
    w.Append(static_cast<uint8_t>(ap->addr.BitLen()));
    w.Append(ap->addr.As16());
    w.Append(ap->addr.Zone());
    w.Append(ap->port);
  }
  w.Append(dst_fqdn);
}

NATConn::NATConn(std::weak_ptr<FlowCache> cache, std::shared_ptr<network::PacketWriter> writer, Socksaddr local,
                 Socksaddr remote, runtime::Clock& clock)
    : cache_(std::move(cache)),
      writer_(std::move(writer)),
      local_addr_(std::move(local)),
      remote_addr_(std::move(remote)),
      key_(AddrPair::From(local_addr_, remote_addr_)),
      clock_(clock),
      read_deadline_(clock) {
  // Starts with an empty state, because InitializeReadWaiter copies from the pointer without a
  // null check.
  handler_states_.push_back(std::make_unique<HandlerState>());
  handler_state_.store(handler_states_.back().get(), std::memory_order_release);
}

Error NATConn::Close() {
  done_.Fire();
  return {};
}

void NATConn::Publish(HandlerState next) {
  std::lock_guard lock(handler_mu_);
  // Earlier states stay in the list, so a reader still using one loaded before the change keeps a
  // valid pointer.
  handler_states_.push_back(std::make_unique<HandlerState>(std::move(next)));
  handler_state_.store(handler_states_.back().get(), std::memory_order_release);
}

bool NATConn::Deliver(BufferPtr buffer, const Socksaddr& destination) {
  network::WaitPacket p{std::move(buffer), destination};
  std::lock_guard lock(queue_mu_);
  if (taken_) {
    // Runs under the queue lock, so packets reach the handler one at a time and after those
    // TakeOver drained.
    taken_->NewPacketEx(taken_options_.Copy(std::move(p.buffer)), p.source);
    return true;
  }
  // A failed TrySend leaves the packet here.
  if (overflow_.empty() && packets_.TrySend(p)) return true;
  // Reached when the channel is full or older packets already wait in the overflow, which newer
  // ones must not overtake. The charge is the buffer's capacity: 100 bytes in a 2048-byte buffer
  // cost 2048.
  const size_t cost = p.buffer->Cap();
  if (overflow_bytes_ + cost > kQueueBytes) return false;  // released here
  overflow_bytes_ += cost;
  overflow_.push_back(std::move(p));
  return true;
}

void NATConn::Refill() {
  std::lock_guard lock(queue_mu_);
  while (!overflow_.empty()) {
    // Read before TrySend, which takes the buffer on success.
    const size_t cost = overflow_.front().buffer->Cap();
    if (!packets_.TrySend(overflow_.front())) return;
    overflow_bytes_ -= cost;
    overflow_.pop_front();
  }
}

Result<network::WaitPacket> NATConn::Next() {
  auto deadline = read_deadline_.Wait();
  std::optional<network::WaitPacket> got;
  runtime::RecvCase<network::WaitPacket> data(packets_, got);
  runtime::SignalCase closed(done_), timeout(*deadline);
  switch (runtime::Select({&data, &closed, &timeout})) {
    case 0:
      // A receive without a packet counts as closed.
      if (got) {
        Refill();
        return std::move(*got);
      }
      [[fallthrough]];
    case 1:
      return exceptions::ErrClosedPipe();
    default:
      return exceptions::ErrIOTimeout();
  }
}

Result<Socksaddr> NATConn::ReadPacket(buf::Buffer& buffer) {
  auto next = Next();
  if (!next.Ok()) return next.Err();
  // The packet has already left the queue, so one that does not fit is lost: 1500 bytes into 1200
  // free fail, and the next read gets the following datagram.
  network::WaitPacket& p = next.Value();
  // An empty datagram is one like any other: datagrams have no end of stream.
  if (p.buffer->Len() > buffer.FreeLen()) return exceptions::ErrShortBuffer();
  if (!p.buffer->IsEmpty()) {
    std::memcpy(buffer.Extend(p.buffer->Len()).data(), p.buffer->Bytes().data(), p.buffer->Len());
  }
  return p.source;
}

Result<network::WaitPacket> NATConn::WaitReadPacket() {
  auto next = Next();
  if (!next.Ok()) return next.Err();
  network::WaitPacket p = std::move(next.Value());
  ReadWaitOptions opts = CurrentHandler().options;
  // Copy makes a new buffer only when headroom is missing; it is sized so a
  // datagram above the packet default is never cut.
  if (p.buffer->Start() < static_cast<size_t>(std::max(opts.FrontHeadroom, 0)) ||
      p.buffer->FreeLen() < static_cast<size_t>(std::max(opts.RearHeadroom, 0))) {
    size_t front = static_cast<size_t>(std::max(opts.FrontHeadroom, 0));
    size_t rear = static_cast<size_t>(std::max(opts.RearHeadroom, 0));
    // With headrooms 16 and 32, a 1400-byte datagram gets 1448 bytes and starts at offset 16.
    BufferPtr n = buf::NewSize(front + p.buffer->Len() + rear);
    n->Resize(front, 0);
    std::memcpy(n->Extend(p.buffer->Len()).data(), p.buffer->Bytes().data(), p.buffer->Len());
    p.buffer = std::move(n);
  }
  return p;
}

Error NATConn::WritePacket(BufferPtr buffer, const Socksaddr& destination) {
  return writer_->WritePacket(std::move(buffer), destination);
}

Error NATConn::SetDeadline(runtime::MonoTime) { return exceptions::Errno(EINVAL); }
Error NATConn::SetWriteDeadline(runtime::MonoTime) { return exceptions::Errno(EINVAL); }
Error NATConn::SetReadDeadline(runtime::MonoTime t) {
  read_deadline_.Set(t);
  return {};
}

void NATConn::SetHandler(std::shared_ptr<network::UDPHandlerEx> handler) {
  // Computed before the lock: the walk calls into the writer's and the
  // handler's chains.
  ReadWaitOptions options = network::NewReadWaitOptions(writer_.get(), dynamic_cast<Object*>(handler.get()));
  Publish({std::move(handler), options});
}

void NATConn::TakeOver(std::shared_ptr<network::UDPHandlerEx> handler, std::function<void()> on_closed) {
  ReadWaitOptions options = network::NewReadWaitOptions(writer_.get(), dynamic_cast<Object*>(handler.get()));
  {
    // Deliver waits meanwhile, so nothing overtakes what was queued.
    std::lock_guard lock(queue_mu_);
    taken_ = handler;
    // The channel holds older packets than the overflow, so it is drained first.
    taken_options_ = options;
    while (auto p = packets_.TryRecv()) handler->NewPacketEx(options.Copy(std::move(p->buffer)), p->source);
    for (auto& p : overflow_) handler->NewPacketEx(options.Copy(std::move(p.buffer)), p.source);
    overflow_.clear();
    overflow_bytes_ = 0;
  }
  Publish({std::move(handler), options});
  // Registered after the drain, so the callback cannot run before the queued packets were handed
  // on.
  if (on_closed) (void)done_.OnFire(std::move(on_closed));
}

bool NATConn::InitializeReadWaiter(const ReadWaitOptions& options) {
  {
    std::lock_guard lock(handler_mu_);
    // Copy and store share one locked section; otherwise a handler set in between would be
    // overwritten by the old one.
    HandlerState next = *handler_state_.load(std::memory_order_relaxed);
    next.options = options;
    handler_states_.push_back(std::make_unique<HandlerState>(std::move(next)));
    handler_state_.store(handler_states_.back().get(), std::memory_order_release);
  }
  return false;
}

runtime::Duration NATConn::Timeout() {
  auto cache = cache_.lock();
  if (!cache) return {};
  auto found = cache->PeekWithLifetime(key_);
  // The key may meanwhile belong to another connection, whose lifetime must not be reported as
  // this one's.
  if (!found.found || found.value.get() != this || !found.expiry) return {};
  // An entry without lifetime carries the epoch: no time left to report.
  if (found.expiry->time_since_epoch() == runtime::Duration::zero()) return {};
  runtime::Duration left = *found.expiry - clock_.Wall();
  return left > runtime::Duration::zero() ? left : runtime::Duration::zero();
}

bool NATConn::SetTimeout(runtime::Duration timeout) {
  auto cache = cache_.lock();
  if (!cache) return false;
  return cache->UpdateLifetime(key_, shared_from_this(), timeout);
}

}  // namespace velkor::common::udpnat2
