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

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/exceptions/error.h"
#include "common/socket/address.h"
#include "common/socket/fd.h"
#include "common/socket/raw_conn.h"

namespace velkor::common::socket {

// A byte count with the error that came with it (both may be set).
struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

class Socket : public RawConn, public SyscallConn {
 public:
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override = default;

  Error Close();
  bool Closed() const { return fd_.Closed(); }
  Error SetDeadline(MonoTime t) { return fd_.SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) { return fd_.SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) { return fd_.SetWriteDeadline(t); }
  const Address& LocalAddr() const { return local_; }
  const Address& RemoteAddr() const { return remote_; }
  int Family() const { return family_; }
  // Calls blocked on this socket right now (for tests and diagnostics).
  size_t Parked() { return fd_.Parked(); }
  int Type() const { return type_; }

  // SO_LINGER: seconds >= 0 lingers that long on close (0 sends a reset on
  // close for TCP); a negative value restores the default.
  Error SetLinger(int seconds);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  // RawConn
  Error Control(FunctionRef<void(int fd)> fn) override;
  Error Read(FunctionRef<bool(int fd)> fn) override;
  Error Write(FunctionRef<bool(int fd)> fn) override;
  // SyscallConn
  Result<RawConn*> SyscallConnection() override;

 protected:
  Socket(int fd, int family, int type);
  // Retries sys (a call returning ssize_t, -1 with errno on failure) on
  // EINTR, and after a readiness wait on EAGAIN.
  template <class Sys>
  IoResult Io(Direction d, Sys&& sys);
  Error SetIntOption(int level, int name, int value);

  Fd fd_;
  const int family_;
  const int type_;
  Address local_;
  Address remote_;
};

class StreamConn final : public Socket {
 public:
  // Adopts a connected stream descriptor.
  static std::shared_ptr<StreamConn> Adopt(int fd);

  // Reads what is there (at least one byte); ErrEOF at the end of stream.
  // An empty range returns at once.
  IoResult Read(std::span<uint8_t> p);
  // Writes all of p unless an error comes; n is what was sent.
  IoResult Write(std::span<const uint8_t> p);
  // One scatter read into the ranges in order; ErrEOF at the end of stream.
  IoResult Readv(std::span<const iovec> iov);
  // A gathered write of all ranges in order; partial sends are continued
  // until everything is sent or an error comes.
  IoResult Writev(std::span<const iovec> iov);

  // Half-close: ends the sending direction only (the peer reads end of stream).
  Error CloseWrite();
  Error CloseRead();
  Error SetNoDelay(bool on);
  Error SetKeepAlive(bool on);

  using Socket::Read;
  using Socket::Write;

 private:
  friend Result<std::shared_ptr<StreamConn>> DialTCP(const Address&, MonoTime);
  friend class TCPListener;
  StreamConn(int fd, int family);
  std::mutex write_mu_;
};

class UDPConn final : public Socket {
 public:
  static std::shared_ptr<UDPConn> Adopt(int fd);

  // One datagram into p; a longer datagram is cut and reported with
  // *truncated (when given). from receives the sender, IPv4-mapped senders
  // unmapped.
  IoResult ReadFrom(std::span<uint8_t> p, Address* from, bool* truncated = nullptr);
  IoResult WriteTo(std::span<const uint8_t> p, const Address& to);
  // One datagram from the ranges in order (to may be empty on a connected socket).
  IoResult WritevTo(std::span<const iovec> iov, const Address& to);
  // On a connected socket.
  IoResult Read(std::span<uint8_t> p);
  IoResult Write(std::span<const uint8_t> p);
  // Batched: receives up to msgs.size() datagrams (at least one) and returns
  // their number; sends all of msgs unless an error comes.
  IoResult RecvMmsg(std::span<mmsghdr> msgs);
  IoResult SendMmsg(std::span<mmsghdr> msgs);

  using Socket::Read;
  using Socket::Write;

 private:
  UDPConn(int fd, int family);
};

class TCPListener final : public Socket {
 public:
  Result<std::shared_ptr<StreamConn>> Accept();

 private:
  friend Result<std::shared_ptr<TCPListener>> ListenTCP(const Address&, int);
  TCPListener(int fd, int family);
};

// Connects with a deadline (MonoTime{}: the kernel's own time-out).
Result<std::shared_ptr<StreamConn>> DialTCP(const Address& remote, MonoTime deadline = {});
Result<std::shared_ptr<TCPListener>> ListenTCP(const Address& local, int backlog = SOMAXCONN);
Result<std::shared_ptr<UDPConn>> ListenUDP(const Address& local);
Result<std::shared_ptr<UDPConn>> DialUDP(const Address& remote);
// Connected Unix-domain pairs.
Result<std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>>> StreamPair();
Result<std::pair<std::shared_ptr<UDPConn>, std::shared_ptr<UDPConn>>> DatagramPair();

}  // namespace velkor::common::socket
