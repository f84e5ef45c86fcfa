/*
 * Gives a userspace stack UDP sockets with blocking reads. OpenStackUDP registers an Entry with
 * the stack; arriving packets pass through it to Deliver, which queues them for ReadFrom, while
 * WriteTo finds a route and sends at once. The queue, the deadlines, the timer and the closed flag
 * are shared under mu_, and cv_ wakes readers on arrival, deadline or close. Closing, aborting and
 * destruction all end in Shut.
 */
#include "transport/wireguard/stack_udp.h"

#include <cerrno>
#include <cstring>
#include <random>

#include "common/exceptions/exceptions.h"
#include "tun/internal/gtcpip/address.h"
#include "tun/stack/udp.h"
#include "tun/userspace_stack.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace stack = tun::stack;
using tun::internal::gtcpip::AddressFromAddr;
using tun::internal::gtcpip::AddrFromAddress;

// What the stack holds: the socket itself is the caller's, and goes (and
// unregisters) when the caller lets it go.
class StackUDP::Entry final : public stack::TransportEndpoint {
 public:
  // The reference is weak because the socket owns the stack and the stack holds this entry; a
  // strong one would close a cycle and the socket would not be destroyed when its user drops it.
  explicit Entry(std::weak_ptr<StackUDP> s) : s_(std::move(s)) {}
  void HandlePacket(const stack::TransportEndpointID& id, stack::PacketBufferPtr pkt) override {
    if (auto s = s_.lock()) {
      s->Deliver(pkt->Data(), common::metadata::SocksaddrFrom(AddrFromAddress(id.RemoteAddress).Unmap(), id.RemotePort));
    }
  }
  void Abort() override {
    if (auto s = s_.lock()) (void)s->Close();
  }

 private:
  std::weak_ptr<StackUDP> s_;
};

Result<std::shared_ptr<StackUDP>> OpenStackUDP(std::shared_ptr<stack::Stack> st, const common::netip::Addr& local,
                                               std::optional<common::metadata::Socksaddr> remote) {
  if (!local.IsValid()) return exceptions::New("no tunnel address of that family");
  auto s = std::shared_ptr<StackUDP>(new StackUDP());
  s->stack_ = std::move(st);
  s->proto_ = local.Is4() ? stack::kIPv4ProtocolNumber : stack::kIPv6ProtocolNumber;
  s->remote_ = remote;
  s->self_ = s;
  auto entry = std::make_shared<StackUDP::Entry>(s);
  thread_local std::minstd_rand rng{std::random_device{}()};
  constexpr uint16_t kFirst = 49152;
  for (int attempt = 0; attempt < 64; ++attempt) {
    stack::TransportEndpointID id;
    // Yields 49152 to 65535: a draw of 20000 modulo 16384 is 3616, giving port 52768. A port in
    // use leads to another draw, up to 64 in all; any other error ends the search. The generator
    // is per thread and needs no lock.
    id.LocalPort = static_cast<uint16_t>(kFirst + rng() % (65536 - kFirst));
    id.LocalAddress = AddressFromAddr(local);
    if (remote) {
      id.RemotePort = remote->Port;
      id.RemoteAddress = AddressFromAddr(remote->Addr);
    }
    Error err = s->stack_->RegisterTransportEndpoint(stack::kUDPProtocolNumber, id, entry);
    if (!err) {
      // Set only after registration succeeds. A socket that failed to register keeps port 0, which
      // tells Shut there is nothing to unregister.
      s->id_ = id;
      s->local_ = common::metadata::SocksaddrFrom(local, id.LocalPort);
      return s;
    }
    if (!exceptions::Is(err, exceptions::Errno(EADDRINUSE))) return err;
  }
  return exceptions::Errno(EADDRINUSE);
}

StackUDP::~StackUDP() { Shut(); }

// Runs its work once, however many callers arrive, and discards unread datagrams. The timer id is
// taken under the lock, but the clock and the stack are called after it is released, since Deliver
// needs mu_ too.
void StackUDP::Shut() {
  runtime::TimerId timer = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    timer = std::exchange(timer_, 0);
  }
  cv_.notify_all();
  if (timer) stack_->Clock().Cancel(timer);
  if (id_.LocalPort) stack_->UnregisterTransportEndpoint(stack::kUDPProtocolNumber, id_);
}

Error StackUDP::Close() {
  Shut();
  return {};
}

void StackUDP::Deliver(std::span<const uint8_t> payload, const common::metadata::Socksaddr& from) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= kQueueLimit) {
      dropped_++;
      return;
    }
    // The payload is copied, so the queued datagram does not depend on the packet it came in.
    queue_.push_back({{payload.begin(), payload.end()}, from});
  }
  cv_.notify_all();
}

// Checks in a fixed order: closed, then queue, then deadline. A datagram already queued is
// therefore returned even after the deadline has passed. The wait has no timeout of its own and
// relies on the timer of SetReadDeadline to wake it.
common::network::ReadFromResult StackUDP::ReadFrom(common::io::Bytes p) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {0, {}, exceptions::ErrNetClosed()};
    if (!queue_.empty()) break;
    if (read_deadline_ != runtime::MonoTime{} && stack_->Clock().Now() >= read_deadline_)
      return {0, {}, exceptions::ErrIOTimeout()};
    cv_.wait(lock);
  }
  Datagram d = std::move(queue_.front());
  queue_.pop_front();
  // The datagram has already left the queue, so one too large for the buffer is lost; the next
  // read gets the one behind it.
  if (d.bytes.size() > p.size()) return {0, d.from, exceptions::ErrShortBuffer()};
  std::memcpy(p.data(), d.bytes.data(), d.bytes.size());
  return {d.bytes.size(), d.from, {}};
}

common::io::IoResult StackUDP::Read(common::io::Bytes dst) {
  auto r = ReadFrom(dst);
  return {r.n, r.err};
}

common::io::IoResult StackUDP::WriteTo(common::io::ConstBytes p, const common::metadata::Socksaddr& addr) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {0, exceptions::ErrNetClosed()};
    if (write_deadline_ != runtime::MonoTime{} && stack_->Clock().Now() >= write_deadline_)
      return {0, exceptions::ErrIOTimeout()};
  }
  if (!addr.IsIP()) return {0, exceptions::Cause(exceptions::Errno(EINVAL), "invalid non-IP destination")};
  common::netip::Addr to = addr.Addr.Unmap();
  if (to.Is4() != (proto_ == stack::kIPv4ProtocolNumber)) {
    return {0, exceptions::New("write to ", addr.String(), ": not of the socket's address family")};
  }
  auto route = stack_->FindRoute(tun::kDefaultNIC, id_.LocalAddress, AddressFromAddr(to), proto_, false);
  if (!route.Ok()) return {0, route.Err()};
  stack::UDPWriteOptions o;
  o.ipv4_checksum = true;
  if (Error err = stack::WriteUDP(*stack_, route.Value(), id_.LocalPort, addr.Port, p, o)) return {0, err};
  return {p.size(), {}};
}

common::io::IoResult StackUDP::Write(common::io::ConstBytes src) {
  if (!remote_) return {0, exceptions::New("write on a socket with no remote")};
  return WriteTo(src, *remote_);
}

Error StackUDP::SetReadDeadline(runtime::MonoTime t) {
  runtime::TimerId old = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return exceptions::ErrNetClosed();
    read_deadline_ = t;
    old = std::exchange(timer_, 0);
  }
  runtime::Clock& clock = stack_->Clock();
  if (old) clock.Cancel(old);
  if (t == runtime::MonoTime{}) return {};
  // The weak reference keeps a pending timer from holding the socket alive.
  runtime::TimerId id = clock.Schedule(t, [weak = self_] {
    if (auto s = weak.lock()) {
      // Without the lock, the wake-up could fall between a reader's deadline check and its wait,
      // and the reader would sleep on.
      std::lock_guard lock(s->mu_);
      s->cv_.notify_all();
    }
  });
  std::lock_guard lock(mu_);
  // Shut may have run while the lock was free and could not have seen this timer, so it is
  // cancelled here.
  if (closed_) {
    clock.Cancel(id);
  } else {
    timer_ = id;
  }
  return {};
}

// No timer is needed, as no write waits on cv_; WriteTo compares the instant itself.
Error StackUDP::SetWriteDeadline(runtime::MonoTime t) {
  std::lock_guard lock(mu_);
  if (closed_) return exceptions::ErrNetClosed();
  write_deadline_ = t;
  return {};
}

Error StackUDP::SetDeadline(runtime::MonoTime t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

}  // namespace velkor::transport::wireguard
