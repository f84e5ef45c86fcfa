// Our socket layer: TCP, UDP and Unix-domain sockets over non-blocking
// descriptors. Blocking calls wait in ppoll on the socket and a wake-up
// eventfd (fd.h), so deadlines may be set or moved while another task is
// blocked and Close wakes every blocked call.
//
// Deadlines are absolute monotonic instants compared with the real clock;
// MonoTime{} means none. A passed deadline gives ErrIOTimeout, a closed socket
// ErrNetClosed; other failures are Errno values of the system call.
//
// Sockets are shared between tasks through std::shared_ptr. One reading and
// one writing task may use a socket at once; stream writes are serialised so
// that one Write's bytes are never interleaved with another's.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/socket/address.h"
#include "common/socket/fd.h"
#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "runtime/context.h"

namespace velkor::common::socket {

using io::Bytes;
using io::ConstBytes;
using io::IoResult;

// Conversions between system addresses and Socksaddr. A domain name is no
// system address: FromSocksaddr refuses it.
metadata::Socksaddr ToSocksaddr(const Address& a);
Result<Address> FromSocksaddr(const metadata::Socksaddr& s);
// A received datagram's sender, an IPv4-mapped one unmapped: what
// ToSocksaddr(Address(from, len).Unmapped()).Unwrap() gives, without
// copying the storage twice.
metadata::Socksaddr SenderOf(const sockaddr_storage& from, socklen_t len);

// What every socket shares: the descriptor, its addresses, the raw-handle
// contract (Read/Write repeat the callback while it answers false, waiting
// for readiness in between), linger and buffer sizes.
class Socket : public network::RawConn,
               public network::WithSyscallConn,
               public network::LingerSetter,
               public virtual Closer {
 public:
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override = default;

  Error Close() override { return fd_.Close(); }
  bool Closed() const { return fd_.Closed(); }
  const Address& LocalAddress() const { return local_; }
  const Address& RemoteAddress() const { return remote_; }
  int Family() const { return family_; }
  int Type() const { return type_; }
  // Calls blocked on this socket right now (for tests and diagnostics).
  size_t Parked() { return fd_.Parked(); }

  // SO_LINGER: seconds >= 0 lingers that long on close (0 sends a reset on
  // close for TCP); a negative value restores the default.
  Error SetLinger(int seconds) override;
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  // For an I/O loop that watches the socket: the descriptor stays open
  // while the reference lives, and Close shuts it down so the loop hears
  // it (Fd::AcquireWatched). Empty once closed.
  Fd::Ref HoldForLoop() { return fd_.AcquireWatched(); }
  int RawFd() const { return fd_.Raw(); }

  // As Control, for a caller on the data path: fn is called in place, not
  // through a std::function (whose captures past two pointers allocate).
  template <class F>
  Error WithFd(F&& fn) {
    Fd::Ref ref = fd_.Acquire();
    if (!ref) return exceptions::ErrNetClosed();
    fn(fd_.Raw());
    return Error();
  }
  // As WithFd, after the direction's Prepare (closed, a passed deadline).
  template <class F>
  Error WithFdFor(Direction d, F&& fn) {
    Fd::Ref ref = fd_.Acquire();
    if (!ref) return exceptions::ErrNetClosed();
    if (Error e = fd_.Prepare(d)) return e;
    fn(fd_.Raw());
    return Error();
  }

  // RawConn
  Error Control(const std::function<void(int fd)>& fn) override;
  Error Read(const std::function<bool(int fd)>& fn) override;
  // As Read, but a readable also ends each wait too: fn runs again then.
  Error ReadOr(const std::function<bool(int fd)>& fn, int also);
  Error Write(const std::function<bool(int fd)>& fn) override;
  // WithSyscallConn
  Result<network::RawConn*> SyscallConn() override;

 protected:
  Socket(int fd, int family, int type);
  // Retries sys (a call returning ssize_t, -1 with errno on failure) on
  // EINTR, and after a readiness wait on EAGAIN.
  template <class Sys>
  IoResult Io(Direction d, Sys&& sys);
  Error SetIntOption(int level, int name, int value);
  void LoadAddresses();

  Fd fd_;
  // False: a write that finds no room fails at once (UDPConn::SetWriteWait).
  std::atomic<bool> write_wait_{true};
  const int family_;
  const int type_;
  Address local_;
  Address remote_;
  metadata::Socksaddr local_socks_;
  metadata::Socksaddr remote_socks_;
};

// A gathered write of ranges in order, as one send.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  virtual IoResult Writev(std::span<const iovec> iov) = 0;
};

struct Setup;

class StreamConn final : public Socket, public network::Conn, public network::WriteCloser, public GatherWriter {
 public:
  // Adopts a connected stream descriptor.
  static std::shared_ptr<StreamConn> Adopt(int fd);

  Error Close() override { return fd_.Close(); }
  // Reads what is there (at least one byte); ErrEOF at the end of stream.
  // An empty range returns at once.
  IoResult Read(Bytes p) override;
  // Writes all of p unless an error comes; n is what was sent.
  IoResult Write(ConstBytes p) override;
  // One scatter read into the ranges in order; ErrEOF at the end of stream.
  IoResult Readv(std::span<const iovec> iov);
  // A gathered write of all ranges in order; partial sends are continued
  // until everything is sent or an error comes.
  IoResult Writev(std::span<const iovec> iov) override;

  metadata::Socksaddr LocalAddr() const override { return local_socks_; }
  metadata::Socksaddr RemoteAddr() const override { return remote_socks_; }
  Error SetDeadline(MonoTime t) override { return fd_.SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return fd_.SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return fd_.SetWriteDeadline(t); }

  // Half-close: ends the sending direction only (the peer reads end of stream).
  Error CloseWrite() override;
  Error CloseRead();
  Error SetNoDelay(bool on);
  Error SetKeepAlive(bool on);

  // splice(2) between this socket and a pipe, for copies whose bytes never
  // enter userspace. SpliceToPipe moves up to max bytes that have arrived
  // into the pipe, which must have room (ErrEOF at the end of stream); with
  // wait false it never blocks and answers Errno(EAGAIN) when nothing has
  // arrived. SpliceFromPipe sends n bytes held in the pipe, continuing
  // partial sends (n is what was sent). Deadlines and Close act as on Read
  // and Write. Sending to a reset or shut connection raises SIGPIPE like
  // write(2): callers block it.
  IoResult SpliceToPipe(int pipe_write, size_t max, bool wait = true);
  IoResult SpliceFromPipe(int pipe_read, size_t n);

  using Socket::Read;
  using Socket::Write;

 private:
  friend Result<std::shared_ptr<StreamConn>> DialTCP(const Address&, MonoTime);
  friend Result<std::shared_ptr<StreamConn>> DialTCPWith(const Address&, MonoTime, const Setup&, ConstBytes, bool);
  friend class TCPListener;
  StreamConn(int fd, int family);
  std::mutex write_mu_;
};

class UDPConn final : public Socket, public network::Conn, public network::DatagramConn, public GatherWriter {
 public:
  static std::shared_ptr<UDPConn> Adopt(int fd);

  Error Close() override { return fd_.Close(); }
  // With false, a write that finds the send buffer full fails at once with
  // Errno(EAGAIN) instead of waiting for room: for a writer that serves
  // many flows and would rather drop one datagram than wait on one socket.
  void SetWriteWait(bool wait) { write_wait_.store(wait, std::memory_order_relaxed); }
  // One datagram into p; a longer datagram is cut and reported with
  // *truncated (when given). from receives the sender, IPv4-mapped senders
  // unmapped.
  IoResult ReadFromAddress(Bytes p, Address* from, bool* truncated = nullptr);
  IoResult WriteToAddress(ConstBytes p, const Address& to);
  // One datagram from the ranges in order (to may be empty on a connected socket).
  IoResult WritevTo(std::span<const iovec> iov, const Address& to);
  IoResult Writev(std::span<const iovec> iov) override { return WritevTo(iov, Address()); }
  // Batched: receives up to msgs.size() datagrams (at least one) and returns
  // their number; sends all of msgs unless an error comes.
  IoResult RecvMmsg(std::span<mmsghdr> msgs);
  IoResult SendMmsg(std::span<mmsghdr> msgs);

  // DatagramConn: a datagram longer than p is ErrShortBuffer, never cut
  // silently; the sender is unmapped. A domain destination is refused.
  network::ReadFromResult ReadFrom(Bytes p) override;
  IoResult WriteTo(ConstBytes p, const metadata::Socksaddr& to) override;
  // On a connected socket: one datagram each.
  IoResult Read(Bytes p) override;
  IoResult Write(ConstBytes p) override;

  metadata::Socksaddr LocalAddr() const override { return local_socks_; }
  metadata::Socksaddr RemoteAddr() const override { return remote_socks_; }
  Error SetDeadline(MonoTime t) override { return fd_.SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return fd_.SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return fd_.SetWriteDeadline(t); }

  using Socket::Read;
  using Socket::Write;

 private:
  friend Result<std::shared_ptr<UDPConn>> ListenUDPWith(const Address&, int, const Setup&);
  friend Result<std::shared_ptr<UDPConn>> DialUDPWith(const Address&, const Setup&);
  UDPConn(int fd, int family);
};

class TCPListener final : public Socket {
 public:
  Result<std::shared_ptr<StreamConn>> Accept();
  Error SetDeadline(MonoTime t) { return fd_.SetDeadline(t); }

 private:
  friend Result<std::shared_ptr<TCPListener>> ListenTCP(const Address&, int);
  friend Result<std::shared_ptr<TCPListener>> ListenTCPWith(const Address&, const Setup&, int, int);
  TCPListener(int fd, int family);
};

// Connects with a deadline (MonoTime{}: the kernel's own time-out).
Result<std::shared_ptr<StreamConn>> DialTCP(const Address& remote, MonoTime deadline = {});
Result<std::shared_ptr<TCPListener>> ListenTCP(const Address& local, int backlog = SOMAXCONN);
Result<std::shared_ptr<UDPConn>> ListenUDP(const Address& local);
Result<std::shared_ptr<UDPConn>> DialUDP(const Address& remote);
// How a new socket is prepared before it binds or connects: the control
// runs first on the fresh descriptor (an error fails that one dial or
// listen), then the socket is bound to local when that is valid.
struct Setup {
  std::function<Error(network::RawConn& conn)> control;
  Address local;
  // TCP keep-alive: idle seconds before the first probe and seconds between
  // probes; 0 leaves the platform's value, a negative idle leaves keep-alive off.
  int keep_alive_idle = -1;
  int keep_alive_interval = 0;
  // A dial ends with the context's error when it is cancelled first.
  const runtime::Context* context = nullptr;
};

// With fast_open the handshake's SYN carries the opening data (MSG_FASTOPEN;
// without a cookie yet the kernel sends it after the handshake). The
// returned connection has sent all of the opening data.
Result<std::shared_ptr<StreamConn>> DialTCPWith(const Address& remote, MonoTime deadline, const Setup& setup,
                                                ConstBytes opening = {}, bool fast_open = false);
// fast_open_queue > 0 accepts fast-open SYNs (TCP_FASTOPEN) with that queue.
// Accepted connections inherit the keep-alive settings.
Result<std::shared_ptr<TCPListener>> ListenTCPWith(const Address& local, const Setup& setup,
                                                   int fast_open_queue = 0, int backlog = SOMAXCONN);
// family is AF_INET or AF_INET6 when local is empty (the wildcard of that
// family, dual-stack for AF_INET6).
Result<std::shared_ptr<UDPConn>> ListenUDPWith(const Address& local, int family, const Setup& setup);
Result<std::shared_ptr<UDPConn>> DialUDPWith(const Address& remote, const Setup& setup);

// Connected Unix-domain pairs.
Result<std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>>> StreamPair();
Result<std::pair<std::shared_ptr<UDPConn>, std::shared_ptr<UDPConn>>> DatagramPair();

}  // namespace velkor::common::socket
