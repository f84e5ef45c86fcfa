// The "vrn" inbound: the relay end of the tunnel on one listen address. TCP
// connections are authenticated and become plain relayed streams, carriers
// of relay packets or edge forwards; UDP datagrams of at least 73 bytes that
// begin with "VRN" pass the relay packet intake, "EDG" datagrams are edge
// forwards. Plainly relayed datagrams and edge datagrams become flows of one
// unshared NAT table; a relayed flow's replies fan out to the connection's
// sources as downlink packets.
//
// The relay path runs on the listener's one UDP read task: nothing there
// waits (the NAT table queues on its flows, the listener queues its writes).
// Carrier frames are read on a task per carrier. Pipe segments go to the
// hub, which routes each new pipe session on a task of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/registry.h"
#include "common/listener/listener.h"
#include "common/udpnat2/service.h"
#include "option/inbound.h"
#include "protocol/vrn/server/hub.h"
#include "protocol/vrn/server/intake.h"
#include "protocol/vrn/server/metered_conn.h"
#include "protocol/vrn/server/stream_intake.h"
#include "protocol/vrn/server/usage.h"
#include "protocol/vrn/server/users.h"

namespace velkor::protocol::vrn::server {

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  // Never fails.
  static std::shared_ptr<Inbound> New(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                      adapter::LoggerPtr logger, std::string tag, option::VrnInboundOptions options,
                                      runtime::Clock& clock = runtime::SystemClock());
  ~Inbound() override;

  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The management interface of a host process.
  void UpdateUsers(const std::vector<option::VelkorSession>& users);
  void CreateUser(const option::VelkorSession& user);
  void DeleteUser(const UUID& user);
  std::shared_ptr<const userSession> GetUser(const UUID& user) const;
  std::vector<UsageDelta> FlushUsage();

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                       adapter::InboundContext metadata, adapter::CloseHandler on_close);
  void NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source);
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination, adapter::CloseHandler on_close);

  std::shared_ptr<common::listener::Listener> Listener() const { return listener_; }
  relayIntake& intake() { return *intake_; }
  vrnHub& hub() { return *hub_; }

 private:
  class Handlers;
  class packetWriter;
  Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger,
          std::string tag);

  void log(const runtime::Context& ctx, std::string_view level, const std::string& line);
  void startCarrier(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, streamIntake in);
  void edgeStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext metadata,
                  adapter::CloseHandler on_close);
  void edgeDatagram(std::span<const uint8_t> bytes, const Socksaddr& source);
  std::shared_ptr<network::PacketWriter> downlinkWriter();

  const runtime::Context ctx_;
  const std::shared_ptr<adapter::ConnectionRouterEx> router_;
  const adapter::LoggerPtr logger_;
  usageMeter usage_;
  userTable users_{usage_};
  std::unique_ptr<relayIntake> intake_;
  std::shared_ptr<vrnHub> hub_;
  std::shared_ptr<common::listener::Listener> listener_;
  std::unique_ptr<common::udpnat2::Service> udp_nat_;
};

// option::VelkorSession as a user entry.
userConfig userConfigOf(const option::VelkorSession& s);

}  // namespace velkor::protocol::vrn::server
