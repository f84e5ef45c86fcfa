// Multipath: the owner of what the tunnel dials for routed connections, the
// choice of mode per connection and the QoS marking of game legs.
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
    : ctx_(ctx), logger_(std::move(logger)), coordinator_(std::move(coordinator)), clock_(runtime::ClockFrom(ctx)) {
  // The pipe sessions; tests may replace them.
  pipe_.stream = [this](const runtime::Context& c, std::shared_ptr<InboundContext> md) {
    return dialVrnStreamConn(c, std::move(md));
  };
  pipe_.packet = [this](const runtime::Context& c, std::shared_ptr<InboundContext> md) {
    return dialVrnPacketConn(c, std::move(md));
  };
}

Multipath::~Multipath() {
  std::lock_guard lock(plainMu_);
  if (plainTimer_ != 0) clock_.Cancel(plainTimer_);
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
  return dialPlainStream(ctx, std::move(metadata), route);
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
  return dialPlainPacket(ctx, std::move(metadata));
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

}  // namespace velkor::protocol::vrn::client
