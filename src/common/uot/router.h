// The UDP-over-stream router: sits in front of the engine's router for a
// stream-accepting inbound, turning streams addressed to a marker name into
// packet connections. Holds nothing per connection.
#pragma once

#include <memory>

#include "adapter/adapter.h"
#include "common/logger/throttle.h"

namespace velkor::common::uot {

class Router final : public adapter::ConnectionRouterEx {
 public:
  Router(std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  void RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close) override;
  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                               adapter::InboundContext metadata, adapter::CloseHandler on_close) override {
    router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
  }

 private:
  const std::shared_ptr<adapter::ConnectionRouterEx> router_;
  const adapter::LoggerPtr logger_;
  // Failed requests are the client's to make: a few lines per period.
  logger::Throttle error_log_{std::chrono::seconds(10), nullptr, 5};
};

}  // namespace velkor::common::uot
