// The SOCKS inbound: a local SOCKS 4, 4a and 5 proxy. Each accepted
// connection runs the server handshake with the configured users; CONNECT
// streams and UDP associations go to the router through the
// UDP-over-stream router, so a CONNECT to a marker name becomes a packet
// connection. Relay sockets of UDP associations are opened through the
// inbound's listener, with its listen options.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/registry.h"
#include "common/auth/auth.h"
#include "listener/listener.h"
#include "common/logger/throttle.h"
#include "common/socks/handshake.h"
#include "common/uot/router.h"
#include "option/inbound.h"

namespace velkor::protocol::socks {

inline constexpr runtime::Duration kDefaultUDPTimeout = std::chrono::seconds(10);

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  static std::shared_ptr<Inbound> New(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                      adapter::LoggerPtr logger, std::string tag, option::SocksInboundOptions options);
  ~Inbound() override;

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  // The listening TCP address; empty while not listening.
  std::string Addr() const;
  runtime::Duration UDPTimeout() const { return udp_timeout_; }

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                       adapter::InboundContext metadata, adapter::CloseHandler on_close);

  // Time limits of the handshake (tests shorten them); the destination
  // filter is set per connection.
  common::socks::HandshakeOptions handshake_options;

 private:
  class RelayListener;
  Inbound(std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger, std::string tag,
          runtime::Duration udp_timeout);
  // The fields every routed stream and association gets; the log prefix of
  // the authenticated user ("[name] ") or empty.
  std::string Stamp(const runtime::Context& ctx, adapter::InboundContext& metadata) const;
  void NewUserConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close);
  void NewUserPacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                               adapter::InboundContext metadata, adapter::CloseHandler on_close);

  const std::shared_ptr<common::uot::Router> router_;
  const adapter::LoggerPtr logger_;
  const runtime::Duration udp_timeout_;
  runtime::Duration idle_timeout_{}, half_close_timeout_{};
  bool allow_loopback_ = false;
  // Lines a client's failed handshake makes: anyone who can connect makes them.
  common::logger::Throttle process_log_{std::chrono::seconds(10), nullptr, 5};
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<common::auth::Authenticator> authenticator_;
};

}  // namespace velkor::protocol::socks
