/*
 * Turns the TUN options into a running device with a userspace stack and hands each connection the
 * stack accepts to the router. New checks and translates the options, the start stage opens the
 * device and builds the stack around it, and the post-start stage sets both running and spawns the
 * traffic report. A new flow gets its metadata, passes through Admit, which asks the feed for its
 * interface, and only then goes to the router. The feed is shared by the stack, the report task
 * and the inbound, while RouteWatch and the stack's handler hold only weak references. Close
 * cancels the report before it joins it.
 */
#include "protocol/tun/inbound.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "adapter/coordinator.h"
#include "adapter/fakeip_ranges.h"
#include "appnat/table.h"
#include "apptraffic/meter.h"
#include "common/exceptions/exceptions.h"
#include "common/taskmonitor/monitor.h"
#include "geoip/reader.h"
#include "log/id.h"
#include "runtime/timer.h"
#include "tun/monitor/monitor.h"
#include "service/registry.h"
#include "tun/native_tun.h"

namespace velkor::protocol::tun {

namespace exceptions = common::exceptions;
namespace netip = common::netip;
namespace network = common::network;
using vtun::Socksaddr;

namespace {

constexpr runtime::Duration kStepTimeLimit = std::chrono::seconds(10);

// An unsigned 32-bit number whose prefix names its base.
Result<uint32_t> ParseUint32(std::string_view text) {
  auto syntax = [&] { return exceptions::New("strconv.ParseUint: parsing \"", text, "\": invalid syntax"); };
  std::string_view digits = text;
  int base = 10;
  // The size test leaves a lone "0" as decimal. "0x1F" gives 31 and "010" gives 8, while "08" is a
  // syntax error, since 8 is no octal digit.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16, digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  // Catches empty text as well as a bare prefix such as "0x".
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return syntax();
    }
    // Letters were given 10 to 15 whatever the base, so this check is what refuses "1a" in
    // decimal.
    if (d >= base) return syntax();
    // After an overflow the loop goes on only to check the remaining characters: "4294967296z" is
    // reported as bad syntax and not as out of range. Stopping the sum here also keeps v far from
    // the 64-bit limit.
    if (!range) {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > std::numeric_limits<uint32_t>::max()) range = true;
    }
  }
  if (range) return exceptions::New("strconv.ParseUint: parsing \"", text, "\": value out of range");
  return static_cast<uint32_t>(v);
}

Error AppendUIDs(std::vector<vtun::options::UIDRange>& out, const option::Listable<uint32_t>& ids,
                 const option::Listable<std::string>& ranges, std::string_view what) {
  // A single id becomes a range of one: 1000 is stored as {1000, 1000}.
  for (uint32_t id : ids.Values()) out.push_back({id, id});
  for (const auto& text : ranges.Values()) {
    auto r = ParseUIDRange(text);
    if (!r.Ok()) return exceptions::Cause(r.Err(), "parse ", what);
    out.push_back(r.Value());
  }
  return {};
}

// Valid prefixes of the list, IPv4 ones into v4 and every other one into v6.
void SplitByFamily(const option::Listable<json::badoption::Prefix>& list, std::vector<netip::Prefix>& v4,
                   std::vector<netip::Prefix>& v6) {
  for (const auto& p : list.Values()) {
    // An invalid prefix is dropped without an error.
    if (!p.prefix.IsValid()) continue;
    (p.prefix.GetAddr().Is4() ? v4 : v6).push_back(p.prefix);
  }
}

}  // namespace

// Reads "start:end", such as "1000:2000", with each end in any base ParseUint32 knows. The text is
// split at the first colon, so "1:2:3" fails when "2:3" is parsed as a number. Empty text has no
// colon and returns at the first check, before size() - 1 could wrap around.
Result<vtun::options::UIDRange> ParseUIDRange(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return exceptions::New("missing ':' in range: ", text);
  if (colon == 0) return exceptions::New("missing range start: ", text);
  if (colon == text.size() - 1) return exceptions::New("missing range end: ", text);
  auto start = ParseUint32(text.substr(0, colon));
  if (!start.Ok()) return exceptions::Cause(start.Err(), "parse range start");
  auto end = ParseUint32(text.substr(colon + 1));
  if (!end.Ok()) return exceptions::Cause(end.Err(), "parse range end");
  return vtun::options::UIDRange{start.Value(), end.Value()};
}

// The stack holds the inbound only weakly: the inbound owns the stack.
class Inbound::WeakHandler final : public vtun::Handler {
 public:
  explicit WeakHandler(std::weak_ptr<Inbound> in) : in_(std::move(in)) {}
  Error PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) override {
    // The locked pointer keeps the inbound alive until the call returns, even if its last other
    // owner lets go meanwhile.
    auto in = in_.lock();
    return in ? in->PrepareConnection(network, source, destination) : exceptions::ErrNetClosed();
  }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler on_close) override {
    // Once the inbound is gone nobody else will end this connection, so it is closed here and
    // on_close, if there is one, is told that the network is closed.
    if (auto in = in_.lock()) return in->NewConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    (void)conn->Close();
    if (on_close) on_close(exceptions::ErrNetClosed());
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             network::CloseHandler on_close) override {
    if (auto in = in_.lock())
      return in->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    (void)conn->Close();
    if (on_close) on_close(exceptions::ErrNetClosed());
  }

 private:
  const std::weak_ptr<Inbound> in_;
};

// The lower limits apply only to the families the device has an address of. The IPv6 one is tested
// first, so when both are broken the error names IPv6's minimum. With no address at all, only the
// upper limit counts.
Error CheckMTU(uint32_t mtu, bool ipv4, bool ipv6) {
  // Else the device's set-up fails with the system's word for it, which
  // names no field ("set ipv4 options: the parameter is incorrect").
  const std::string given = std::to_string(mtu);
  if (mtu > kMaxMTU) return exceptions::New("mtu: ", given, " is above ", std::to_string(kMaxMTU), ", the most a TUN device takes");
  if (ipv6 && mtu < kMinIPv6MTU) {
    return exceptions::New("mtu: ", given, " is below ", std::to_string(kMinIPv6MTU), ", the least IPv6 needs");
  }
  if (ipv4 && mtu < kMinIPv4MTU) {
    return exceptions::New("mtu: ", given, " is below ", std::to_string(kMinIPv4MTU), ", the least IPv4 needs");
  }
  return {};
}

Inbound::Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, adapter::LoggerPtr logger,
                 std::string tag)
    : adapter::inbound::Adapter("tun", std::move(tag)), ctx_(ctx), router_(std::move(router)), logger_(std::move(logger)) {}

// Joining the report task through Close matters here: destroying the inbound must not leave the
// task running.
Inbound::~Inbound() { (void)Close(); }

// Nothing is opened here: the result holds checked options, and the device is made in
// StartInterface. Malformed options are reported before the network manager is looked up.
Result<std::shared_ptr<Inbound>> Inbound::New(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::TunInboundOptions options) {
  vtun::options::Options o;
  SplitByFamily(options.Address, o.Inet4Address, o.Inet6Address);
  SplitByFamily(options.RouteAddress, o.Inet4RouteAddress, o.Inet6RouteAddress);
  SplitByFamily(options.RouteExcludeAddress, o.Inet4RouteExcludeAddress, o.Inet6RouteExcludeAddress);
  // The default is filled in before CheckMTU, so it goes through the same limits as a configured
  // value.
  o.MTU = options.MTU ? options.MTU : 65535;
  if (Error err = CheckMTU(o.MTU, !o.Inet4Address.empty(), !o.Inet6Address.empty())) return err;
  if (Error err = AppendUIDs(o.IncludeUID, options.IncludeUID, options.IncludeUIDRange, "include_uid_range")) return err;
  if (Error err = AppendUIDs(o.ExcludeUID, options.ExcludeUID, options.ExcludeUIDRange, "exclude_uid_range")) return err;

  auto network_manager = service::FromContext<adapter::NetworkManager>(ctx);
  if (!network_manager) return exceptions::New("missing network manager");

  std::shared_ptr<Inbound> in(new Inbound(ctx, std::move(router), std::move(logger), std::move(tag)));
  in->network_manager_ = network_manager;
  if (in->router_) in->geo_reader_ = in->router_->GeoIPReader();
  o.Name = options.InterfaceName;
  o.AutoRoute = options.AutoRoute;
  o.StrictRoute = options.StrictRoute;
  // For this and the three settings below, 0 means not set, so a configured 0 yields the default.
  o.IPRoute2TableIndex = options.IPRoute2TableIndex ? options.IPRoute2TableIndex : 2022;
  o.IPRoute2RuleIndex = options.IPRoute2RuleIndex ? options.IPRoute2RuleIndex : 9000;
  o.AutoRedirectInputMark = options.AutoRedirectInputMark.value ? options.AutoRedirectInputMark.value : 0x2023;
  o.AutoRedirectOutputMark = options.AutoRedirectOutputMark.value ? options.AutoRedirectOutputMark.value : 0x2024;
  o.IncludeInterface = options.IncludeInterface.Values();
  o.ExcludeInterface = options.ExcludeInterface.Values();
  o.IncludeAndroidUser = options.IncludeAndroidUser.Values();
  o.IncludePackage = options.IncludePackage.Values();
  o.ExcludePackage = options.ExcludePackage.Values();
  o.GSO = false;
  o.InterfaceMonitor = network_manager->InterfaceMonitor();
  in->tun_options_ = std::move(o);
  // A zero or negative timeout gives ten seconds.
  in->udp_timeout_ = options.UDPTimeout.ns > 0 ? runtime::Duration(options.UDPTimeout.ns)
                                               : runtime::Duration(std::chrono::seconds(10));
  in->stack_name_ = options.Stack;
  // This option ends in an error either way; the order only decides which one, so a user who also
  // lacks auto_route hears about that first.
  if (options.AutoRedirect) {
    if (!options.AutoRoute) return exceptions::New("`auto_route` is required by `auto_redirect`");
    // Automatic redirection is not offered on this platform.
    return exceptions::Cause(exceptions::Errno(EINVAL), "initialize auto-redirect");
  }
  return in;
}

// The device is opened in one stage and set running in a later one; the other stages do nothing
// here.
Error Inbound::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStart) return StartInterface();
  if (stage == adapter::StartStatePostStart) return PostStart();
  return {};
}

Error Inbound::StartInterface() {
  // The router opens its country tables at its own start, which comes
  // before the inbounds' start but after an inbound of the file was built.
  if (router_ && !geo_reader_) geo_reader_ = router_->GeoIPReader();
  // The device panics on a start without a monitor: refuse before opening
  // it. A network manager may make its monitor only when it starts.
  if (!tun_options_.InterfaceMonitor) tun_options_.InterfaceMonitor = network_manager_->InterfaceMonitor();
  if (!tun_options_.InterfaceMonitor) {
    return exceptions::Cause(exceptions::New("no default interface monitor"), "configure tun interface");
  }
  // The name has to be final before NewFeed copies it: the feed compares it with interface names
  // to leave the device out of links and reports.
  if (tun_options_.Name.empty()) tun_options_.Name = vtun::options::CalculateInterfaceName("tun");
  // The engine builds inbounds before the router starts, and the router
  // makes its owner searcher and country reader only at its start, which
  // comes before this one: what it had none of at New is asked again.
  if (router_) {
    if (!geo_reader_) geo_reader_ = router_->GeoIPReader();
    if (!searcher_) searcher_ = router_->GetProcessSearcher();
  }
  // The feed comes before the stack because the stack takes it as its tap. It is null when there
  // is neither a meter nor a route table; Admit, PostStart and Close allow for that.
  feed_ = NewFeed();
  if (feed_ && router_) {
    route_watch_ = RouteWatch::For(ctx_, *router_);
    route_watch_->Attach(feed_);
  }
  common::taskmonitor::Monitor monitor(logger_, kStepTimeLimit);
  monitor.Start("open interface");
  auto made = vtun::NativeTun::New(tun_options_);
  monitor.Finish();
  if (!made.Ok()) return exceptions::Cause(made.Err(), "configure tun interface");
  tun_if_ = made.Value();
  if (logger_) logger_->Trace("creating stack");
  vtun::StackSettings settings;
  settings.Context = ctx_;
  settings.Device = tun_if_;
  settings.DeviceOptions = tun_options_;
  settings.UDPTimeout = udp_timeout_;
  // weak_from_this gives a usable reference only when a shared_ptr owns the inbound, as New
  // arranges; otherwise the handler would turn every connection away.
  settings.Handler = std::make_shared<WeakHandler>(weak_from_this());
  settings.Logger = logger_;
  settings.InterfaceFinder = network_manager_->InterfaceFinder();
  settings.Tap = feed_;
  auto stack = vtun::NewStack(stack_name_, std::move(settings));
  if (!stack.Ok()) return stack.Err();
  tun_stack_ = stack.Value();
  if (logger_) logger_->Info("started at ", tun_options_.Name);
  return {};
}

Error Inbound::PostStart() {
  // StartInterface may have failed or never run; both the stack and the device are needed below.
  if (!tun_stack_ || !tun_if_) return exceptions::New("tun inbound not started");
  common::taskmonitor::Monitor monitor(logger_, kStepTimeLimit);
  monitor.Start("starting tun stack");
  Error err = tun_stack_->Start();
  monitor.Finish();
  if (err) return exceptions::Cause(err, "starting tun stack");
  monitor.Start("starting tun interface");
  err = tun_if_->Start();
  monitor.Finish();
  if (err) return exceptions::Cause(err, "starting TUN interface");
  // Reached only when the stack and the interface both started, so a failed start leaves no report
  // task behind.
  if (feed_) {
    // A child context lets Close end the report alone, without cancelling the context the inbound
    // was given.
    auto [ctx, cancel] = runtime::WithCancel(ctx_);
    stop_report_ = cancel;
    // The task holds the feed, not the inbound: the inbound's end joins it.
    report_ = runtime::Task::Spawn([feed = feed_, ctx] { Report(ctx, *feed); }, {.name = "tun-traffic"});
  }
  return {};
}

std::shared_ptr<CaptureFeed> Inbound::NewFeed() {
  CaptureFeed::Config cfg;
  cfg.meter = service::FromContext<apptraffic::Meter>(ctx_);
  cfg.routes = service::FromContext<appnat::Table>(ctx_);
  // With nothing to meter and no routes to apply, flows skip the owner lookup and packets have no
  // tap.
  if (!cfg.meter && !cfg.routes) return nullptr;
  if (auto manager = service::FromContext<adapter::DNSTransportManager>(ctx_)) {
    // The ranges object is owned by the callback and so lives as long as the feed's configuration.
    auto ranges = std::make_shared<adapter::FakeIPRanges>(manager, runtime::ClockFrom(ctx_));
    cfg.fakeIP = [ranges](const netip::Addr& a) { return ranges->Contains(a); };
  }
  cfg.finder = network_manager_->InterfaceFinder();
  // Held weakly so that the feed, which the stack and the report task also share, does not keep
  // the network manager alive.
  std::weak_ptr<adapter::NetworkManager> manager = network_manager_;
  // Each step can come up empty: a manager already gone, no monitor, or no default interface. The
  // result is then an empty name, for which the feed keeps an entry without a link.
  cfg.defaultInterface = [manager]() -> std::string {
    auto m = manager.lock();
    auto monitor = m ? m->InterfaceMonitor() : nullptr;
    auto iface = monitor ? monitor->DefaultInterface() : nullptr;
    return iface ? iface->Name : std::string();
  };
  cfg.device = tun_options_.Name;
  return std::make_shared<CaptureFeed>(std::move(cfg));
}

// Runs on its own task until ctx is cancelled. It takes one sample a second even when no
// coordinator is registered, because Sample also moves the engine's own download into the meter.
void Inbound::Report(const runtime::Context& ctx, CaptureFeed& feed) {
  runtime::Clock& clock = runtime::ClockFrom(ctx);
  auto ticker = runtime::Ticker::New(clock, std::chrono::seconds(1));
  (void)feed.Sample(clock.Now());  // the counters' starting point
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    // Index 0 is the done case, the first in the list; any other result is a tick.
    if (runtime::Select({&done, &ticked}) == 0) break;
    adapter::NetworkTraffic traffic = feed.Sample(tick ? *tick : clock.Now());
    // Looked up at every tick, so a coordinator registered after the task began is still found.
    if (auto coordinator = service::FromContext<adapter::Coordinator>(ctx)) {
      coordinator->Traffic().ReportNetworkTraffic(std::move(traffic));
    }
  }
  ticker->Stop();
}

// The cancel has to precede the join, or the join would wait for a loop that nobody ends. The feed
// is detached before the stack closes, so router choices arriving during the shutdown no longer
// reach it. Stack and device are both closed even if the first fails; when both fail, the device's
// error is returned.
Error Inbound::Close() {
  if (stop_report_) {
    stop_report_();
    stop_report_ = nullptr;
  }
  report_.Join();
  if (route_watch_) route_watch_->Detach(feed_.get());
  Error last;
  if (tun_stack_) {
    if (Error err = tun_stack_->Close()) last = err;
  }
  if (tun_if_) {
    if (Error err = tun_if_->Close()) last = err;
  }
  return last;
}

adapter::InboundContext Inbound::Metadata(const Socksaddr& source, const Socksaddr& destination) const {
  adapter::InboundContext md;
  md.Inbound = Tag();
  // This is the "tun" given to the base class in the constructor; RouteWatch::Tell ignores flows
  // whose metadata carries another type.
  md.InboundType = Type();
  md.Source = source;
  md.Destination = destination;
  return md;
}

// No reader, a failed lookup or no answer: no country, and the connection
// goes on.
std::shared_ptr<const geoip::Geo> Inbound::Country(const Socksaddr& destination) const {
  // A destination given as a domain name has no address to look up.
  if (!geo_reader_ || !destination.IsIP()) return nullptr;
  auto geo = geo_reader_->Lookup(destination.Addr);
  return geo.Ok() ? geo.Value() : nullptr;
}

// Gives the stack the router's PreMatch answer unchanged. The feed is not told yet: a flow is
// admitted only when it arrives as a connection below.
Error Inbound::PrepareConnection(std::string_view network, const Socksaddr& source, const Socksaddr& destination) {
  adapter::InboundContext md = Metadata(source, destination);
  md.Network = std::string(network);
  return router_->PreMatch(std::move(md));
}

// Fills in what the feed knows before routing: the owner, if a route rule may need it, and the
// interface to bind. Without a feed the metadata stays as it was. A failed owner lookup is no
// error; the path is then empty and the flow keeps the default interface.
void Inbound::Admit(const runtime::Context& ctx, adapter::InboundContext& md, bool tcp) {
  if (!feed_) return;
  std::string_view network = tcp ? "tcp" : "udp";
  // Only a per-application route needs the owner before routing; the router
  // looks it up itself for its rules.
  if (searcher_ && feed_->RoutesActive()) {
    auto found = searcher_->FindProcessInfo(ctx, network, md.Source.AddrPort(), md.Destination.AddrPort());
    if (found.Ok()) {
      // The router takes it as found: it searches no second time.
      if (logger_ && !found->ProcessPath.empty()) logger_->InfoContext(ctx, "found process path: ", found->ProcessPath);
      md.ProcessInfo = std::make_shared<const process::Info>(std::move(*found));
    }
  }
  std::string path = md.ProcessInfo ? md.ProcessInfo->ProcessPath : std::string();
  CaptureFeed::Admission a = feed_->Admit(tcp, md.Source.AddrPort(), md.Destination.AddrPort(), path);
  // Empty for tunnelled flows and for those without a route. RouteWatch reads this field again
  // when the router has chosen, which is how a direct flow is metered on the same interface.
  md.BindInterface = std::move(a.interface);
}

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn,
                              const Socksaddr& source, const Socksaddr& destination, network::CloseHandler on_close) {
  // The fresh id ties together this connection's log lines, the router's included, since the same
  // context is passed on.
  runtime::Context c = log::ContextWithNewID(ctx);
  adapter::InboundContext md = Metadata(source, destination);
  md.GeoIPCode = Country(destination);
  if (logger_) {
    logger_->InfoContext(c, "inbound connection from ", source.String());
    logger_->InfoContext(c, "inbound connection to ", destination.String());
  }
  // This has to come before routing: the router's choice overwrites the admission's guess in the
  // flow table, and in the opposite order the guess would replace the choice.
  Admit(c, md, true);
  router_->RouteConnectionEx(c, std::move(conn), std::move(md), std::move(on_close));
}

void Inbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                                    const Socksaddr& source, const Socksaddr& destination,
                                    network::CloseHandler on_close) {
  runtime::Context c = log::ContextWithNewID(ctx);
  adapter::InboundContext md = Metadata(source, destination);
  md.GeoIPCode = Country(destination);
  if (logger_) {
    logger_->InfoContext(c, "inbound packet connection from ", source.String());
    logger_->InfoContext(c, "inbound packet connection to ", destination.String());
  }
  // The same order as for TCP; false selects the UDP half of the flow table, so a TCP connection
  // from the same port keeps its own decision.
  Admit(c, md, false);
  router_->RoutePacketConnectionEx(c, std::move(conn), std::move(md), std::move(on_close));
}

}  // namespace velkor::protocol::tun
