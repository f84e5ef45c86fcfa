// Multipath: the owner of what the tunnel dials for routed connections, the
// choice of mode per connection, the QoS marking of game legs, and what every
// mode shares: the route refresh registration and the relay log lines.
#include "common/bufio/extended.h"
#include "dialer/detour.h"
#include "common/exceptions/exceptions.h"
#include "common/qos/qos.h"
#include "data/records.h"
#include "option/shared.h"
#include "protocol/vrn/client/client.h"
#include "service/registry.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;

Result<std::shared_ptr<network::Dialer>> systemDialer(const runtime::Context& ctx, const LegDialerOptions& options) {
  dialer::DialerSetup setup;
  setup.Context = ctx;
  setup.Options.BindInterface = options.iface;
  setup.Options.TCPFastOpen = options.tcp_fast_open;
  setup.Options.TCPMultiPath = options.tcp_multipath;
  option::DomainResolveOptions resolver;
  resolver.Server = std::string(kRemoteResolver);
  setup.Options.DomainResolver = resolver;
  return dialer::NewWithOptions(setup);
}

std::shared_ptr<Multipath> Multipath::NewMultipath(const runtime::Context& ctx, adapter::LoggerPtr logger) {
  return std::make_shared<Multipath>(ctx, std::move(logger), service::FromContext<adapter::Coordinator>(ctx));
}

Multipath::Multipath(const runtime::Context& ctx, adapter::LoggerPtr logger,
                     std::shared_ptr<adapter::Coordinator> coordinator)
    : ctx_(ctx),
      logger_(std::move(logger)),
      coordinator_(std::move(coordinator)),
      clock_(runtime::ClockFrom(ctx)),
      plain_(std::make_shared<plainLegReports>(coordinator_, clock_)) {
  // The pipe sessions; tests may replace them.
  pipe_.stream = [this](const runtime::Context& c, std::shared_ptr<InboundContext> md) {
    return pipes_.dialVrnStreamConn(c, std::move(md));
  };
  pipe_.packet = [this](const runtime::Context& c, std::shared_ptr<InboundContext> md) {
    return pipes_.dialVrnPacketConn(c, std::move(md));
  };
}

void Multipath::setPipeDialers(PipeDialers dialers) {
  std::lock_guard lock(dialMu_);
  pipe_ = std::move(dialers);
}

void Multipath::setDialerFactoryForTesting(DialerFactory factory) {
  std::lock_guard lock(dialMu_);
  dialerFactory_ = std::move(factory);
}

Result<std::shared_ptr<network::Dialer>> Multipath::newDialer(const LegDialerOptions& options) const {
  DialerFactory factory;
  {
    std::lock_guard lock(dialMu_);
    factory = dialerFactory_;
  }
  return factory ? factory(ctx_, options) : systemDialer(ctx_, options);
}

namespace {
// The profiles that ride the datagram pipe.
constexpr uint32_t kPipeProfiles = data::PROFILE_GAME_PACKET | data::PROFILE_MULTIPATH | data::PROFILE_PREVENT_DISCONNECT;

bool pipeProfile(const InboundContext& m) { return m.Profile && (m.Profile->flags() & kPipeProfiles) != 0; }
}  // namespace

Result<std::shared_ptr<network::Conn>> Multipath::DialEarlyConn(const runtime::Context& ctx,
                                                                std::shared_ptr<InboundContext> metadata) {
  if (!metadata->RelayRoute) return DialDirectEarlyConn(ctx, std::move(metadata));
  if (pipeProfile(*metadata)) {
    decltype(pipe_.stream) dial;
    {
      std::lock_guard lock(dialMu_);
      dial = pipe_.stream;
    }
    if (!dial) return ex::New("vrn pipe stream mode: not included");
    return dial(ctx, std::move(metadata));
  }
  // The first route of fewer than 3 hops, else the first usable one.
  const data::NodeRoute* chosen = nullptr;
  for (const auto& r : metadata->RelayRoute->routes()) {
    if (r.hops_size() == 0) continue;
    if (r.hops_size() < 3) {
      chosen = &r;
      break;
    }
    if (chosen == nullptr) chosen = &r;
  }
  if (chosen == nullptr) return ex::New("no relay route");
  data::NodeRoute route = *chosen;
  return dialPlainStream(*this, ctx, std::move(metadata), route);
}

Result<std::shared_ptr<network::NetPacketConn>> Multipath::DialPacketConn(const runtime::Context& ctx,
                                                                          std::shared_ptr<InboundContext> metadata) {
  if (!metadata->RelayRoute) return DialDirectPacketConn(ctx, std::move(metadata));
  if (pipeProfile(*metadata)) {
    decltype(pipe_.packet) dial;
    {
      std::lock_guard lock(dialMu_);
      dial = pipe_.packet;
    }
    if (!dial) return ex::New("vrn pipe packet mode: not included");
    return dial(ctx, std::move(metadata));
  }
  return dialPlainPacket(*this, ctx, std::move(metadata));
}

bool Multipath::wantsGamingPriority(const InboundContext* metadata) {
  if (!coordinator_ || metadata == nullptr || !metadata->Profile) return false;
  if ((metadata->Profile->flags() & data::PROFILE_GAME_PACKET) == 0) return false;
  return coordinator_->Planning().GamingPriority();
}

std::shared_ptr<network::Conn> Multipath::markGamingLeg(std::shared_ptr<network::Conn> conn,
                                                        const InboundContext* metadata) {
  if (!wantsGamingPriority(metadata)) return conn;
  common::qos::Marked m = common::qos::MarkSocketDSCP(conn.get(), common::qos::kDSCPExpedited);
  if (m.err && logger_) logger_->Debug("gaming priority: relay leg mark: ", m.err.String());
  if (!m.release) return conn;
  return std::make_shared<common::qos::QosConn>(std::move(conn), std::move(m.release));
}

// The route refresh registration, with the domestic route filter applied to
// refreshes, and the relay log lines every mode writes.

Ref<data::RelayRoute> Multipath::domesticRelayRoute(const InboundContext& metadata, Ref<data::RelayRoute> route) {
  if (!route) return nullptr;
  if (!coordinator_) return route;
  Ref<data::ProfileState> state = metadata.ProfileState;
  if (metadata.Profile) {
    if (auto current = coordinator_->Data().GetProfileState(metadata.Profile->id())) state = current;
  }
  adapter::RefList<data::NodeRoute> routes;
  for (const auto& r : route->routes()) routes.push_back(std::make_shared<data::NodeRoute>(r));
  auto allowed = coordinator_->Optimization().FilterDomesticRoutes(routes, state, metadata.Destination);
  if (allowed.size() == routes.size()) return route;
  auto out = std::make_shared<data::RelayRoute>();
  out->set_tag(route->tag());
  out->set_addr(route->addr());
  for (const auto& r : allowed)
    if (r) *out->add_routes() = *r;
  return out;
}

Unregister Multipath::registerRelayRouteRefresh(const InboundContext& metadata, RelayRouteCallback callback) {
  std::string key = relayRouteKey(coordinator_.get(), metadata);
  if (!coordinator_ || key.empty() || metadata.ConnectionID.IsZero() || !callback) return [] {};
  std::string profile = metadata.Profile ? metadata.Profile->id() : "";
  UUID id = metadata.ConnectionID;
  // The wrapped callback keeps its own copy of what the filter reads.
  auto filter_on = std::make_shared<InboundContext>();
  filter_on->Profile = metadata.Profile;
  filter_on->ProfileState = metadata.ProfileState;
  filter_on->Destination = metadata.Destination;
  std::weak_ptr<Multipath> self = weak_from_this();
  coordinator_->Selection().RegisterRelayRouteSession(key, profile, id, [self, filter_on, callback](Ref<data::RelayRoute> r) {
    auto m = self.lock();
    callback(m ? m->domesticRelayRoute(*filter_on, std::move(r)) : std::move(r));
  });
  auto coordinator = coordinator_;
  return [coordinator, key, profile, id] { coordinator->Selection().UnregisterRelayRouteSession(key, profile, id); };
}

void Multipath::logOutboundRelay(const runtime::Context& ctx, const InboundContext* metadata,
                                 const Socksaddr& destination) {
  if (!logger_) return;
  logger_->InfoContext(ctx, "outbound ", relaySelectionLabel(metadata), " dest=", destination.String());
}

void Multipath::logRelayMode(const runtime::Context& ctx, const InboundContext* metadata, std::string_view mode,
                             int tcp_paths, int udp_paths, int mtu) {
  if (!logger_) return;
  std::string line = "relay mode=" + std::string(mode) + " " + relaySelectionLabel(metadata) +
                     " destination=" + (metadata ? metadata->Destination.String() : "") +
                     " connUUID=" + (metadata ? metadata->ConnectionID.String() : UUID{}.String()) +
                     " tcp_paths=" + std::to_string(tcp_paths) + " udp_paths=" + std::to_string(udp_paths);
  if (mtu > 0) line += " vrn_mtu=" + std::to_string(mtu);
  logger_->InfoContext(ctx, line);
}

void Multipath::logRelayHopsUpdated(const runtime::Context& ctx, const InboundContext* metadata,
                                    std::string_view mode, int paths) {
  if (!logger_ || paths == 0) return;
  logger_->InfoContext(ctx, "relay hops updated mode=", std::string(mode), " ", relaySelectionLabel(metadata),
                       " destination=", metadata ? metadata->Destination.String() : "",
                       " connUUID=", metadata ? metadata->ConnectionID.String() : UUID{}.String(),
                       " paths=", std::to_string(paths));
}

}  // namespace velkor::protocol::vrn::client
