/*
 * Routes TCP segments from a userspace stack either back to the device with their addresses
 * swapped or into the stack's forwarder, which turns new connections into requests. Install makes
 * the stack call HandlePacket, which makes that choice; Forward then asks the handler about a
 * request and passes it on inside a gLazyConn. The outcome of that connection is decided once,
 * under handshakeAccess_, by a handshake, a refusal or a close. Whoever decides it drops request_
 * and sets handshakeDone_ last, so code that sees the flag set can read tcpConn_ and handshakeErr_
 * without the lock.
 */
#include "tun/tcp_forwarder.h"

#include <cerrno>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "tun/internal/gtcpip/checksum/checksum.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;
namespace header = internal::gtcpip::header;
namespace checksum = internal::gtcpip::checksum;
using stack::tcpadapter::ForwarderRequest;

std::shared_ptr<TCPForwarder> TCPForwarder::NewTCPForwarderWithLoopback(
    runtime::Context ctx, std::shared_ptr<stack::Stack> stack, std::shared_ptr<Handler> handler,
    const std::vector<common::netip::Addr>& inet4_loopback, const std::vector<common::netip::Addr>& inet6_loopback,
    std::shared_ptr<common::network::VectorisedWriter> tun, stack::tcp::RequestLimits limits) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<TCPForwarder> f(new TCPForwarder());
  f->ctx_ = std::move(ctx);
  f->stack_ = std::move(stack);
  f->handler_ = std::move(handler);
  // Converted once to the stack's address type, so HandlePacket can compare them directly with a
  // segment's local address.
  for (const auto& a : inet4_loopback) f->inet4LoopbackAddress_.push_back(internal::gtcpip::AddressFromAddr(a));
  for (const auto& a : inet6_loopback) f->inet6LoopbackAddress_.push_back(internal::gtcpip::AddressFromAddr(a));
  f->tun_ = std::move(tun);
  // The stack's forwarder keeps only a weak reference: the stack holds this
  // forwarder through its default handler.
  std::weak_ptr<TCPForwarder> weak = f;
  // Uses f->stack_ because the parameter has been moved from. If the forwarder is gone when a
  // request arrives, the callback lets the request go without calling Forward.
  f->forwarder_ = stack::tcpadapter::Forwarder::New(f->stack_, 0, limits,
                                                    [weak](std::shared_ptr<ForwarderRequest> request) {
                                                      if (auto self = weak.lock()) self->Forward(std::move(request));
                                                    });
  if (!f->forwarder_) return nullptr;
  return f;
}

// Needs an owning shared_ptr, which the factory provides. The handler captures a strong reference,
// so the forwarder lives at least as long as the stack keeps this handler.
void TCPForwarder::Install() {
  stack_->SetTransportProtocolHandler(stack::kTCPProtocolNumber,
                                      [self = shared_from_this()](const stack::TransportEndpointID& id,
                                                                  const stack::PacketBufferPtr& pkt) {
                                        return self->HandlePacket(id, pkt);
                                      });
}

// The local address is the segment's destination. Loopback addresses are checked first, so their
// segments do not reach forwarder_ and make no connection in the stack.
bool TCPForwarder::HandlePacket(const stack::TransportEndpointID& id, const stack::PacketBufferPtr& pkt) {
  for (const auto& l : inet4LoopbackAddress_) {
    if (id.LocalAddress == l) return TurnAround(pkt, l, true);
  }
  for (const auto& l : inet6LoopbackAddress_) {
    if (id.LocalAddress == l) return TurnAround(pkt, l, false);
  }
  return forwarder_->HandlePacket(id, pkt);
}

// A segment from C:p to L:q leaves as L:p to C:q; the host's answer to L:p
// comes back in and is turned around to match the client's connection.
bool TCPForwarder::TurnAround(const stack::PacketBufferPtr& pkt, const stack::Address& loopback, bool v4) {
  // Returns true on every path: a malformed or unsendable segment counts as handled and is dropped
  // without an answer. The ports stay as they are; with p = 40000 and q = 80, C:40000 to L:80
  // leaves as L:40000 to C:80.
  auto d = pkt->NetworkPacket();
  size_t hlen;
  size_t tcp_len;
  std::span<uint8_t> src, dst;
  if (v4) {
    if (d.size() < header::kIPv4MinimumSize) return true;
    header::IPv4 ip(d);
    hlen = ip.HeaderLength();
    // Keeps the length arithmetic in range: a total of 60 with a 20-byte header leaves 40 bytes of
    // TCP, while a total below the header length would wrap around.
    if (hlen < header::kIPv4MinimumSize || ip.TotalLength() < hlen || ip.TotalLength() > d.size()) return true;
    tcp_len = ip.TotalLength() - hlen;
    // The client's address must be moved to the destination before the source is overwritten.
    ip.SetDestinationAddress(ip.SourceAddress());
    ip.SetSourceAddress(loopback);
    ip.SetChecksum(0);
    ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
    src = ip.SourceAddressSlice();
    dst = ip.DestinationAddressSlice();
  } else {
    if (d.size() < header::kIPv6MinimumSize) return true;
    header::IPv6 ip(d);
    hlen = header::kIPv6MinimumSize;
    tcp_len = ip.PayloadLength();
    if (hlen + tcp_len > d.size()) return true;
    ip.SetDestinationAddress(ip.SourceAddress());
    ip.SetSourceAddress(loopback);
    src = ip.SourceAddressSlice();
    dst = ip.DestinationAddressSlice();
  }
  // A TCP header has at least 20 bytes; this also keeps the checksum write at offset 16 inside the
  // segment.
  if (tcp_len < 20) return true;
  auto seg = d.subspan(hlen, tcp_len);
  checksum::Put(seg.subspan(16), 0);
  // The segment is summed afresh with the rewritten addresses, its checksum field zeroed first.
  uint16_t sum = header::PseudoHeaderChecksum(stack::kTCPProtocolNumber, src, dst, static_cast<uint16_t>(tcp_len));
  checksum::Put(seg.subspan(16), static_cast<uint16_t>(~checksum::Checksum(seg, sum)));
  if (!tun_) return true;
  std::vector<common::buf::BufferPtr> pieces;
  for (auto s : pkt->AsSlices()) pieces.push_back(common::buf::As(s));
  (void)tun_->WriteVectorised(std::move(pieces));  // lost on failure: the client resends
  return true;
}

void TCPForwarder::Forward(std::shared_ptr<ForwarderRequest> request) {
  // The reference points into the request, so both addresses are taken before the request is moved
  // away. Remote is the client as the stack sees it, hence the source.
  const auto& id = request->ID();
  Socksaddr source = common::metadata::SocksaddrFrom(internal::gtcpip::AddrFromAddress(id.RemoteAddress), id.RemotePort);
  Socksaddr destination =
      common::metadata::SocksaddrFrom(internal::gtcpip::AddrFromAddress(id.LocalAddress), id.LocalPort);
  // The attempt's own context: a request given up for a newer one (the
  // slots are full) ends its dial.
  auto [attempt, cancel] = runtime::WithCancel(ctx_);
  // Registered before the handler is asked, so giving up the request during that call already
  // cancels the attempt.
  request->OnGiveUp(cancel);
  if (Error err = handler_->PrepareConnection("tcp", source, destination)) {
    // True answers with a reset; false, for a drop by rule, stays silent.
    request->Complete(!IsDropByRule(err));
    cancel();
    return;
  }
  // The connection gets the forwarder's context as its parent and the attempt's cancel function to
  // call when destroyed, so the dial's context can last as long as the connection object.
  auto conn = std::make_shared<gLazyConn>(ctx_, std::move(request), source, destination, cancel);
  // Already on a task of its own (the stack's forwarder starts one per
  // attempt); the request stays pending until the handler decides.
  handler_->NewConnectionEx(attempt, std::move(conn), source, destination, nullptr);
}

gLazyConn::gLazyConn(runtime::Context parent, std::shared_ptr<ForwarderRequest> request, Socksaddr local,
                     Socksaddr remote, runtime::CancelFunc end_attempt)
    : parentCtx_(std::move(parent)),
      request_(std::move(request)),
      localAddr_(std::move(local)),
      remoteAddr_(std::move(remote)),
      endAttempt_(std::move(end_attempt)) {}

gLazyConn::~gLazyConn() {
  (void)Close();
  // Null when the constructor's default was used.
  if (endAttempt_) endAttempt_();
}

bool gLazyConn::Established() const {
  // The lock makes a call during a running handshake wait for its outcome.
  std::lock_guard lock(handshakeAccess_);
  return handshakeDone_.load(std::memory_order_acquire) && !handshakeErr_;
}

common::Object* gLazyConn::Upstream() const {
  if (!handshakeDone_.load(std::memory_order_acquire)) return nullptr;
  // After a refused or failed handshake this is still null.
  return tcpConn_.get();
}

// The first caller performs the handshake while holding the lock; others wait and then get the
// stored outcome. A concurrent close or refusal waits too, until the endpoint is made or one of
// the two contexts ends.
Error gLazyConn::HandshakeContext(const runtime::Context& ctx) {
  if (handshakeDone_.load(std::memory_order_acquire)) return handshakeErr_;
  std::lock_guard lock(handshakeAccess_);
  if (handshakeDone_.load(std::memory_order_acquire)) return handshakeErr_;
  auto [attempt, cancel] = runtime::WithCancel(ctx);
  // The forwarder's end gives up a blocked handshake too.
  auto stop = runtime::AfterFunc(parentCtx_, cancel);
  auto r = request_->CreateEndpoint(attempt);
  stop();
  cancel();
  if (!r.Ok()) {
    handshakeErr_ = r.Err();
    request_->Complete(true);
  } else {
    tcpConn_ = r.Value();
  }
  // The request is dropped before the flag is published; with the flag set, no method touches
  // request_ again.
  request_.reset();
  handshakeDone_.store(true, std::memory_order_release);
  return handshakeErr_;
}

// The error is kept and returned by later reads, writes and deadline calls. It must not be empty:
// the other methods take an empty handshakeErr_ as proof that tcpConn_ is set.
Error gLazyConn::HandshakeFailure(const Error& err) {
  if (handshakeDone_.load(std::memory_order_acquire)) return exceptions::Errno(EINVAL);
  std::lock_guard lock(handshakeAccess_);
  if (handshakeDone_.load(std::memory_order_acquire)) return exceptions::Errno(EINVAL);
  request_->Complete(!IsDropByRule(err));
  request_.reset();
  handshakeErr_ = err;
  handshakeDone_.store(true, std::memory_order_release);
  return {};
}

common::io::IoResult gLazyConn::Read(common::io::Bytes dst) {
  // Reading accepts a client that is still waiting. The empty context sets no limit of its own, so
  // the forwarder's context is what can cut the wait short.
  if (Error err = HandshakeContext(runtime::Context())) return {0, err};
  return tcpConn_->Read(dst);
}

common::io::IoResult gLazyConn::Write(common::io::ConstBytes src) {
  if (Error err = HandshakeContext(runtime::Context())) return {0, err};
  return tcpConn_->Write(src);
}

Error gLazyConn::SetDeadline(common::network::MonoTime t) {
  // The deadline applies to the finished connection and does not limit the handshake that runs
  // here first.
  if (Error err = HandshakeContext(runtime::Context())) return err;
  return tcpConn_->SetDeadline(t);
}

Error gLazyConn::SetReadDeadline(common::network::MonoTime t) {
  if (Error err = HandshakeContext(runtime::Context())) return err;
  return tcpConn_->SetReadDeadline(t);
}

Error gLazyConn::SetWriteDeadline(common::network::MonoTime t) {
  if (Error err = HandshakeContext(runtime::Context())) return err;
  return tcpConn_->SetWriteDeadline(t);
}

Error gLazyConn::CloseWith(Closing how) {
  // While the outcome is open, even a half close refuses the whole connection, and later
  // operations report it as closed. If another caller decides first, control falls through to the
  // decided case.
  if (!handshakeDone_.load(std::memory_order_acquire)) {
    std::lock_guard lock(handshakeAccess_);
    if (!handshakeDone_.load(std::memory_order_acquire)) {
      request_->Complete(true);
      request_.reset();
      handshakeErr_ = exceptions::ErrNetClosed();
      handshakeDone_.store(true, std::memory_order_release);
      return {};
    }
  }
  if (handshakeErr_) return {};
  switch (how) {
    case Closing::kBoth:
      (void)tcpConn_->Close();
      break;
    case Closing::kRead:
      (void)tcpConn_->CloseRead();
      break;
    case Closing::kWrite:
      (void)tcpConn_->CloseWrite();
      break;
  }
  return {};
}

Error gLazyConn::Close() { return CloseWith(Closing::kBoth); }
Error gLazyConn::CloseRead() { return CloseWith(Closing::kRead); }
Error gLazyConn::CloseWrite() { return CloseWith(Closing::kWrite); }

}  // namespace velkor::tun
