// New: every component is made and registered in a fixed order, since a
// component that looks others up when it is built must come after them.
#include "engine/engine.h"

#include <unistd.h>

#include "adapter/endpoint/manager.h"
#include "adapter/inbound.h"
#include "adapter/inbound/manager.h"
#include "adapter/outbound/manager.h"
#include "adapter/service/manager.h"
#include "common/exceptions/exceptions.h"
#include "common/object.h"
#include "common/upstream.h"
#include "engine/debug.h"
#include "engine/internal.h"
#include "log/log.h"
#include "service/filemanager/filemanager.h"
#include "service/pause/pause.h"
#include "service/registry.h"

namespace velkor::engine {

namespace ex = common::exceptions;

namespace {

// Untagged entries are named by their position, counted from 0 within their own list: the third
// endpoint without a tag becomes "2".
template <class T>
std::string TagOf(const T& entry, size_t i) {
  return entry.Tag.empty() ? std::to_string(i) : entry.Tag;
}

Error NotIncluded(std::string_view name) {
  return ex::New(name, " is not included in this build");
}

}  // namespace

// The filter is asked for a closing contract in a fixed order and closed through the first one it
// offers, so one that offers several is closed once. A null filter, or one with none of them,
// counts as closed without error.
Error ClosePacketFilter(adapter::PacketFilter* filter) {
  if (filter == nullptr) return {};
  if (auto* lc = common::Cast<adapter::Lifecycle>(filter)) return lc->Close();
  if (auto* s = common::Cast<adapter::SimpleLifecycle>(filter)) return s->Close();
  if (auto* c = common::Cast<common::Closer>(filter)) return c->Close();
  return {};
}

// Destruction releases references but does not call Close; the owner has to call Close before
// letting go of the engine.
Velkor::~Velkor() = default;

// Defined here and not in the header, which only forward-declares the manager class: the
// conversion to the base pointer needs the full type.
std::shared_ptr<adapter::OutboundManager> Velkor::Outbound() const { return outbound_; }

// Build fills a bare engine step by step, so after a failure the members show how far it got, and
// the cleanup below works from them.
Result<std::shared_ptr<Velkor>> Velkor::New(option::EngineOptions options, Components& components,
                                            const Additions& additions) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Velkor> engine(new Velkor());
  Error err = engine->Build(std::move(options), components, additions);
  if (!err) return engine;
  // Nothing else is undone (the caller cancels the run context), but the
  // driver handle and its watcher are released, and the log factory, which
  // nobody could close otherwise.
  (void)ClosePacketFilter(engine->packet_filter_.get());
  engine->packet_filter_.reset();
  // The factory is null when the build failed before making it, for example on a missing registry
  // or an unknown log level. Errors from both closings are dropped, so the caller sees why the
  // build failed.
  if (engine->log_factory_) (void)engine->log_factory_->Close();
  return err;
}

// Each step may look up what earlier steps registered in ctx, so moving one up can leave it
// without something it needs. An error returns at once with the members half filled; New cleans
// up.
Error Velkor::Build(option::EngineOptions options, Components& c, const Additions& additions) {
  // Checked before the steps that reach outside the engine, such as the debug options and the
  // packet filter.
  if (Error err = CheckOptions(options)) return err;
  // A context without a registry is given an empty one, so it fails at the first lookup below,
  // with "missing endpoint registry in context".
  runtime::Context ctx = service::ContextWithDefaultRegistry(options.RunContext);
  ctx_ = ctx;
  clock_ = &runtime::ClockFrom(ctx);
  // The start lines count from here, not from Start: an engine started 12.5 seconds after New logs
  // "velkor started (12.50s)".
  created_at_ = clock_->Now();

  auto endpoint_registry = service::FromContext<adapter::EndpointRegistry>(ctx);
  if (!endpoint_registry) return ex::New("missing endpoint registry in context");
  auto inbound_registry = service::FromContext<adapter::InboundRegistry>(ctx);
  if (!inbound_registry) return ex::New("missing inbound registry in context");
  auto outbound_registry = service::FromContext<adapter::OutboundRegistry>(ctx);
  if (!outbound_registry) return ex::New("missing outbound registry in context");
  auto service_registry = service::FromContext<adapter::ServiceRegistry>(ctx);
  if (!service_registry) return ex::New("missing service registry in context");
  // Unlike the four above, this one is not checked here: a null pointer goes on to
  // NewTransportManager.
  auto dns_transport_registry = service::FromContext<adapter::DNSTransportRegistry>(ctx);

  // A later build in the same run context finds the pause manager of the first and keeps it.
  ctx = service::pause::WithDefaultManager(ctx);

  option::VelkorOptions switches = options.Switches ? *options.Switches : option::VelkorOptions{};
  option::DebugOptions debug = switches.Debug ? *switches.Debug : option::DebugOptions{};
  // These settings act on the process and are applied even without a debug section, which is how a
  // listener from an earlier build gets closed. They are not taken back when a later step fails.
  ApplyDebugOptions(debug);

  ctx = c.WithTracker(ctx, debug.OOMKiller, debug.MemoryLimit);

  option::LogOptions log_options = options.Log ? *options.Log : option::LogOptions{};
  auto factory = log::New(ctx, log_options, switches.Server || switches.Service, nullptr, created_at_,
                          options.PlatformLogWriter);
  if (!factory.Ok()) return ex::Cause(factory.Err(), "create log factory");
  log_factory_ = std::move(factory).Value();
  logger_ = log_factory_->Logger();

  if (switches.EnableNdis) {
    // Both additions are checked before the filter is opened, so a refusal leaves nothing to
    // release.
    if (!additions.packet_filter || !additions.accounting) return NotIncluded("packet capture");
    auto filter = additions.packet_filter(ctx);
    if (!filter.Ok()) return ex::Cause(filter.Err(), "initialize filterapi (packetfilter)");
    // Stored before any later step can fail, because New closes the filter through this member.
    packet_filter_ = std::move(filter).Value();
    service::MustRegister<adapter::PacketFilter>(ctx, packet_filter_);
  }
  // Does not depend on the capture switch, so packet_filter_ may be null here. It has to follow
  // the block above, since the accounting takes its reference to the filter from that member.
  if (additions.accounting) BuildAccounting(ctx, *additions.accounting);

  option::RouteOptions route = options.Route ? *options.Route : option::RouteOptions{};
  option::DNSOptions dns = options.DNS ? *options.DNS : option::DNSOptions{};

  // Refused before the managers are made; the call to additions.coordinator further down relies on
  // this check.
  if (switches.Service && !additions.coordinator) return NotIncluded("coordinator");

  // The endpoint manager comes first because the inbound and outbound managers take it, and the
  // outbound manager comes before the DNS transports, which take that one.
  auto endpoint = adapter::endpoint::NewManager(log_factory_->NewLogger("endpoint"), endpoint_registry, clock_);
  auto inbound = adapter::inbound::NewManager(log_factory_->NewLogger("in"), inbound_registry, endpoint, clock_);
  auto outbound = adapter::outbound::NewManager(log_factory_->NewLogger("out"), outbound_registry, endpoint,
                                                route.Final, clock_);
  auto dns_transport =
      c.NewTransportManager(log_factory_->NewLogger("dns/transport"), dns_transport_registry, outbound, dns.Final);
  auto service = adapter::service::NewManager(log_factory_->NewLogger("service"), service_registry, clock_);
  endpoint_ = endpoint;
  inbound_ = inbound;
  outbound_ = outbound;
  dns_transport_ = dns_transport;
  service_ = service;
  // Registering replaces what an earlier build left under the same contract in this run context.
  service::MustRegister<adapter::EndpointManager>(ctx, endpoint);
  service::MustRegister<adapter::InboundManager>(ctx, inbound);
  service::MustRegister<adapter::OutboundManager>(ctx, outbound);
  service::MustRegister<adapter::DNSTransportManager>(ctx, dns_transport);
  service::MustRegister<adapter::ServiceManager>(ctx, service);

  // Made without its rules. They are loaded after the DNS servers exist.
  dns_router_ = c.NewDNSRouter(ctx, log_factory_, dns);
  service::MustRegister<adapter::DNSRouter>(ctx, dns_router_);

  auto network = c.NewNetworkManager(ctx, log_factory_->NewLogger("network"), route);
  if (!network.Ok()) return ex::Cause(network.Err(), "initialize network manager");
  network_ = std::move(network).Value();
  service::MustRegister<adapter::NetworkManager>(ctx, network_);

  connection_ = c.NewConnectionManager(log_factory_->NewLogger("connection"));
  service::MustRegister<adapter::ConnectionManager>(ctx, connection_);

  // A run context that has already ended stops the build here, before a router is made.
  if (Error err = ctx.Err()) return err;
  router_ = c.NewRouter(ctx, log_factory_, route, dns);
  service::MustRegister<adapter::Router>(ctx, router_);
  // The rules are loaded once the router and the managers are registered, but before any DNS
  // server, endpoint, inbound or outbound has been created.
  if (Error err = c.InitializeRouter(*router_, route.Rules)) return ex::Cause(err, "initialize router");

  for (size_t i = 0; i < dns.Servers.size(); i++) {
    const auto& server = dns.Servers[i];
    const std::string tag = TagOf(server, i);
    auto logger = log_factory_->NewLogger("dns/" + server.Type + "[" + tag + "]");
    if (Error err = dns_transport_->Create(ctx, logger, tag, server.Type, server.Options)) {
      return ex::Cause(err, "initialize DNS server[", i, "]");
    }
  }
  if (Error err = ctx.Err()) return err;
  if (Error err = c.InitializeDNSRouter(*dns_router_, dns.Rules)) return ex::Cause(err, "initialize dns router");

  // The router, the registry and the internal services share this one object. With the switch off
  // nothing is registered, so a coordinator from an earlier build stays in the registry.
  if (switches.Service) {
    auto coordinator = additions.coordinator(ctx, log_factory_);
    router_->AppendTracker(coordinator);
    service::MustRegister<adapter::Coordinator>(ctx, coordinator);
    internal_services_.push_back(coordinator);
  }

  // The four lists are built one after another, and the first failure ends the build. The index in
  // the error counts from 0, so "endpoint[1]" is the second entry. The run context is checked
  // before each entry, so a stop does not wait for the rest of a list.
  for (size_t i = 0; i < options.Endpoints.size(); i++) {
    if (Error err = ctx.Err()) return err;
    const auto& e = options.Endpoints[i];
    const std::string tag = TagOf(e, i);
    auto logger = log_factory_->NewLogger("endpoint/" + e.Type + "[" + tag + "]");
    if (Error err = endpoint_->Create(ctx, router_, logger, tag, e.Type, e.Options)) {
      return ex::Cause(err, "initialize endpoint[", i, "]");
    }
  }
  for (size_t i = 0; i < options.Inbounds.size(); i++) {
    if (Error err = ctx.Err()) return err;
    const auto& e = options.Inbounds[i];
    const std::string tag = TagOf(e, i);
    auto logger = log_factory_->NewLogger("[" + e.Type + "] " + tag + " [in]");
    if (Error err = inbound_->Create(ctx, router_, logger, tag, e.Type, e.Options)) {
      return ex::Cause(err, "initialize inbound[", i, "]");
    }
  }
  for (size_t i = 0; i < options.Outbounds.size(); i++) {
    if (Error err = ctx.Err()) return err;
    const auto& e = options.Outbounds[i];
    const std::string tag = TagOf(e, i);
    // A new record for each outbound, so that each constructor finds its own tag in its context
    // and none shares the record of another.
    auto metadata = std::make_shared<adapter::InboundContext>();
    metadata->Outbound = tag;
    runtime::Context child = adapter::WithContext(ctx, std::move(metadata));
    auto logger = log_factory_->NewLogger("[" + e.Type + "] " + tag + " [out]");
    if (Error err = outbound_->Create(child, router_, logger, tag, e.Type, e.Options)) {
      return ex::Cause(err, "initialize outbound[", i, "]");
    }
  }
  for (size_t i = 0; i < options.Services.size(); i++) {
    if (Error err = ctx.Err()) return err;
    const auto& e = options.Services[i];
    const std::string tag = TagOf(e, i);
    auto logger = log_factory_->NewLogger("service/" + e.Type + "[" + tag + "]");
    if (Error err = service_->Create(ctx, logger, tag, e.Type, e.Options)) {
      return ex::Cause(err, "initialize service[", i, "]");
    }
  }

  // The fallbacks are made after the configured entries. With no outbounds configured, the direct
  // one is the default. A failure here panics instead of returning an error, as no user option
  // goes into either of them.
  auto direct = c.NewDirectOutbound(ctx, router_, log_factory_->NewLogger("direct-out"), "direct",
                                    option::DirectOutboundOptions{});
  if (!direct.Ok()) Panic(direct.Err().Text());
  outbound_->Initialize(std::move(direct).Value());
  auto local = c.NewLocalTransport(ctx, log_factory_->NewLogger("dns/local"), "local", option::LocalDNSServerOptions{});
  if (!local.Ok()) Panic(local.Err().Text());
  c.InitializeTransportManager(*dns_transport_, std::move(local).Value());

  if (switches.Server) {
    auto server = adapter::NewServer(ctx, log_factory_);
    if (!server.Ok()) return ex::Cause(server.Err(), "create server");
    // The registry gets a copy of the pointer first; the move on the next line empties the result.
    service::MustRegister<adapter::Server>(ctx, *server);
    internal_services_.push_back(std::move(server).Value());
  }
  return {};
}

// Makes the meter and the NAT table, registers them and starts a background task for each. The
// tasks hold their object and the context by value and do not capture the engine, because they may
// outlive it. Needs clock_, log_factory_ and, with capture on, packet_filter_ to be set.
void Velkor::BuildAccounting(const runtime::Context& ctx, Accounting& accounting) {
  std::string usage_path;
  // Without a configuration directory the path stays empty. With "/home/u/.config" it becomes
  // "/home/u/.config/velkor/app-usage.json".
  if (std::string dir = service::filemanager::UserConfigDir(); !dir.empty()) {
    usage_path = dir + "/velkor/app-usage.json";
  }
  // The meter holds the filter weakly: the filter is closed with the
  // engine, while the meter lives on until the run context ends.
  std::weak_ptr<adapter::PacketFilter> weak_filter = packet_filter_;
  auto meter = accounting.NewMeter(ctx, MeterConfig{.ProcessID = static_cast<uint32_t>(::getpid()),
                                                    .Routed =
                                                        [weak_filter](std::string_view path) {
                                                          auto f = weak_filter.lock();
                                                          return f && f->Match(path, common::netip::Addr());
                                                        },
                                                    .UsagePath = usage_path});
  meter->RegisterIn(ctx);
  runtime::Go([meter, ctx] { meter->Run(ctx); }, {.name = "app-meter"});

  auto nat_logger = log_factory_->NewLogger("app-internet");
  // Copied out so that the callback does not capture the engine. It is a plain pointer, so the
  // clock has to live as long as the table uses it.
  runtime::Clock* clock = clock_;
  auto table = accounting.NewNATTable(
      ctx, NATTableConfig{.Log = [nat_logger](std::string message) { nat_logger->Info(message); },
                          .NowUnixNanos =
                              [clock] { return static_cast<int64_t>(clock->Wall().time_since_epoch().count()); }});
  table->RegisterIn(ctx);
  runtime::Go([table, ctx] { table->Run(ctx); }, {.name = "app-nat"});
}

}  // namespace velkor::engine
