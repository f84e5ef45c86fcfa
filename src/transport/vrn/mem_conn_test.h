// A test-only packet connection pair in memory: what one end writes the
// other reads, with the source the test chooses, a drop hook and a log of
// every written datagram.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "runtime/chan.h"

namespace velkor::transport::vrn::testing {

using common::metadata::Socksaddr;

// The two ends from Pair hold each other weakly, so neither keeps the other alive; once one is
// gone, writes from the other still succeed but reach no one. mu_ guards the log, the hook and the
// error, while in_ is used without it.
class MemConn final : public common::network::PacketConn {
 public:
  struct Packet {
    std::vector<uint8_t> data;
    Socksaddr from;
  };
  explicit MemConn(Socksaddr local) : local_(std::move(local)) {}

  static std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> Pair(Socksaddr a, Socksaddr b) {
    auto x = std::make_shared<MemConn>(a), y = std::make_shared<MemConn>(b);
    x->peer_ = y;
    y->peer_ = x;
    return {x, y};
  }

  // Waits for a datagram or for in_ to close; the deadline setters do nothing, so no time-out ends
  // the wait. A datagram too large for the buffer has already left the queue, and a retry reads
  // the next one.
  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override {
    auto p = in_.Recv();
    if (!p) return common::exceptions::ErrNetClosed();
    // As the socket layer: a datagram that does not fit is an error, never cut.
    if (p->data.size() > buffer.FreeLen()) return common::exceptions::ErrShortBuffer();
    (void)buffer.Write(p->data);
    return p->from;
  }
  // A set error returns before logging, so a failed write is absent from the log, while a dropped
  // one is logged and reported as sent. The destination is ignored: the peer gets the datagram
  // with local_ as its source.
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) override {
    std::vector<uint8_t> d(buffer->Bytes().begin(), buffer->Bytes().end());
    std::function<bool(const std::vector<uint8_t>&)> drop;
    {
      std::lock_guard lock(mu_);
      if (write_error) return write_error;
      written.push_back(d);
      // Copied so that the hook runs without mu_ and may itself call Written or SetDrop, which
      // take that lock.
      drop = this->drop;
    }
    if (drop && drop(d)) return {};
    if (auto p = peer_.lock()) p->Inject(std::move(d), local_);
    return {};
  }
  // Tests can call this directly to fake any source, bypassing the log and the drop hook. The
  // result of TrySend is ignored, so a datagram that finds the queue full is lost.
  void Inject(std::vector<uint8_t> d, Socksaddr from) {
    Packet p{std::move(d), std::move(from)};
    in_.TrySend(p);
  }
  Error Close() override {
    in_.Close();
    return {};
  }
  Socksaddr LocalAddr() const override { return local_; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lock(mu_);
    return written;
  }
  void SetDrop(std::function<bool(const std::vector<uint8_t>&)> fn) {
    std::lock_guard lock(mu_);
    drop = std::move(fn);
  }
  // Stays in force for later writes until replaced; an empty Error lets them through again.
  void SetWriteError(Error e) {
    std::lock_guard lock(mu_);
    write_error = std::move(e);
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> written;
  std::function<bool(const std::vector<uint8_t>&)> drop;
  Error write_error;
  Socksaddr local_;
  std::weak_ptr<MemConn> peer_;
  runtime::Chan<Packet> in_{4096};
};

inline Socksaddr Addr(const char* ip, uint16_t port) { return {common::netip::ParseAddr(ip).Value(), port, ""}; }

// Polls cond for up to 10 s.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

inline runtime::MonoTime In(int ms) { return runtime::SystemClock().Now() + runtime::milliseconds(ms); }

}  // namespace velkor::transport::vrn::testing
