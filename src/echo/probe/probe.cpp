/*
 * Opens the datagram and stream sockets of the probe clients and reads the kernel's queued ICMP
 * errors. Both openers follow the same order: create a non-blocking descriptor, run the binding
 * hook on it, bind or connect, and only then hand it to a connection object. Until that hand-over
 * the descriptor belongs to the function, so each failure path after its creation closes it.
 * ReportICMPErrors has to be called on a socket before TakeQueuedErrors can find reports there.
 */
#include "echo/probe/probe.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::echo::probe {

namespace exceptions = common::exceptions;

namespace {

// The raw-handle contract over a descriptor that no socket object owns yet.
class FdConn final : public common::network::RawConn {
 public:
  // Only borrows the descriptor: it is not closed here, and whoever opened it must do so if the
  // hook fails.
  explicit FdConn(int fd) : fd_(fd) {}
  Error Control(const std::function<void(int)>& fn) override {
    fn(fd_);
    return {};
  }
  // Calls fn once and drops its result. Nothing waits for readiness, so a callback that returns
  // false is not called again.
  Error Read(const std::function<bool(int)>& fn) override { return Control([&](int fd) { (void)fn(fd); }); }
  Error Write(const std::function<bool(int)>& fn) override { return Control([&](int fd) { (void)fn(fd); }); }

 private:
  int fd_;
};

// An unbound binding counts as success without building a hook. On an error the caller still owns
// fd.
Error RunHook(int fd, const Binding& binding, std::string_view network, std::string_view address) {
  if (!binding.Bound()) return {};
  FdConn conn(fd);
  return binding.Hook()(network, address, conn);
}

}  // namespace

common::control::Func Binding::Hook() const { return common::control::BindToInterface(finder, name, index); }

bool IsIPv4(const netip::Addr& a) { return a.Is4() || a.Is4In6(); }

std::string HostPort(const netip::Addr& a, int port) {
  if (IsIPv4(a)) return a.Unmap().String() + ":" + std::to_string(port);
  return "[" + a.String() + "]:" + std::to_string(port);
}

Result<socket::Address> SocketAddress(const netip::Addr& a, int port) {
  if (!a.IsValid()) return exceptions::New("missing address");
  return socket::Address::Parse(IsIPv4(a) ? a.Unmap().String() : a.String(), static_cast<uint16_t>(port));
}

Result<std::shared_ptr<socket::UDPConn>> OpenDatagram(int family, int type, int protocol, std::string_view network,
                                                      const Binding& binding, bool bind_wildcard) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return exceptions::SyscallError("socket", errno);
  const socket::Address wildcard = family == AF_INET ? *socket::Address::Parse("0.0.0.0", 0) : *socket::Address::Parse("::", 0);
  if (Error err = RunHook(fd, binding, network, family == AF_INET ? "0.0.0.0:0" : "[::]:0")) {
    ::close(fd);
    return err;
  }
  if (bind_wildcard && ::bind(fd, wildcard.Raw(), wildcard.Len()) != 0) {
    // Saved first because close() may overwrite errno.
    int code = errno;
    ::close(fd);
    return exceptions::SyscallError("bind", code);
  }
  return socket::UDPConn::Adopt(fd);
}

Error ReportICMPErrors(socket::UDPConn& conn) {
  const bool v4 = conn.Family() == AF_INET;
  int rc = 0, code = 0;
  (void)conn.Control([&](int fd) {
    const int on = 1;
    rc = v4 ? ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on)
            : ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    // Read inside the callback, before any other call can change errno.
    code = errno;
  });
  return rc == 0 ? Error() : exceptions::SyscallError("setsockopt", code);
}

// Drains the queue without blocking. Reports about other destinations are removed and counted too,
// so a caller can tell a stray report (seen 1, refused 0) from an empty queue.
QueuedErrors TakeQueuedErrors(socket::UDPConn& conn, const netip::Addr& dest, int port) {
  QueuedErrors out;
  const netip::Addr want = IsIPv4(dest) ? dest.Unmap() : dest;
  (void)conn.Control([&](int fd) {
    // Bounded: the queue is limited by the receive buffer.
    for (int i = 0; i < 1024; i++) {
      sockaddr_storage offender{};
      // Receives the start of the datagram that caused the error. Its content is not used, so
      // truncation does no harm.
      uint8_t data[64];
      alignas(cmsghdr) uint8_t control[512];
      iovec v{data, sizeof data};
      msghdr msg{};
      msg.msg_name = &offender;
      msg.msg_namelen = sizeof offender;
      msg.msg_iov = &v;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Ends the drain once the queue is empty, or on any other receive error.
      if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
      int code = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
          sock_extended_err ee;
          // Copied out rather than read through a cast pointer, which avoids relying on the
          // alignment of the control data.
          std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
          code = static_cast<int>(ee.ee_errno);
        }
      }
      out.seen++;
      // The name is the destination of the datagram the error is about.
      const socket::Address to(reinterpret_cast<const sockaddr*>(&offender), msg.msg_namelen);
      // An IPv6 socket can name an IPv4 peer in mapped form. Reducing it to 4 bytes lets it
      // compare equal to want, which was unmapped the same way.
      const socket::Address plain = to.Unmapped();
      const std::string_view ip = plain.IPBytes();
      const bool same_host = want.Is4() ? ip.size() == 4 && std::memcmp(ip.data(), want.As4().data(), 4) == 0
                                        : ip.size() == 16 && std::memcmp(ip.data(), want.As16().data(), 16) == 0;
      // A later match overwrites an earlier one. A report about port 9998 leaves refused at 0 when
      // the caller asks for 9999, but matches when it asks for 0.
      if (code != 0 && same_host && (port == 0 || plain.Port() == port)) out.refused = code;
    }
  });
  return out;
}

Result<std::shared_ptr<socket::StreamConn>> DialStream(const netip::Addr& dest, int port, runtime::Duration timeout,
                                                       const Binding& binding) {
  auto to = SocketAddress(dest, port);
  if (!to.Ok()) return to.Err();
  const bool v4 = to->Family() == AF_INET;
  int fd = ::socket(to->Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return exceptions::SyscallError("socket", errno);
  // Closes the descriptor on every failure up to the hand-over. Arguments that read errno are
  // evaluated before this close runs.
  auto fail = [fd](Error err) -> Result<std::shared_ptr<socket::StreamConn>> {
    ::close(fd);
    return err;
  };
  if (Error err = RunHook(fd, binding, v4 ? "tcp4" : "tcp6", HostPort(dest, port))) return fail(err);
  // EINPROGRESS is the normal result on a non-blocking socket; the loop below waits for the
  // outcome.
  if (::connect(fd, to->Raw(), to->Len()) != 0 && errno != EINPROGRESS) {
    return fail(exceptions::SyscallError("connect", errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the total timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(exceptions::ErrIOTimeout());
    pollfd p{fd, POLLOUT, 0};
    // The cast above rounds down, so one millisecond is added: with 2.7 ms left, poll waits 3 and
    // wakes after the deadline, not just before it.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(exceptions::SyscallError("poll", errno));
    // Goes back to the deadline check, which reports the time-out.
    if (r == 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells success from
    // refusal.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail(exceptions::SyscallError("connect", soerr));
    break;
  }
  auto conn = socket::StreamConn::Adopt(fd);
  (void)conn->SetNoDelay(true);
  return conn;
}

}  // namespace velkor::echo::probe
