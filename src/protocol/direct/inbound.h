// The direct inbound: a local TCP and UDP listener whose connections and
// flows go to the router with the listening address as the destination.
// UDP datagrams become flows through an unshared NAT table; a flow's
// replies leave from the listening socket towards the flow's client.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/registry.h"
#include "listener/listener.h"
#include "common/udpnat2/service.h"
#include "option/inbound.h"

namespace velkor::protocol::direct {

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(const runtime::Context& ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::DirectInboundOptions options);
  ~Inbound() override;

  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                       adapter::InboundContext metadata, adapter::CloseHandler on_close);
  void NewPacketEx(adapter::BufferPtr buffer, const common::metadata::Socksaddr& source);
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                             const common::metadata::Socksaddr& source, adapter::CloseHandler on_close);

  std::shared_ptr<listener::Listener> Listener() const { return listener_; }

 private:
  class Handlers;
  Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
          adapter::LoggerPtr logger, std::string tag);
  void WarnIfOpen() const;

  const runtime::Context ctx_;
  const std::shared_ptr<adapter::ConnectionRouterEx> router_;
  const adapter::LoggerPtr logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::unique_ptr<common::udpnat2::Service> udp_nat_;
};

}  // namespace velkor::protocol::direct
