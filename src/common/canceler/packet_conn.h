// Idle time-outs for packet flows. NewPacketConn leaves the time-out to a
// connection that manages its own (a NAT flow), else drives it by the
// connection's read deadlines (TimeoutPacketConn), else by an Instance timer
// (TimerPacketConn). The flow runs under the returned context and ends with it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "common/canceler/instance.h"
#include "common/network/conn.h"
#include "common/upstream.h"
#include "runtime/context.h"

namespace velkor::common::canceler {

// A connection that manages its own idle time-out.
class WithTimeout {
 public:
  virtual ~WithTimeout() = default;
  virtual runtime::Duration Timeout() = 0;
  // True when the connection took the new time-out.
  virtual bool SetTimeout(runtime::Duration timeout) = 0;
};

class PacketConn : public network::PacketConn, public WithTimeout {};

class TimerPacketConn final : public PacketConn, public WithUpstream {
 public:
  TimerPacketConn(std::shared_ptr<network::PacketConn> conn, std::shared_ptr<Instance> instance)
      : conn_(std::move(conn)), instance_(std::move(instance)) {}
  Result<network::Socksaddr> ReadPacket(network::Buffer& buffer) override;
  Error WritePacket(network::BufferPtr buffer, const network::Socksaddr& destination) override;
  runtime::Duration Timeout() override { return instance_->Timeout(); }
  bool SetTimeout(runtime::Duration timeout) override { return instance_->SetTimeout(timeout); }
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<network::PacketConn> conn_;
  std::shared_ptr<Instance> instance_;
};

class TimeoutPacketConn final : public PacketConn, public WithUpstream {
 public:
  TimeoutPacketConn(std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout,
                    runtime::CancelCauseFunc cancel, runtime::Clock& clock);
  // Re-arms the read deadline each round; a time-out ends the flow only when
  // nothing was read or written within the time-out.
  Result<network::Socksaddr> ReadPacket(network::Buffer& buffer) override;
  Error WritePacket(network::BufferPtr buffer, const network::Socksaddr& destination) override;
  runtime::Duration Timeout() override { return runtime::Duration(timeout_.load()); }
  // Wakes a read in progress so that it re-arms with the new value.
  bool SetTimeout(runtime::Duration timeout) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<network::PacketConn> conn_;
  std::atomic<int64_t> timeout_;
  runtime::CancelCauseFunc cancel_;
  runtime::Clock& clock_;
  // Monotonic nanoseconds of the last successful read or write; 0 = never.
  std::atomic<int64_t> active_{0};
};

// The context the flow runs under and the connection to use.
std::pair<runtime::Context, std::shared_ptr<network::PacketConn>> NewPacketConn(
    const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout);
std::pair<runtime::Context, std::shared_ptr<TimeoutPacketConn>> NewTimeoutPacketConn(
    const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout);

}  // namespace velkor::common::canceler
