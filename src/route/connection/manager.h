// The connection manager: for a routed stream or flow whose outbound has no
// handler of its own, it opens the outbound side through the outbound as a
// dialer, reports the outcome to the inbound side and copies both directions
// on two tasks until both have ended (a flow of the UDP NAT table instead
// writes its datagrams from the table's feeding thread, and over a plain
// socket has its replies read by the shared download poller). Every open
// connection is listed, so that Close ends them all.
//
// Streams: the close handler runs when the second direction ends. Flows: it
// runs when the first ends, and that one closes both sides. Either way it
// runs exactly once per connection handed in, also when opening failed or a
// copy task could not be started (the connection is then closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapter/adapter.h"
#include "common/logger/throttle.h"
#include "common/x/list/list.h"

namespace velkor::route::connection {

using adapter::InboundContext;
using common::network::CloseHandler;

class ConnectionManager final : public adapter::ConnectionManager {
 public:
  explicit ConnectionManager(adapter::LoggerPtr logger);

  // Nothing to do at any stage.
  Error Start(adapter::StartStage stage) override;
  // Closes every listed connection in opening order and empties the list;
  // their close handlers still run when their copies end.
  Error Close() override;

  void NewConnection(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                     std::shared_ptr<adapter::Conn> conn, InboundContext metadata, CloseHandler on_close) override;
  void NewPacketConnection(const runtime::Context& ctx, std::shared_ptr<common::network::Dialer> dialer,
                           std::shared_ptr<adapter::PacketConn> conn, InboundContext metadata,
                           CloseHandler on_close) override;

  // The number of listed connections.
  int64_t Count() const;
  // Connections ended because a copy task could not be started.
  uint64_t StartFailures() const { return start_failures_.load(); }
  // Datagrams of NAT-table flows dropped because their outbound socket's
  // send buffer was full (the table's feeding thread never waits for room).
  uint64_t UploadDrops() const { return connections_->upload_drops.load(std::memory_order_relaxed); }

  // The list outlives the manager while copies still run: their close
  // handlers remove their own entries.
  struct Connections {
    mutable std::mutex access;
    common::x::list::List<std::shared_ptr<common::Closer>> list;
    std::atomic<uint64_t> upload_drops{0};
    common::logger::Throttle upload_drop_log{std::chrono::seconds(10)};
    // A connection's failures are its peers' to cause: a few lines a period.
    common::logger::Throttle error_log{std::chrono::seconds(10), nullptr, 5};
  };

 private:
  // Counts a copy task that could not start; logs it at most once a period.
  void StartFailed(const runtime::Context& ctx, const Error& err);

  adapter::LoggerPtr logger_;
  std::shared_ptr<Connections> connections_;
  std::atomic<uint64_t> start_failures_{0};
  common::logger::Throttle start_failure_log_;
};

// The constructor the engine registers (logger "connection").
std::shared_ptr<adapter::ConnectionManager> NewConnectionManager(adapter::LoggerPtr logger);

// The idle time-out of a flow: its own when set, else by its sniffed
// protocol, else by the protocol its destination port implies; zero: none.
runtime::Duration PacketIdleTimeout(const InboundContext& metadata);

}  // namespace velkor::route::connection
