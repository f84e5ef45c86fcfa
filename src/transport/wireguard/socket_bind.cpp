/*
 * Carries WireGuard datagrams over one system UDP socket, in batches. Open makes the socket and
 * returns a receiver closure that fills the caller's buffers; Send goes the other way, turning one
 * endpoint into a socket address and sending every buffer to it. The socket pointer and its
 * address family are shared under mu_: each method copies what it needs inside the lock and makes
 * its system calls outside it. Open has to come before Send, which otherwise reports a closed
 * network.
 */
#include "transport/wireguard/socket_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::transport::wireguard {

namespace exceptions = common::exceptions;
namespace netip = common::netip;
namespace socket = common::socket;

namespace {

// Returns the length of the address written, or 0 when an IPv6 destination meets an IPv4-only
// socket; Send turns that 0 into an error. The address bytes are already in network order, so only
// the port is swapped.
socklen_t ToSockaddr(const RemoteEndpoint& ep, bool v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  netip::Addr a = ep.addr.Unmap();
  if (!v6) {
    if (!a.Is4()) return 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ep.port);
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ep.port);
  auto b = a.As16();  // IPv4 comes out mapped, as the dual-stack socket wants it
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  return sizeof *sin6;
}

RemoteEndpoint FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {netip::Addr::From4(b), ntohs(sin->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return {netip::Addr::From16(b).Unmap(), ntohs(sin6->sin6_port)};
  }
  return {};
}

}  // namespace

Result<RemoteEndpoint> ParseEndpointText(std::string_view text) {
  // Splits at the last colon, since an IPv6 host has colons of its own: "[fd00::1]:51820" gives
  // "[fd00::1]" and "51820". A bare "fd00::1" splits into "fd00:" and "1", and the colon left in
  // the host gets it refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return exceptions::New("invalid endpoint: missing port");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return exceptions::New("invalid endpoint: IPv6 without brackets");
  uint16_t p = 0;
  // The 16-bit target makes 70000 an out-of-range error, and the end pointer check refuses
  // trailing text such as "80x".
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || port.empty())
    return exceptions::New("invalid endpoint: bad port");
  auto addr = netip::ParseAddr(host);
  if (!addr.Ok()) return addr.Err();
  return RemoteEndpoint{addr.Value(), p};
}

Result<BindOpen> SocketBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (conn_) return exceptions::New("bind already open");
  auto addr = socket::Address::Parse("::", port);
  Result<std::shared_ptr<socket::UDPConn>> c = addr.Ok() ? socket::ListenUDP(addr.Value()) : addr.Err();
  // Records which family the socket has, because Send must build addresses to match: IPv4 peers
  // are mapped on the dual-stack socket and plain on the fallback one.
  v6_ = c.Ok();
  if (!c.Ok()) {
    auto a4 = socket::Address::Parse("0.0.0.0", port);
    if (!a4.Ok()) return a4.Err();
    c = socket::ListenUDP(a4.Value());
    if (!c.Ok()) return c.Err();
  }
  conn_ = c.Value();
  (void)conn_->SetReadBuffer(7 << 20);
  (void)conn_->SetWriteBuffer(7 << 20);

  BindOpen out;
  // Read back from the socket because with port 0 the system picks the number.
  out.port = conn_->LocalAddress().Port();
  auto conn = conn_;
  // Each receiver keeps its own message headers across calls.
  struct State {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
  };
  // The headers point into this block, so it is held by pointer and stays put however the closure
  // is copied. Copies share it, so calls of the receiver must not overlap. The captured conn
  // likewise keeps the socket object alive after Close has dropped conn_.
  auto state = std::make_shared<State>();
  out.receivers.push_back([conn, state](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                        std::span<RemoteEndpoint> eps) -> Result<size_t> {
    size_t n = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    for (size_t i = 0; i < n; i++) {
      state->iov[i] = {bufs[i].data(), bufs[i].size()};
      auto& h = state->msgs[i].msg_hdr;
      // The kernel overwrites the name length and flags on receipt, so each header is rebuilt
      // before every call.
      h = {};
      h.msg_name = &state->from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &state->iov[i];
      h.msg_iovlen = 1;
      state->msgs[i].msg_len = 0;
    }
    auto r = conn->RecvMmsg(std::span(state->msgs.data(), n));
    if (r.err) return r.err;
    size_t got = 0;
    for (size_t i = 0; i < r.n; i++) {
      // A datagram cut to the buffer is no datagram.
      if (state->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      sizes[got] = state->msgs[i].msg_len;
      eps[got] = FromSockaddr(state->from[i]);
      // Closes the gap left by a skipped datagram, as the caller reads slots 0 to got-1. If slot 0
      // was cut and slot 1 is good, slot 1's bytes move to buffer 0 and the result is 1. If all
      // were cut, the result is 0 without an error.
      if (got != i) std::memmove(bufs[got].data(), bufs[i].data(), sizes[got]);
      got++;
    }
    return got;
  });
  return out;
}

Error SocketBind::Close() {
  std::shared_ptr<socket::UDPConn> c;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves conn_ null, so a second Close does nothing and Open may be
    // called again.
    c = std::move(conn_);
  }
  if (c) (void)c->Close();
  return {};
}

Error SocketBind::SetMark(uint32_t mark) {
  std::shared_ptr<socket::UDPConn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return {};
  Error err;
  (void)c->Control([&](int fd) {
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) err = exceptions::Cause(exceptions::Errno(errno), "set mark");
  });
  return err;
}

Error SocketBind::Send(std::span<std::span<uint8_t>> bufs, const RemoteEndpoint& ep) {
  std::shared_ptr<socket::UDPConn> c;
  bool v6;
  {
    // Socket and family are copied in one critical section so that they belong to the same Open.
    std::lock_guard lock(mu_);
    c = conn_;
    v6 = v6_;
  }
  if (!c) return exceptions::ErrNetClosed();
  sockaddr_storage to;
  socklen_t len = ToSockaddr(ep, v6, to);
  if (!len) return exceptions::New("send: no route for ", ep.String());
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  // Goes out in groups of at most kBatch: 70 buffers make calls of 32, 32 and 6. All headers share
  // the one address in `to`.
  for (size_t done = 0; done < bufs.size();) {
    size_t n = std::min(bufs.size() - done, kBatch);
    for (size_t i = 0; i < n; i++) {
      iov[i] = {bufs[done + i].data(), bufs[done + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    auto r = c->SendMmsg(std::span(msgs.data(), n));
    if (r.err) return r.err;
    done += n;
  }
  return {};
}

Result<RemoteEndpoint> SocketBind::ParseEndpoint(std::string_view text) { return ParseEndpointText(text); }

}  // namespace velkor::transport::wireguard
