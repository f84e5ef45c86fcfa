// The "ndis" inbound: builds the capture stack over the packet filter
// service, lets the driver pass ICMP by a static rule, and hands every
// connection and flow the stack's forwarders accept to the router, after
// entering it in its own tracker (which keeps the connection's packets
// captured).
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/registry.h"
#include "adapter/router.h"
#include "common/conntrack/tracker.h"
#include "filterapi/driver/static_filters.h"
#include "geoip/reader.h"
#include "option/inbound.h"
#include "protocol/ndis/stack.h"

namespace velkor::protocol::ndis {

// The static rule each inbound makes sure the driver's table holds.
fa::driver::Filter ICMPPassFilter();

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  // The engine's tracker and packet filter service come from the context's
  // registry; without the service (capture off) it fails.
  static Result<std::shared_ptr<Inbound>> NewInbound(const runtime::Context& ctx,
                                                     std::shared_ptr<adapter::Router> router,
                                                     adapter::LoggerPtr logger, std::string tag,
                                                     option::NDISInboundOptions options);
  ~Inbound() override;

  // Only the start stage starts the stack.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  Error PrepareConnection(std::string_view network, const tun::Socksaddr& source, const tun::Socksaddr& destination);
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> conn,
                       const tun::Socksaddr& source, const tun::Socksaddr& destination,
                       common::network::CloseHandler on_close);
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> conn,
                             const tun::Socksaddr& source, const tun::Socksaddr& destination,
                             common::network::CloseHandler on_close);

  const std::shared_ptr<Stack>& GetStack() const { return stack_; }
  const std::shared_ptr<common::conntrack::DefaultTracker>& OwnTracker() const { return tracker_; }

 private:
  class WeakHandler;
  Inbound(std::string tag) : adapter::inbound::Adapter("ndis", std::move(tag)) {}
  std::shared_ptr<const geoip::Geo> Country(const tun::Socksaddr& destination) const;

  runtime::Context ctx_;
  std::shared_ptr<adapter::Router> router_;
  std::shared_ptr<adapter::PacketFilter> packetFilter_;
  std::shared_ptr<common::conntrack::DefaultTracker> tracker_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<geoip::Reader> geoReader_;
};

}  // namespace velkor::protocol::ndis
