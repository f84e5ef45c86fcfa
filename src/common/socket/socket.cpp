/*
 * Turns non-blocking system calls into blocking stream, datagram and listener operations that
 * honour deadlines and end on Close. Data calls go through Socket::Io, which takes a reference,
 * checks the deadline, tries the call and waits on EAGAIN; SpliceToPipe without waiting has its
 * own loop. Work given as a callback, the connect wait included, goes through Socket::Read and
 * Socket::Write. The dial and listen functions create a descriptor and hand it to a socket object
 * that owns it from then on. The variants with a Setup build that object before binding or
 * connecting, so they load the addresses a second time afterwards. Stream writes share write_mu_;
 * datagram writes take no lock.
 */
#include "common/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::socket {

using exceptions::ErrEOF;
using exceptions::ErrNetClosed;
using exceptions::Errno;

namespace {

Address SockName(int fd) {
  Address a;
  socklen_t len = Address::Capacity();
  // len goes in as the room available and comes back as the size the kernel wrote. On failure the
  // address keeps its default state.
  if (getsockname(fd, a.RawMutable(), &len) == 0) a.SetLen(len);
  return a;
}

// A listener or an unconnected datagram socket has no peer: getpeername fails and the remote
// address stays empty, which is no error here.
Address PeerName(int fd) {
  Address a;
  socklen_t len = Address::Capacity();
  if (getpeername(fd, a.RawMutable(), &len) == 0) a.SetLen(len);
  return a;
}

int SocketFamily(int fd) {
  Address a = SockName(fd);
  return a.Family();
}

Result<int> NewSocket(int family, int type) {
  // Both flags are set by the call that creates the descriptor, so no other thread can fork and
  // exec while it is still inheritable. The caller owns the number until a socket object takes it.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return exceptions::SyscallError("socket", errno);
  return fd;
}

// Waits for a non-blocking connect to finish: no error once connected.
Error AwaitConnect(Socket& s) {
  // The callback's answer says just that the wait is over, so the reason for a failed connect
  // leaves through this variable.
  int failure = 0;
  Error err = s.Write([&](int fd) -> bool {
    // Reading SO_ERROR also clears it, so the value must be kept from this one read.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) return false;
    if (soerr != 0) {
      failure = soerr;
      return true;
    }
    // SO_ERROR is 0 while the handshake is still running too, and the callback runs once before
    // any wait. Having a peer name is what tells connected from pending.
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      if (errno == ENOTCONN) return false;  // not yet: wait again
      failure = errno;
    }
    return true;
  });
  // An error from the wait itself (closed, timed out) comes first; the connect's own errno is used
  // when the wait ended normally.
  if (!err && failure != 0) err = Errno(failure);
  return err;
}

}  // namespace

// The addresses are read at construction, so a descriptor that is not yet bound or connected needs
// LoadAddresses again later.
Socket::Socket(int fd, int family, int type) : fd_(fd), family_(family), type_(type) { LoadAddresses(); }

// Writes plain fields without a lock, so it has to run before the socket is shared with other
// tasks. The Socksaddr forms are kept so that LocalAddr and RemoteAddr need no conversion per
// call.
void Socket::LoadAddresses() {
  local_ = SockName(fd_.Raw());
  remote_ = PeerName(fd_.Raw());
  local_socks_ = ToSocksaddr(local_);
  remote_socks_ = ToSocksaddr(remote_);
}

metadata::Socksaddr ToSocksaddr(const Address& a) {
  if (!a.IsIP()) return {};
  std::string_view raw = a.IPBytes();
  netip::Addr ip = netip::Addr::FromSlice({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  // The kernel gives the zone as an interface index, while the address carries a name. If the
  // interface is gone or its name is too long, the address is returned without a zone.
  if (a.ScopeId() != 0) {
    char name[IF_NAMESIZE];
    if (if_indextoname(a.ScopeId(), name) != nullptr && strlen(name) <= netip::Addr::kMaxZoneLen) {
      ip = ip.WithZone(name);
    }
  }
  return metadata::SocksaddrFrom(ip, a.Port());
}

// Takes the common cases straight from the kernel's structure. Each branch checks len as well as
// the family, so a short address is not read past what was received.
metadata::Socksaddr SenderOf(const sockaddr_storage& from, socklen_t len) {
  if (from.ss_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &v4.sin_addr, 4);
    return metadata::SocksaddrFrom(netip::Addr::From4(b), ntohs(v4.sin_port));
  }
  if (from.ss_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    // A dual-stack socket reports IPv4 senders in mapped form: ten zero bytes, two of 0xff, then
    // the IPv4 address in bytes 12 to 15.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), v6.sin6_addr.s6_addr + 12, 4);
      return metadata::SocksaddrFrom(netip::Addr::From4(b), ntohs(v6.sin6_port));
    }
    // A zero scope means there is no zone, so the interface lookup is skipped; other scopes take
    // the general path below.
    if (v6.sin6_scope_id == 0) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), v6.sin6_addr.s6_addr, 16);
      return metadata::SocksaddrFrom(netip::Addr::From16(b), ntohs(v6.sin6_port));
    }
  }
  // A zone to name, or no IP sender at all.
  return ToSocksaddr(Address(reinterpret_cast<const sockaddr*>(&from), len).Unmapped()).Unwrap();
}

namespace {
// An IP Socksaddr's system address but for its zone, on the caller's stack.
union PlainSockaddr {
  // Both members start with the family field, and the kernel reads that to tell which layout
  // follows.
  sockaddr_in v4;
  sockaddr_in6 v6;
};
// Requires an IP address, because it copies 4 or 16 bytes from the slice without checking its
// length; both callers test IsIP first. The returned length must go to the kernel with the
// structure, as it differs between the two families.
socklen_t PutPlain(const metadata::Socksaddr& s, PlainSockaddr& sa) {
  // All of it: braces would zero only the first member (sockaddr_in), and
  // an IPv6 address's scope lies past it.
  std::memset(&sa, 0, sizeof sa);
  std::span<const uint8_t> ip = s.Addr.AsSlice();
  if (s.Addr.Is4()) {
    sa.v4.sin_family = AF_INET;
    // Ports are big-endian on the wire: 443 is 0x01BB and must be stored as the bytes 01 BB.
    sa.v4.sin_port = htons(s.Port);
    std::memcpy(&sa.v4.sin_addr, ip.data(), 4);
    return sizeof sa.v4;
  }
  sa.v6.sin6_family = AF_INET6;
  sa.v6.sin6_port = htons(s.Port);
  std::memcpy(&sa.v6.sin6_addr, ip.data(), 16);
  return sizeof sa.v6;
}
}  // namespace

Result<Address> FromSocksaddr(const metadata::Socksaddr& s) {
  // A domain gets its own message because it needs resolving first; an empty address is reported
  // as a missing destination.
  if (!s.IsIP()) {
    if (s.IsDomain()) return exceptions::New("not an IP address: ", s.String());
    return exceptions::New("no destination address");
  }
  PlainSockaddr sa;
  const socklen_t len = PutPlain(s, sa);
  if (!s.Addr.Is4() && !s.Addr.Zone().empty()) {
    std::string zone(s.Addr.Zone());
    // A zone may be an interface name or a plain number. For "3", with no interface of that name,
    // the lookup gives 0 and atoi then supplies index 3.
    sa.v6.sin6_scope_id = if_nametoindex(zone.c_str());
    if (sa.v6.sin6_scope_id == 0) sa.v6.sin6_scope_id = static_cast<uint32_t>(std::atoi(zone.c_str()));
  }
  return Address(reinterpret_cast<sockaddr*>(&sa), len);
}

// The template is defined here and not in the header, so it can be instantiated from this source
// file alone.
template <class Sys>
IoResult Socket::Io(Direction d, Sys&& sys) {
  // Held until return, across waits too, so Close cannot release the descriptor number while sys
  // is using it.
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return {0, ErrNetClosed()};
  for (;;) {
    // Checked before every attempt, so a passed deadline ends the call even when data is ready,
    // and a run of EINTR cannot outlast it.
    if (Error e = fd_.Prepare(d)) return {0, e};
    ssize_t n = sys(fd_.Raw());
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    // Saved at once, because later calls may overwrite errno.
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      // With waiting switched off the caller gets EAGAIN and decides what to drop. Reads are not
      // affected by the flag.
      if (d == Direction::kWrite && !write_wait_.load(std::memory_order_relaxed)) return {0, Errno(EAGAIN)};
      // No error means "try again", not "ready": the wait also ends when a deadline moves, and the
      // loop then checks the new one.
      if (Error e = fd_.Wait(d)) return {0, e};
      continue;
    }
    return {0, Errno(code)};
  }
}

Error Socket::SetIntOption(int level, int name, int value) {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  if (setsockopt(fd_.Raw(), level, name, &value, sizeof value) != 0) return exceptions::SyscallError("setsockopt", errno);
  return Error();
}

Error Socket::SetLinger(int seconds) {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  // A negative value gives l_onoff 0 and so the default close. With 0 lingering is on for zero
  // seconds, which is what makes a TCP close send a reset.
  linger l{};
  l.l_onoff = seconds >= 0 ? 1 : 0;
  l.l_linger = seconds >= 0 ? seconds : 0;
  if (setsockopt(fd_.Raw(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return exceptions::SyscallError("setsockopt", errno);
  return Error();
}

Error Socket::SetReadBuffer(int bytes) { return SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes); }
Error Socket::SetWriteBuffer(int bytes) { return SetIntOption(SOL_SOCKET, SO_SNDBUF, bytes); }

Error Socket::Control(const std::function<void(int fd)>& fn) { return WithFd(fn); }

Error Socket::Read(const std::function<bool(int fd)>& fn) { return ReadOr(fn, -1); }

// fn runs before the first wait, so data that has already arrived costs no ppoll. It should answer
// false only after finding nothing to read: on a descriptor that is still readable the wait ends
// at once and the loop would spin.
Error Socket::ReadOr(const std::function<bool(int fd)>& fn, int also) {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  if (Error e = fd_.Prepare(Direction::kRead)) return e;
  for (;;) {
    if (fn(fd_.Raw())) return Error();
    if (Error e = fd_.Wait(Direction::kRead, also)) return e;
  }
}

// Writability also marks the end of a pending connect, which is why AwaitConnect runs through here
// and obeys the write deadline.
Error Socket::Write(const std::function<bool(int fd)>& fn) {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  if (Error e = fd_.Prepare(Direction::kWrite)) return e;
  for (;;) {
    if (fn(fd_.Raw())) return Error();
    if (Error e = fd_.Wait(Direction::kWrite)) return e;
  }
}

// The pointer refers to this object and carries no ownership, so the caller must keep the socket
// alive while using it.
Result<network::RawConn*> Socket::SyscallConn() {
  if (Closed()) return ErrNetClosed();
  return static_cast<network::RawConn*>(this);
}

// ---- streams

StreamConn::StreamConn(int fd, int family) : Socket(fd, family, SOCK_STREAM) {}

// The constructor is private, which rules out std::make_shared. The family is asked from the
// kernel because the caller passes just a number.
std::shared_ptr<StreamConn> StreamConn::Adopt(int fd) {
  return std::shared_ptr<StreamConn>(new StreamConn(fd, SocketFamily(fd)));
}

IoResult StreamConn::Read(Bytes p) {
  // recv with no room returns 0, which would be taken for end of stream below, so an empty range
  // is answered before the call.
  if (p.empty()) {
    if (Closed()) return {0, ErrNetClosed()};
    return {};
  }
  IoResult r = Io(Direction::kRead, [&](int fd) { return ::recv(fd, p.data(), p.size(), 0); });
  if (!r.err && r.n == 0) r.err = ErrEOF();
  return r;
}

IoResult StreamConn::Write(ConstBytes p) {
  // Held for the whole loop, waits included; releasing it between partial sends would let another
  // writer's bytes in between.
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  // The body runs once even for an empty p, so a closed socket or passed deadline is still
  // reported. If 6000 of 10000 bytes are taken, the next turn sends 4000 from offset 6000; an
  // error there returns 6000 with the error.
  do {
    IoResult r = Io(Direction::kWrite,
                    [&](int fd) { return ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL); });
    done += r.n;
    if (r.err) return {done, r.err};
  } while (done < p.size());
  return {done, Error()};
}

IoResult StreamConn::Readv(std::span<const iovec> iov) {
  size_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  // As in Read: a request for zero bytes must not be mistaken for end of stream.
  if (total == 0) {
    if (Closed()) return {0, ErrNetClosed()};
    return {};
  }
  // readv refuses more than IOV_MAX ranges, so the rest are left unfilled; n tells the caller how
  // far the data reaches.
  int count = static_cast<int>(std::min<size_t>(iov.size(), IOV_MAX));
  IoResult r = Io(Direction::kRead, [&](int fd) { return ::readv(fd, iov.data(), count); });
  if (!r.err && r.n == 0) r.err = ErrEOF();
  return r;
}

IoResult StreamConn::Writev(std::span<const iovec> iov) {
  std::lock_guard lock(write_mu_);
  // A working copy that is advanced past what the kernel took.
  iovec small[16];
  // Up to 16 ranges fit in the stack array; longer lists pay for one allocation. The caller's
  // ranges are const and must not be advanced in place.
  std::vector<iovec> large;
  iovec* v = small;
  if (iov.size() > std::size(small)) {
    large.assign(iov.begin(), iov.end());
    v = large.data();
  } else {
    std::copy(iov.begin(), iov.end(), small);
  }
  size_t left = iov.size();
  size_t done = 0;
  do {
    // Skip the ranges already sent (and empty ones).
    while (left > 0 && v->iov_len == 0) {
      v++;
      left--;
    }
    msghdr msg{};
    msg.msg_iov = v;
    // Ranges beyond IOV_MAX are left for later turns of the loop.
    msg.msg_iovlen = std::min<size_t>(left, IOV_MAX);
    IoResult r = Io(Direction::kWrite, [&](int fd) { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (r.err) return {done, r.err};
    done += r.n;
    // Spreads the sent count over the ranges. With ranges of 100 and 50 bytes and 120 sent, the
    // first is used up and the second moves on by 20, leaving 30 for the next turn.
    for (size_t n = r.n; n > 0 && left > 0;) {
      size_t take = std::min(n, v->iov_len);
      v->iov_base = static_cast<char*>(v->iov_base) + take;
      v->iov_len -= take;
      n -= take;
      if (v->iov_len == 0) {
        v++;
        left--;
      }
    }
    // Drops trailing empty ranges now; otherwise left would stay above 0 and one more sendmsg
    // would go out with nothing in it.
    while (left > 0 && v->iov_len == 0) {
      v++;
      left--;
    }
  } while (left > 0);
  return {done, Error()};
}

// Takes no write lock, so it can go ahead while a Write is parked waiting for room.
Error StreamConn::CloseWrite() {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  if (::shutdown(fd_.Raw(), SHUT_WR) != 0) return Errno(errno);
  return Error();
}

// The pipe needs room because splice gives the same EAGAIN for a full pipe as for an empty socket,
// and Io would answer it by waiting on the socket.
IoResult StreamConn::SpliceToPipe(int pipe_write, size_t max, bool wait) {
  auto fill = [&](int fd) { return ::splice(fd, nullptr, pipe_write, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); };
  IoResult r;
  if (wait) {
    r = Io(Direction::kRead, fill);
  } else {
    // Io would park on EAGAIN, so the non-waiting form repeats its reference, deadline check and
    // EINTR handling and returns EAGAIN to the caller.
    Fd::Ref ref = fd_.Acquire();
    if (!ref) return {0, ErrNetClosed()};
    for (;;) {
      if (Error e = fd_.Prepare(Direction::kRead)) return {0, e};
      ssize_t n = fill(fd_.Raw());
      if (n >= 0) {
        r.n = static_cast<size_t>(n);
        break;
      }
      if (errno != EINTR) return {0, Errno(errno == EWOULDBLOCK ? EAGAIN : errno)};
    }
  }
  // A result of 0 means end of stream only if bytes were asked for.
  if (!r.err && r.n == 0 && max > 0) r.err = ErrEOF();
  return r;
}

// The pipe must already hold n bytes, since a wait here is for room in the socket and not for data
// in the pipe.
IoResult StreamConn::SpliceFromPipe(int pipe_read, size_t n) {
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < n) {
    IoResult r = Io(Direction::kWrite, [&](int fd) {
      return ::splice(pipe_read, nullptr, fd, nullptr, n - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
    done += r.n;
    if (r.err) return {done, r.err};
    // Zero bytes moved means the pipe ran out early; without this exit the loop would repeat with
    // no progress.
    if (r.n == 0) return {done, exceptions::ErrShortWrite()};
  }
  return {done, Error()};
}

Error StreamConn::CloseRead() {
  Fd::Ref ref = fd_.Acquire();
  if (!ref) return ErrNetClosed();
  if (::shutdown(fd_.Raw(), SHUT_RD) != 0) return Errno(errno);
  return Error();
}

Error StreamConn::SetNoDelay(bool on) { return SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
Error StreamConn::SetKeepAlive(bool on) { return SetIntOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

// ---- datagrams

UDPConn::UDPConn(int fd, int family) : Socket(fd, family, SOCK_DGRAM) {}

std::shared_ptr<UDPConn> UDPConn::Adopt(int fd) {
  return std::shared_ptr<UDPConn>(new UDPConn(fd, SocketFamily(fd)));
}

IoResult UDPConn::ReadFromAddress(Bytes p, Address* from, bool* truncated) {
  // Kept outside the callback so that the sender outlives it, while msghdr is rebuilt on each
  // attempt because the kernel writes into it.
  Address sender;
  socklen_t len = 0;
  IoResult r = Io(Direction::kRead, [&](int fd) {
    iovec v{p.data(), p.size()};
    msghdr msg{};
    msg.msg_name = sender.RawMutable();
    msg.msg_namelen = Address::Capacity();
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n >= 0) {
      len = msg.msg_namelen;
      // Recorded on success alone, from the flags recvmsg returns; n by itself cannot show that
      // the datagram was longer than p.
      if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    }
    return n;
  });
  if (!r.err && from) {
    // The length has to be set before Unmapped reads the address.
    sender.SetLen(len);
    *from = sender.Unmapped();
  }
  return r;
}

network::ReadFromResult UDPConn::ReadFrom(Bytes p) {
  Address from;
  bool truncated = false;
  IoResult r = ReadFromAddress(p, &from, &truncated);
  // The datagram has already left the socket's queue by now, so after ErrShortBuffer a retry with
  // a larger buffer gets the next one.
  if (r.err) return {0, {}, r.err};
  // A cut datagram must not pass for a whole one.
  if (truncated) return {0, {}, exceptions::ErrShortBuffer()};
  return {r.n, ToSocksaddr(from), Error()};
}

IoResult UDPConn::WriteTo(ConstBytes p, const metadata::Socksaddr& to) {
  // Addresses without a zone need no interface lookup and take the fast path. Zoned IPv6
  // addresses, and the refusal of anything that is not an IP, go through FromSocksaddr.
  if (to.IsIP() && (to.Addr.Is4() || to.Addr.Zone().empty())) {
    // As FromSocksaddr makes it, on the stack: no Result, no storage
    // copied per datagram.
    PlainSockaddr sa;
    const socklen_t len = PutPlain(to, sa);
    iovec v{const_cast<uint8_t*>(p.data()), p.size()};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = len;
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    return Io(Direction::kWrite, [&](int fd) { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
  }
  Result<Address> a = FromSocksaddr(to);
  if (!a.Ok()) return {0, a.Err()};
  return WriteToAddress(p, *a);
}

IoResult UDPConn::WriteToAddress(ConstBytes p, const Address& to) {
  iovec v{const_cast<uint8_t*>(p.data()), p.size()};
  return WritevTo({&v, 1}, to);
}

IoResult UDPConn::WritevTo(std::span<const iovec> iov, const Address& to) {
  msghdr msg{};
  // With no name set, the kernel sends to the peer the socket is connected to.
  if (to.Valid()) {
    msg.msg_name = const_cast<sockaddr*>(to.Raw());
    msg.msg_namelen = to.Len();
  }
  // msghdr has no const form; sendmsg just reads the ranges, so the caller's array is unchanged.
  msg.msg_iov = const_cast<iovec*>(iov.data());
  msg.msg_iovlen = iov.size();
  return Io(Direction::kWrite, [&](int fd) { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
}

// A result of 0 is an empty datagram and is passed on as such, not turned into ErrEOF as on a
// stream.
IoResult UDPConn::Read(Bytes p) {
  return Io(Direction::kRead, [&](int fd) { return ::recv(fd, p.data(), p.size(), 0); });
}

IoResult UDPConn::Write(ConstBytes p) {
  return Io(Direction::kWrite, [&](int fd) { return ::send(fd, p.data(), p.size(), MSG_NOSIGNAL); });
}

IoResult UDPConn::RecvMmsg(std::span<mmsghdr> msgs) {
  if (msgs.empty()) return {};
  return Io(Direction::kRead, [&](int fd) -> ssize_t {
    // MSG_WAITFORONE stops the call from waiting for a full batch once one datagram is in. The n
    // returned counts messages; each one's size is in its msg_len.
    return ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_WAITFORONE, nullptr);
  });
}

// sendmmsg may take part of the batch: if 5 of 8 go out, the next turn starts at the sixth. On an
// error n is the number of messages sent before it.
IoResult UDPConn::SendMmsg(std::span<mmsghdr> msgs) {
  size_t done = 0;
  while (done < msgs.size()) {
    IoResult r = Io(Direction::kWrite, [&](int fd) -> ssize_t {
      return ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), MSG_NOSIGNAL);
    });
    if (r.err) return {done, r.err};
    done += r.n;
  }
  return {done, Error()};
}

// ---- listeners and set-up

TCPListener::TCPListener(int fd, int family) : Socket(fd, family, SOCK_STREAM) {}

Result<std::shared_ptr<StreamConn>> TCPListener::Accept() {
  // The new descriptor leaves through this variable, because Io treats the callback's result as a
  // byte count.
  int accepted = -1;
  IoResult r = Io(Direction::kRead, [&](int fd) -> ssize_t {
    accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Io retries on EINTR, so one aborted connection does not fail the whole Accept.
    if (accepted < 0 && errno == ECONNABORTED) errno = EINTR;  // the peer gave up: take the next
    return accepted < 0 ? -1 : 0;
  });
  if (r.err) return r.err;
  auto conn = std::shared_ptr<StreamConn>(new StreamConn(accepted, family_));
  // TCP_NODELAY has meaning for TCP alone, so it is skipped for other families; a failure to set
  // it does not cost the connection.
  if (family_ == AF_INET || family_ == AF_INET6) (void)conn->SetNoDelay(true);
  return conn;
}

Result<std::shared_ptr<StreamConn>> DialTCP(const Address& remote, MonoTime deadline) {
  if (!remote.IsIP()) return exceptions::New("dial tcp: not an IP address: ", remote.String());
  auto fd = NewSocket(remote.Family(), SOCK_STREAM);
  if (!fd.Ok()) return fd.Err();
  int s = *fd;
  // On a non-blocking socket EINPROGRESS is the normal answer, and after EINTR the connect carries
  // on in the background. Both are left to AwaitConnect.
  if (::connect(s, remote.Raw(), remote.Len()) != 0 && errno != EINPROGRESS && errno != EINTR) {
    // Saved before close, which may change errno.
    int code = errno;
    ::close(s);
    return Errno(code);
  }
  // The connection is built before the handshake ends so that the wait uses
  // the same machinery (deadline, wake-ups) as every other call.
  auto conn = std::shared_ptr<StreamConn>(new StreamConn(s, remote.Family()));
  if (Error e = conn->SetWriteDeadline(deadline)) return e;
  Error err = AwaitConnect(*conn);
  if (err) {
    (void)conn->Close();
    return err;
  }
  (void)conn->SetWriteDeadline(MonoTime{});
  // The constructor ran before the handshake ended, so it found no peer; the final addresses are
  // read here.
  conn->LoadAddresses();
  (void)conn->SetNoDelay(true);
  return conn;
}

Result<std::shared_ptr<TCPListener>> ListenTCP(const Address& local, int backlog) {
  if (!local.IsIP()) return exceptions::New("listen tcp: not an IP address: ", local.String());
  auto fd = NewSocket(local.Family(), SOCK_STREAM);
  if (!fd.Ok()) return fd.Err();
  int s = *fd;
  int one = 1;
  // Must come before bind to have any effect; it lets a restarted listener bind while old
  // connections linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, local.Raw(), local.Len()) != 0 || ::listen(s, backlog) != 0) {
    int code = errno;
    ::close(s);
    return Errno(code);
  }
  // Built after bind, so with port 0 the constructor already reads the port the kernel chose.
  return std::shared_ptr<TCPListener>(new TCPListener(s, local.Family()));
}

Result<std::shared_ptr<UDPConn>> ListenUDP(const Address& local) {
  if (!local.IsIP()) return exceptions::New("listen udp: not an IP address: ", local.String());
  auto fd = NewSocket(local.Family(), SOCK_DGRAM);
  if (!fd.Ok()) return fd.Err();
  int s = *fd;
  if (::bind(s, local.Raw(), local.Len()) != 0) {
    int code = errno;
    ::close(s);
    return Errno(code);
  }
  return UDPConn::Adopt(s);
}

Result<std::shared_ptr<UDPConn>> DialUDP(const Address& remote) {
  if (!remote.IsIP()) return exceptions::New("dial udp: not an IP address: ", remote.String());
  auto fd = NewSocket(remote.Family(), SOCK_DGRAM);
  if (!fd.Ok()) return fd.Err();
  int s = *fd;
  // Connecting a datagram socket sends nothing. It fixes the peer and picks a local address, so
  // there is no handshake to wait for.
  if (::connect(s, remote.Raw(), remote.Len()) != 0) {
    int code = errno;
    ::close(s);
    return Errno(code);
  }
  return UDPConn::Adopt(s);
}

// ---- set-up with controls

namespace {

// Runs the control, sets keep-alive and binds; on failure the caller closes.
Error Prepare(Socket& s, const Setup& setup, bool stream) {
  // Runs first so that it can set options that count only before bind; its error stops the
  // remaining steps.
  if (setup.control) {
    if (Error e = setup.control(s)) return e;
  }
  Error err;
  Error ctl = s.Control([&](int fd) {
    if (stream && setup.keep_alive_idle >= 0) {
      int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        err = exceptions::SyscallError("setsockopt", errno);
        return;
      }
      // Tuning the probe times is best effort: a refusal is ignored, whereas failing to turn
      // keep-alive on is an error.
      if (setup.keep_alive_idle > 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &setup.keep_alive_idle, sizeof(int));
      if (setup.keep_alive_interval > 0) {
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &setup.keep_alive_interval, sizeof(int));
      }
    }
    if (setup.local.Valid() && ::bind(fd, setup.local.Raw(), setup.local.Len()) != 0) err = Errno(errno);
  });
  // The step's own error is the more exact one; ctl matters when the socket was closed and the
  // callback did not run.
  return err ? err : ctl;
}

}  // namespace

Result<std::shared_ptr<StreamConn>> DialTCPWith(const Address& remote, MonoTime deadline, const Setup& setup,
                                                ConstBytes opening, bool fast_open) {
  if (!remote.IsIP()) return exceptions::New("dial tcp: not an IP address: ", remote.String());
  auto fd = NewSocket(remote.Family(), SOCK_STREAM);
  if (!fd.Ok()) return fd.Err();
  // The object owns the descriptor from this point, so every later failure closes through it and
  // not through the raw number.
  auto conn = std::shared_ptr<StreamConn>(new StreamConn(*fd, remote.Family()));
  auto fail = [&](Error e) -> Result<std::shared_ptr<StreamConn>> {
    (void)conn->Close();
    return e;
  };
  if (Error e = Prepare(*conn, setup, true)) return fail(e);
  // A context that has already ended stops the dial before any packet is sent.
  if (setup.context && setup.context->Err()) return fail(setup.context->Err());
  if (Error e = conn->SetWriteDeadline(deadline)) return fail(e);
  // Cancellation closes the socket, which wakes the wait below.
  std::function<bool()> stop_watch;
  if (setup.context) {
    // A weak pointer, so the watch neither keeps the connection alive nor touches one that is
    // gone.
    std::weak_ptr<StreamConn> weak = conn;
    stop_watch = runtime::AfterFunc(*setup.context, [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  }
  // Cancellation shows up here as a closed socket; the context's own error is put in its place so
  // the caller learns the real cause.
  auto cancelled = [&](Error e) -> Error {
    if (setup.context && setup.context->Err()) return setup.context->Err();
    return e;
  };
  // Counts the opening bytes the kernel accepted with the SYN. It stays 0 for a plain connect or
  // when fast open had to fall back.
  size_t sent = 0;
  int code = 0;
  Error ctl = conn->Control([&](int s) {
    if (fast_open) {
      // Without a cookie the kernel sends a plain SYN and takes nothing yet.
      ssize_t n = ::sendto(s, opening.data(), opening.size(), MSG_FASTOPEN | MSG_NOSIGNAL, remote.Raw(), remote.Len());
      if (n >= 0) {
        sent = static_cast<size_t>(n);
      } else if (errno != EINPROGRESS && errno != EINTR) {
        code = errno;
      }
    } else if (::connect(s, remote.Raw(), remote.Len()) != 0 && errno != EINPROGRESS && errno != EINTR) {
      code = errno;
    }
  });
  if (ctl) return fail(cancelled(ctl));
  if (code != 0) return fail(Errno(code));
  Error connected = AwaitConnect(*conn);
  // Ended before the result is looked at, since the watch is meant to cover the connect and not
  // the life of the returned connection.
  if (stop_watch) stop_watch();
  if (connected) return fail(cancelled(connected));
  (void)conn->SetWriteDeadline(MonoTime{});
  conn->LoadAddresses();
  (void)conn->SetNoDelay(true);
  // If 500 of 1200 opening bytes went with the SYN, the remaining 700 are sent here; without fast
  // open this sends all of them.
  if (sent < opening.size()) {
    IoResult w = conn->Write(opening.subspan(sent));
    if (w.err) return fail(w.err);
  }
  return conn;
}

Result<std::shared_ptr<TCPListener>> ListenTCPWith(const Address& local, const Setup& setup, int fast_open_queue,
                                                   int backlog) {
  if (!local.IsIP()) return exceptions::New("listen tcp: not an IP address: ", local.String());
  auto fd = NewSocket(local.Family(), SOCK_STREAM);
  if (!fd.Ok()) return fd.Err();
  auto ln = std::shared_ptr<TCPListener>(new TCPListener(*fd, local.Family()));
  // Works on a copy because setup is const; the local argument replaces whatever setup.local held.
  Setup bound = setup;
  bound.local = local;
  (void)ln->SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1);
  Error err = Prepare(*ln, bound, true);
  // Set between bind and listen, so the fast-open queue is in place before the first SYN can be
  // accepted.
  if (!err && fast_open_queue > 0) err = ln->SetIntOption(IPPROTO_TCP, TCP_FASTOPEN, fast_open_queue);
  if (!err) {
    Error ctl = ln->Control([&](int s) {
      if (::listen(s, backlog) != 0) err = Errno(errno);
    });
    if (!err) err = ctl;
  }
  if (err) {
    (void)ln->Close();
    return err;
  }
  // Needed when port 0 was asked for: the constructor ran before bind and could not see the chosen
  // port.
  ln->LoadAddresses();
  return ln;
}

Result<std::shared_ptr<UDPConn>> ListenUDPWith(const Address& local, int family, const Setup& setup) {
  Address at = local;
  // The family matters just here, to choose the wildcard; a valid local address brings its own.
  if (!at.Valid()) at = family == AF_INET6 ? *Address::Parse("::", 0) : *Address::Parse("0.0.0.0", 0);
  if (!at.IsIP()) return exceptions::New("listen udp: not an IP address: ", at.String());
  auto fd = NewSocket(at.Family(), SOCK_DGRAM);
  if (!fd.Ok()) return fd.Err();
  auto conn = std::shared_ptr<UDPConn>(new UDPConn(*fd, at.Family()));
  Setup bound = setup;
  bound.local = at;
  if (Error e = Prepare(*conn, bound, false)) {
    (void)conn->Close();
    return e;
  }
  conn->LoadAddresses();
  return conn;
}

Result<std::shared_ptr<UDPConn>> DialUDPWith(const Address& remote, const Setup& setup) {
  if (!remote.IsIP()) return exceptions::New("dial udp: not an IP address: ", remote.String());
  auto fd = NewSocket(remote.Family(), SOCK_DGRAM);
  if (!fd.Ok()) return fd.Err();
  auto conn = std::shared_ptr<UDPConn>(new UDPConn(*fd, remote.Family()));
  // Binds to setup.local, if given, before the connect below, because connecting an unbound socket
  // would make the kernel choose the source address.
  Error err = Prepare(*conn, setup, false);
  if (!err) {
    Error ctl = conn->Control([&](int s) {
      if (::connect(s, remote.Raw(), remote.Len()) != 0) err = Errno(errno);
    });
    if (!err) err = ctl;
  }
  if (err) {
    (void)conn->Close();
    return err;
  }
  // After connect the local address is known even if none was asked for, so both ends are read
  // again.
  conn->LoadAddresses();
  return conn;
}

Result<std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>>> StreamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
    return exceptions::SyscallError("socketpair", errno);
  // Each object takes over one end. These sockets have no IP address, so their LocalAddr and
  // RemoteAddr are empty.
  return std::pair{StreamConn::Adopt(sv[0]), StreamConn::Adopt(sv[1])};
}

Result<std::pair<std::shared_ptr<UDPConn>, std::shared_ptr<UDPConn>>> DatagramPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
    return exceptions::SyscallError("socketpair", errno);
  return std::pair{UDPConn::Adopt(sv[0]), UDPConn::Adopt(sv[1])};
}

}  // namespace velkor::common::socket
