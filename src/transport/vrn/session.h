// UDPSession: one control block over one packet connection, as a reliable,
// ordered connection with blocking Read and Write, deadlines and Close.
//
// Stages: Write -> Vrn::Send + Flush under mu -> output callback copies each
// datagram into a pool buffer (headerSize bytes of room in front, for the
// cipher and FEC headers of later layers) -> chPostProcessing (2,048,
// dropped when full; the ARQ resends) -> send task, which batches up to 64
// and writes them to conn. The read task reads conn, checks the source and
// feeds Vrn::Input under mu. A tick on the shared TimedSched flushes and
// puts itself again after the interval the flush returned.
//
// Ownership: a datagram buffer belongs to the queue, then to the send task,
// then to conn's WritePacket. Locks: mu guards the control block and the mode
// fields; deadlines, stored errors and the rate limiter are atomics read
// without it; the output callback runs under mu and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/metadata/addr.h"
#include "common/network/conn.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn {

using common::metadata::Socksaddr;

// "timeout": an expired deadline; a time-out and temporary.
const Error& ErrTimeout();
// "invalid operation"
const Error& ErrInvalidOperation();
// "not the owner of this connection"
const Error& ErrNotOwner();

// Token bucket for SetRateLimit: burst 96,000 bytes, starts full.
class RateLimiter {
 public:
  explicit RateLimiter(uint32_t bytes_per_second);
  // Waits until n bytes are granted; a request above the burst is not waited for.
  void WaitN(size_t n);

 private:
  std::mutex mu_;
  double rate_;
  double tokens_;
  runtime::MonoTime last_;
};

// Same UDP endpoint: ports and zones equal, an IPv4 address equal to its
// IPv4-mapped IPv6 form.
bool SameUDPAddr(const Socksaddr& a, const Socksaddr& b);

class UDPSession final : public common::network::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  // Starts the send task, the read task and the first tick. conn is closed
  // by Close only when ownConn. An invalid remote takes the first sender.
  static std::shared_ptr<UDPSession> New(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                         bool ownConn, Socksaddr remote);
  ~UDPSession() override;

  // One message, or the next part of one, per call.
  common::io::IoResult Read(common::io::Bytes b) override;
  common::io::IoResult Write(common::io::ConstBytes b) override;
  // Accepted whole once fewer than snd_wnd segments wait; the count is the bytes taken.
  common::io::IoResult WriteBuffers(std::span<const common::io::ConstBytes> buffers);
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return remote_; }
  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;

  void SetWriteDelay(bool on);
  void SetWindowSize(int snd, int rcv);
  // The smaller of mtu and 1,500, less the header room; false (nothing
  // changed) when that leaves 24 bytes or less.
  bool SetMtu(int mtu);
  void SetStreamMode(bool on);
  void SetACKNoDelay(bool on);
  void SetDUP(int n);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // 0 disables the dead-link check.
  void SetDeadLink(uint32_t n);
  Error SetDSCP(int dscp);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // 0: no limit.
  void SetRateLimit(uint32_t bytes_per_second);
  void SetLogger(VrnLogType mask, Vrn::LogOutput log);
  // Runs f on conn under mu; only for an owned conn.
  Error Control(const std::function<Error(common::network::PacketConn&)>& f);
  uint32_t GetConv() const { return conv_; }
  uint32_t GetRTO();
  int32_t GetSRTT();
  int32_t GetSRTTVar();
  std::tuple<uint64_t, uint64_t, uint64_t> GetSendCounts();
  bool DeadLinkDisabled();

  // For the tuning layer: runs f on the control block under mu. f must not
  // call back into the session.
  template <class F>
  auto WithVrn(F&& f) {
    std::lock_guard lock(mu_);
    return f(*vrn_);
  }
  // Hands one finished datagram to the send path, as the control block's output does.
  void Output(const uint8_t* area, size_t size);

 private:
  struct SendRequest {
    common::buf::BufferPtr buffer;
    bool oob = false;
  };
  UDPSession(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn, bool ownConn, Socksaddr remote);

  // session_io.cpp
  void PostProcess();
  void DefaultTx(std::vector<common::buf::BufferPtr>& batch);
  void ReadLoop();
  void PacketInput(std::span<const uint8_t> data);
  void VrnInput(std::span<const uint8_t> data);
  void Update();
  void NotifyReadEvent();
  void NotifyWriteEvent();
  void NotifyReadError(Error err);
  void NotifyWriteError(Error err);
  void SignalEvents();  // under mu

  bool Closed() const { return die_.Fired(); }

  const uint32_t conv_;
  const std::shared_ptr<common::network::PacketConn> conn_;
  const bool ownConn_;
  const Socksaddr remote_;
  const int headerSize_ = 0;  // no cipher or FEC yet

  std::mutex mu_;
  std::unique_ptr<Vrn> vrn_;       // guarded by mu_
  std::vector<uint8_t> recvbuf_;   // guarded by mu_
  size_t bufptrOff_ = 0;           // unread rest of recvbuf_: [bufptrOff_, bufptrEnd_)
  size_t bufptrEnd_ = 0;
  bool ackNoDelay_ = false;        // guarded by mu_
  bool writeDelay_ = false;        // guarded by mu_
  int dup_ = 0;                    // guarded by mu_

  std::atomic<int64_t> rd_{0};  // deadlines as MonoTime nanoseconds, 0 = none
  std::atomic<int64_t> wd_{0};

  runtime::Signal die_;
  std::atomic<bool> dieOnce_{false};
  runtime::Chan<bool> chReadEvent_{1};
  runtime::Chan<bool> chWriteEvent_{1};
  std::once_flag socketReadErrorOnce_, socketWriteErrorOnce_;
  Error socketReadError_, socketWriteError_;  // written once, before the matching signal fires
  runtime::Signal chSocketReadError_, chSocketWriteError_;
  runtime::Chan<SendRequest> chPostProcessing_{2048};
  std::atomic<std::shared_ptr<RateLimiter>> rateLimiter_;
};

// Creates a session without FEC, cipher or listener.
inline std::shared_ptr<UDPSession> NewUDPSession(uint32_t conv, std::shared_ptr<common::network::PacketConn> conn,
                                                 bool ownConn, Socksaddr remote) {
  return UDPSession::New(conv, std::move(conn), ownConn, std::move(remote));
}

}  // namespace velkor::transport::vrn
