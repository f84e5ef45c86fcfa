/*
 * Ties a packet flow's traffic to the life of its context. In the timer form, successful reads and
 * writes push an Instance's timer back. In the deadline form they record a time that ReadPacket
 * checks when its deadline passes, so idleness is noticed only while someone is reading.
 */
#include "common/canceler/packet_conn.h"

#include "common/exceptions/exceptions.h"

namespace velkor::common::canceler {

Result<network::Socksaddr> TimerPacketConn::ReadPacket(network::Buffer& buffer) {
  auto r = conn_->ReadPacket(buffer);
  if (r.Ok()) instance_->Update();
  return r;
}

Error TimerPacketConn::WritePacket(network::BufferPtr buffer, const network::Socksaddr& destination) {
  Error err = conn_->WritePacket(std::move(buffer), destination);
  if (!err) instance_->Update();
  return err;
}

Error TimerPacketConn::Close() {
  // The connection's own error is returned, and the context is cancelled even when closing failed.
  Error err = conn_->Close();
  (void)instance_->Close();
  return err;
}

TimeoutPacketConn::TimeoutPacketConn(std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout,
                                     runtime::CancelCauseFunc cancel, runtime::Clock& clock)
    : conn_(std::move(conn)), timeout_(timeout.count()), cancel_(std::move(cancel)), clock_(clock) {}

Result<network::Socksaddr> TimeoutPacketConn::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    if (Error err = conn_->SetReadDeadline(clock_.Now() + Timeout())) return err;
    auto r = conn_->ReadPacket(buffer);
    if (r.Ok()) {
      active_.store(clock_.Now().time_since_epoch().count());
      return r;
    }
    if (!exceptions::IsTimeout(r.Err())) return r;
    int64_t active = active_.load();
    // With a 1 s time-out, a deadline armed at 0 and a write at 0.6 s, the read times out at 1 s
    // after 0.4 s of silence and goes round again. At 2 s the silence is 1.4 s and the flow ends.
    if (active != 0 && clock_.Now().time_since_epoch().count() - active <= Timeout().count()) continue;
    cancel_(r.Err());
    return r;
  }
}

Error TimeoutPacketConn::WritePacket(network::BufferPtr buffer, const network::Socksaddr& destination) {
  Error err = conn_->WritePacket(std::move(buffer), destination);
  if (!err) active_.store(clock_.Now().time_since_epoch().count());
  return err;
}

bool TimeoutPacketConn::SetTimeout(runtime::Duration timeout) {
  // Stored before the wake-up, since the woken read measures the last activity against this value.
  timeout_.store(timeout.count());
  return !conn_->SetReadDeadline(clock_.Now());
}

Error TimeoutPacketConn::Close() {
  cancel_(exceptions::ErrNetClosed());
  return conn_->Close();
}

std::pair<runtime::Context, std::shared_ptr<TimeoutPacketConn>> NewTimeoutPacketConn(
    const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout) {
  auto [child, cancel] = runtime::WithCancelCause(ctx);
  auto wrapped = std::make_shared<TimeoutPacketConn>(std::move(conn), timeout, cancel, runtime::ClockFrom(ctx));
  return {child, wrapped};
}

std::pair<runtime::Context, std::shared_ptr<network::PacketConn>> NewPacketConn(
    const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn, runtime::Duration timeout) {
  if (auto* own = Cast<WithTimeout>(conn.get())) {
    runtime::Duration current = own->Timeout();
    // A positive time-out no longer than the requested one is kept. Otherwise the connection is
    // offered the new one, and a refusal leads to the wrapping below.
    if (current > runtime::Duration::zero() && timeout >= current) return {ctx, conn};
    if (own->SetTimeout(timeout)) return {ctx, conn};
  }
  // Clearing the deadline is a probe: an error means deadlines cannot drive the time-out, so a
  // timer does.
  if (conn->SetReadDeadline(network::kNoDeadline)) {
    auto [child, cancel] = runtime::WithCancelCause(ctx);
    auto instance = Instance::New(child, cancel, timeout);
    return {child, std::make_shared<TimerPacketConn>(std::move(conn), instance)};
  }
  auto [child, wrapped] = NewTimeoutPacketConn(ctx, std::move(conn), timeout);
  return {child, wrapped};
}

}  // namespace velkor::common::canceler
