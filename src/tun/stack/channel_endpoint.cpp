/*
 * Joins a network stack to an in-process reader and writer. Packets from outside go straight to
 * the attached dispatcher on the calling task, while packets the stack writes wait in a bounded
 * queue until Read or ReadContext takes them. The mutex covers the link address, the dispatcher
 * and the close action; closing and drop counting use atomics, so the write path takes no endpoint
 * lock.
 */
#include "tun/stack/channel_endpoint.h"

#include "tun/internal/gtcpip/header/view.h"
#include "tun/stack/errors.h"

namespace velkor::tun::stack {

ChannelEndpoint::ChannelEndpoint(uint32_t mtu, LinkAddress addr, size_t queue)
    : mtu_(mtu), queue_(queue), addr_(addr) {}

void ChannelEndpoint::InjectInbound(NetworkProtocolNumber protocol, PacketBufferPtr pkt) {
  // The pointer is copied under the lock and used after it is released. The dispatcher can then
  // call back into methods that take mu_ without deadlock, and stays alive if another thread
  // detaches it meanwhile.
  std::shared_ptr<NetworkDispatcher> d;
  {
    std::lock_guard lock(mu_);
    d = dispatcher_;
  }
  if (d) d->DeliverNetworkPacket(protocol, std::move(pkt));
}

void ChannelEndpoint::InjectBytes(std::span<const uint8_t> ip) {
  int v = internal::gtcpip::header::IPVersion(ip);
  using namespace internal::gtcpip;
  NetworkProtocolNumber proto = v == 4 ? kIPv4ProtocolNumber : v == 6 ? kIPv6ProtocolNumber : 0;
  // Input that is neither IPv4 nor IPv6 is dropped here without being counted.
  if (proto == 0) return;
  InjectInbound(proto, PacketBuffer::New(0, ip));
}

PacketBufferPtr ChannelEndpoint::ReadContext(const runtime::Context& ctx) {
  std::optional<PacketBufferPtr> out;
  bool closed = false;
  runtime::RecvCase<PacketBufferPtr> recv(queue_, out, &closed);
  runtime::SignalCase done(ctx.Done());
  int i = runtime::Select({&recv, &done});
  // Index 0 is the receive case, so any other index means the context ended. That, a closed queue
  // and a missing value all give the caller an empty pointer.
  if (i != 0 || closed || !out) return {};
  return std::move(*out);
}

PacketBufferPtr ChannelEndpoint::Read() {
  auto v = queue_.TryRecv();
  return v ? std::move(*v) : PacketBufferPtr();
}

size_t ChannelEndpoint::NumQueued() const { return queue_.Len(); }

LinkAddress ChannelEndpoint::GetLinkAddress() const {
  std::lock_guard lock(mu_);
  return addr_;
}

void ChannelEndpoint::SetLinkAddress(const LinkAddress& a) {
  std::lock_guard lock(mu_);
  addr_ = a;
}

void ChannelEndpoint::Attach(std::shared_ptr<NetworkDispatcher> d) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(d);
}

bool ChannelEndpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

WriteResult ChannelEndpoint::WritePackets(std::span<const PacketBufferPtr> pkts) {
  if (closed_.load(std::memory_order_acquire)) return {0, ErrAborted()};
  for (const auto& p : pkts) {
    // The span is const, so a second reference to the packet is offered to the queue and the
    // caller's own stays intact.
    PacketBufferPtr copy = p;
    if (!queue_.TrySend(copy)) dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  // Dropped packets are reported as written: three packets with room for two return 3 and add 1 to
  // dropped_.
  return {pkts.size(), {}};
}

void ChannelEndpoint::Close() {
  // The exchange lets only the first call through, so the close action runs at most once.
  if (closed_.exchange(true)) return;
  queue_.Close();
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but run outside it, so the action may use methods that lock mu_.
    action = std::move(on_close_);
  }
  if (action) action();
}

// Set the action before Close, since the first Close takes it and later calls return early.
void ChannelEndpoint::SetOnCloseAction(std::function<void()> action) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(action);
}

}  // namespace velkor::tun::stack
