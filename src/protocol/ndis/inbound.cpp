/*
 * Builds the packet-capture inbound and stands between its stack and the router. NewInbound
 * gathers services from the context into a StackConfig and creates the stack; Start fills in what
 * was not ready at construction, installs the handler and starts the stack. From then on the
 * stack's calls arrive through WeakHandler: PrepareConnection asks the router for a verdict, while
 * the two connection methods build metadata, register with the inbound's own tracker and pass the
 * connection to the router. Close detaches traffic reporting before it closes the stack.
 */
#include "protocol/ndis/inbound.h"

#include <unistd.h>

#include <chrono>

#include "apptraffic/meter.h"
#include "appnat/table.h"
#include "common/exceptions/exceptions.h"
#include "common/taskmonitor/monitor.h"
#include "data/coordinator.pb.h"
#include "adapter/coordinator.h"
#include "adapter/fakeip_ranges.h"
#include "log/id.h"
#include "service/registry.h"

namespace velkor::protocol::ndis {

namespace ex = common::exceptions;
namespace network = common::network;
using tun::Socksaddr;

namespace {

constexpr runtime::Duration kStepTimeLimit = std::chrono::seconds(10);

}  // namespace

// Matches IPv4 ICMP (protocol 1) in both directions between any addresses: a zero address under a
// zero mask leaves no bit to compare.
fa::driver::Filter ICMPPassFilter() {
  fa::driver::Filter f;
  fa::driver::IPNet any{{0, 0, 0, 0}, {0, 0, 0, 0}};
  f.SourceAddress = any;
  f.DestinationAddress = any;
  f.Protocol = 1;
  f.Direction = fa::driver::DirectionBoth;
  f.Action = fa::driver::kActionPass;
  return f;
}

// Handed to the stack in place of the inbound itself. The inbound owns the stack, so a strong
// pointer back would form a cycle and neither would be freed. Each call locks the pointer, which
// keeps the inbound alive until that call returns.
class Inbound::WeakHandler final : public tun::Handler {
 public:
  explicit WeakHandler(std::weak_ptr<Inbound> in) : in_(std::move(in)) {}
  Error PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) override {
    auto in = in_.lock();
    return in ? in->PrepareConnection(network, source, destination) : ex::ErrNetClosed();
  }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler on_close) override {
    // The arguments are moved only when the lock succeeds, so below this line conn and on_close
    // are still intact: the connection is closed and its owner told with the net-closed error.
    if (auto in = in_.lock()) return in->NewConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    (void)conn->Close();
    if (on_close) on_close(ex::ErrNetClosed());
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             network::CloseHandler on_close) override {
    if (auto in = in_.lock())
      return in->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    (void)conn->Close();
    if (on_close) on_close(ex::ErrNetClosed());
  }

 private:
  std::weak_ptr<Inbound> in_;
};

Result<std::shared_ptr<Inbound>> Inbound::NewInbound(const runtime::Context& ctx,
                                                     std::shared_ptr<adapter::Router> router,
                                                     adapter::LoggerPtr logger, std::string tag,
                                                     option::NDISInboundOptions options) {
  auto trackerOut = service::FromContext<common::conntrack::Tracker>(ctx);
  auto packetFilter = service::FromContext<adapter::PacketFilter>(ctx);
  // The packet filter is the one service required from the context; without it creation fails
  // before anything is built or any rule is added.
  if (!packetFilter) return ex::New("ndis inbound: packet capture is not switched on");

  // One ICMP pass rule for all inbounds: each new one used to add another.
  if (auto table = packetFilter->StaticFilters()) {
    fa::driver::Filter icmp = ICMPPassFilter();
    if (!table->Contains(icmp)) (void)table->AddFilterBack(icmp);
  }

  std::shared_ptr<Inbound> in(new Inbound(std::move(tag)));
  in->ctx_ = ctx;
  in->router_ = router;
  in->packetFilter_ = packetFilter;
  in->logger_ = logger;
  // Captured connections are counted in a tracker of this inbound's own; the one from the context
  // goes to the stack as trackerOut.
  in->tracker_ = common::conntrack::DefaultTracker::New({});
  if (router) in->geoReader_ = router->GeoIPReader();

  StackConfig cfg;
  cfg.ctx = ctx;
  cfg.logger = logger;
  cfg.trackerIn = in->tracker_;
  cfg.trackerOut = trackerOut;
  cfg.packetFilter = packetFilter;
  cfg.processSearcher = router ? router->GetProcessSearcher() : nullptr;
  cfg.processID = static_cast<uint32_t>(::getpid());
  cfg.autoRoute = options.AutoRoute;
  // A zero or negative timeout means unset and becomes 10 seconds; a positive value is taken as
  // given.
  cfg.udpTimeout = options.UDPTimeout.ns > 0 ? runtime::Duration(options.UDPTimeout.ns)
                                             : runtime::Duration(std::chrono::seconds(10));
  cfg.appTraffic = service::FromContext<apptraffic::Meter>(ctx);
  cfg.appNat = service::FromContext<appnat::Table>(ctx);
  if (auto manager = service::FromContext<adapter::DNSTransportManager>(ctx)) {
    // The lambda shares ownership of the ranges, so they live as long as the stack keeps the
    // callback. With no DNS transport manager, fakeIP stays empty.
    auto ranges = std::make_shared<adapter::FakeIPRanges>(manager, runtime::ClockFrom(ctx));
    cfg.fakeIP = [ranges](const common::netip::Addr& a) { return ranges->Contains(a); };
  }
  in->stack_ = Stack::New(std::move(cfg));
  return in;
}

Inbound::~Inbound() = default;

// Acts in one start stage and reports success for the others. Reporting, settings, the searcher
// and the handler are all in place before the stack starts, so the first captured connection
// already finds them.
Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  if (auto coordinator = service::FromContext<adapter::Coordinator>(ctx_)) {
    // The callback holds the coordinator weakly, so the stack does not prolong its life; reports
    // made after it is gone are dropped.
    std::weak_ptr<adapter::Coordinator> weak = coordinator;
    stack_->SetTrafficReport([weak](adapter::NetworkTraffic t) {
      if (auto c = weak.lock()) c->Stats().ReportNetworkTraffic(std::move(t));
    });
    auto settings = coordinator->ClientSettings().GetClientSettings();
    // Applied only when the field is present in the settings; an absent one leaves the packet
    // filter's current choice alone instead of forcing false.
    if (settings && settings->has_proxy_dns_requests())
      packetFilter_->SetProxyDNSRequests(settings->proxy_dns_requests());
  }
  // The engine builds inbounds before the router starts, and the router
  // makes its searcher and country reader only at its start (which comes
  // before the inbounds'): without this no owner would ever be found.
  if (router_) {
    if (!stack_->HasProcessSearcher()) stack_->SetProcessSearcher(router_->GetProcessSearcher());
    if (!geoReader_) geoReader_ = router_->GeoIPReader();
  }
  common::taskmonitor::Monitor monitor(logger_, kStepTimeLimit);
  monitor.Start("starting NDIS stack");
  // weak_from_this works only once a shared_ptr owns the object, so the handler is made here and
  // not in the constructor.
  stack_->SetHandler(std::make_shared<WeakHandler>(weak_from_this()));
  Error err = stack_->Start();
  monitor.Finish();
  if (err) return ex::Cause(err, "starting NDIS stack");
  return {};
}

Error Inbound::Close() {
  if (!stack_) return {};
  // Cleared first, so that closing the stack does not report through the old callback.
  stack_->SetTrafficReport(nullptr);
  return stack_->Close();
}

// Gives null when there is no reader, when the destination is a domain name and not an IP, or when
// the lookup fails; callers store that null as an unknown country.
std::shared_ptr<const geoip::Geo> Inbound::Country(const Socksaddr& destination) const {
  if (!geoReader_ || !destination.IsIP()) return nullptr;
  auto geo = geoReader_->Lookup(destination.Addr);
  return geo.Ok() ? geo.Value() : nullptr;
}

// Asks for the router's verdict from the metadata alone: no connection is passed, tracked or
// logged at this point.
Error Inbound::PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) {
  adapter::InboundContext md;
  md.Inbound = Tag();
  md.Network = std::string(network);
  md.Source = source;
  md.Destination = destination;
  md.GeoIPCode = Country(destination);
  return router_->PreMatch(std::move(md));
}

namespace {

// The tracker's callback first, then the caller's, with the same error.
network::CloseHandler Both(common::conntrack::CloseCallback tracked, network::CloseHandler given) {
  // With no handler from the caller, the tracker's callback is used alone, since calling an empty
  // function would throw.
  if (!given) return tracked;
  return [tracked = std::move(tracked), given = std::move(given)](const Error& err) {
    tracked(err);
    given(err);
  };
}

}  // namespace

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                              const Socksaddr& source, const Socksaddr& destination, network::CloseHandler on_close) {
  // The new ID goes into the context used both for the log lines here and for routing, so one
  // connection's lines can be matched up.
  runtime::Context c = log::ContextWithNewID(ctx);
  adapter::InboundContext md;
  md.Inbound = Tag();
  md.InboundType = Type();
  md.Source = source;
  md.Destination = destination;
  md.GeoIPCode = Country(destination);
  if (logger_) {
    logger_->InfoContext(c, "inbound connection from ", source.String());
    logger_->InfoContext(c, "inbound connection to ", destination.String());
  }
  // The tracker gets its own reference to conn, because the original is moved to the router below.
  auto tracked = tracker_->NewConnEx(conn);
  if (!tracked.Ok()) {
    if (logger_) logger_->ErrorContext(c, ex::Cause(tracked.Err(), "track inbound connection").Text());
    return;
  }
  // The callback is later called without a check, so an empty one stops here and not at some
  // connection's close.
  if (!tracked.Value()) ex::Panic("nil onClose");
  router_->RouteConnectionEx(c, std::move(conn), std::move(md), Both(tracked.Value(), std::move(on_close)));
}

// The packet counterpart of NewConnectionEx: same metadata and close-handler chain, but tracked
// and routed through the packet variants.
void Inbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                                    const Socksaddr& source, const Socksaddr& destination,
                                    network::CloseHandler on_close) {
  runtime::Context c = log::ContextWithNewID(ctx);
  adapter::InboundContext md;
  md.Inbound = Tag();
  md.InboundType = Type();
  md.Source = source;
  md.Destination = destination;
  md.GeoIPCode = Country(destination);
  if (logger_) {
    logger_->InfoContext(c, "inbound packet connection from ", source.String());
    logger_->InfoContext(c, "inbound packet connection to ", destination.String());
  }
  auto tracked = tracker_->NewPacketConnEx(conn);
  if (!tracked.Ok()) {
    if (logger_) logger_->ErrorContext(c, ex::Cause(tracked.Err(), "track inbound packet connection").Text());
    return;
  }
  if (!tracked.Value()) ex::Panic("nil onClose");
  router_->RoutePacketConnectionEx(c, std::move(conn), std::move(md), Both(tracked.Value(), std::move(on_close)));
}

}  // namespace velkor::protocol::ndis
