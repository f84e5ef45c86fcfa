// Fakes of the components the engine builds itself, handed to New as the
// real ones are. Every fake records its stage calls and closes in one
// journal ("router@start", "router.close").
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/dns_router_testing.h"
#include "adapter/adapter_testing.h"
#include "adapter/coordinator_testing.h"
#include "adapter/router.h"
#include "engine/components.h"
#include "runtime/signal.h"
#include "service/registry.h"

namespace velkor::engine::testing {

using adapter::StartStage;
using adapter::testing::Journal;
using adapter::testing::Script;

// The stage calls and close of one fake, with failures by step.
class Staged {
 public:
  // The journal is shared: each fake built from the same pointer writes into one sequence, so a
  // test can check order across components and not only within one. The fail map is taken by
  // value, so later edits to the caller's map don't reach this fake.
  Staged(std::shared_ptr<Journal> journal, std::string label, std::map<std::string, Error> fail)
      : script_(adapter::testing::Labeled(std::move(journal), std::move(label))) {
    // Keys are the strings handed to Step below: a stage's String() or "close".
    script_.fail = std::move(fail);
  }
  Error DoStart(StartStage stage) { return script_.Step(stage.String()); }
  Error DoClose() { return script_.Step("close"); }

 private:
  Script script_;
};

// Expects a class that derives from Staged and from an interface with staged Start and Close. The
// inherited constructor takes journal, label and failures; the interface base and the class's own
// fields are default-initialized. Staged uses the names DoStart and DoClose, so these overrides
// can forward to it without clashing with the interface's Start and Close.
#define VELKOR_FAKE_LIFECYCLE                                               \
  using Staged::Staged;                                                     \
  Error Start(StartStage stage) override { return DoStart(stage); }         \
  Error Close() override { return DoClose(); }

// Only the lifecycle, the tracker list and the rule count carry state. The other calls succeed or
// return empty values, so an engine can be wired to this router without routing anything.
class FakeRouter : public adapter::Router, public Staged {
 public:
  VELKOR_FAKE_LIFECYCLE
  Error PreMatch(adapter::InboundContext) override { return {}; }
  Error UpsertRule(std::shared_ptr<adapter::Rule>) override { return {}; }
  Error RemoveRule(std::string_view) override { return {}; }
  // Keeps trackers in the order they were appended, duplicates included. There is no lock, so
  // appends and test reads must not overlap.
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override { trackers.push_back(tracker); }
  void ResetNetwork() override {}
  bool NeedWIFIState() override { return false; }
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return nullptr; }
  std::shared_ptr<process::Searcher> GetProcessSearcher() override { return nullptr; }
  // Drops the connection: the close handler is not called, so a test that waits for it here would
  // wait forever.
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn>, adapter::InboundContext,
                         adapter::CloseHandler) override {}
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn>,
                               adapter::InboundContext, adapter::CloseHandler) override {}

  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers;
  // Written by Fakes::InitializeRouter; stays 0 until the rules are handed over.
  size_t rules = 0;
};

// Overrides the two query calls so that they fail with ENOTSUP; a test that reaches real
// resolution gets an error, not an empty answer.
class FakeDNSRouter : public adapter::testing::NoopDNSRouter, public Staged {
 public:
  VELKOR_FAKE_LIFECYCLE
  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&, adapter::DNSQueryOptions) override {
    return common::exceptions::Errno(ENOTSUP);
  }
  Result<std::vector<adapter::Addr>> Lookup(const runtime::Context&, std::string_view,
                                            adapter::DNSQueryOptions) override {
    return common::exceptions::Errno(ENOTSUP);
  }
};

// Describes a host with no interfaces: no default, an empty list, null monitors and finder. The
// control functions come back default-constructed, so a caller has to cope with having none to
// apply.
class FakeNetworkManager : public adapter::NetworkManager, public Staged {
 public:
  VELKOR_FAKE_LIFECYCLE
  std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder() override { return nullptr; }
  Error UpdateInterfaces() override { return {}; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() override { return std::nullopt; }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override { return {}; }
  bool AutoDetectInterface() override { return false; }
  common::control::Func AutoDetectInterfaceFunc() override { return {}; }
  common::control::Func ProtectFunc() override { return {}; }
  adapter::NetworkOptions DefaultOptions() override { return {}; }
  Error RegisterAutoRedirectOutputMark(uint32_t) override { return {}; }
  uint32_t AutoRedirectOutputMark() override { return 0; }
  common::control::Func AutoRedirectOutputMarkFunc() override { return {}; }
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return nullptr; }
  std::shared_ptr<tun::monitor::NetworkUpdateMonitor> NetworkMonitor() override { return nullptr; }
  std::shared_ptr<process::PackageManager> PackageManager() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return {}; }
  void ResetNetwork() override {}
};

// Both calls return without dialing, and neither invokes its close handler.
class FakeConnectionManager : public adapter::ConnectionManager, public Staged {
 public:
  VELKOR_FAKE_LIFECYCLE
  void NewConnection(const runtime::Context&, std::shared_ptr<common::network::Dialer>,
                     std::shared_ptr<adapter::Conn>, adapter::InboundContext, adapter::CloseHandler) override {}
  void NewPacketConnection(const runtime::Context&, std::shared_ptr<common::network::Dialer>,
                           std::shared_ptr<adapter::PacketConn>, adapter::InboundContext,
                           adapter::CloseHandler) override {}
};

// Holds just a type and a tag. It does not derive from Staged, so its Start and Close leave no
// journal entry and cannot be made to fail.
class FakeDNSTransport : public adapter::DNSTransport {
 public:
  FakeDNSTransport(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&) override {
    return common::exceptions::Errno(ENOTSUP);
  }

 private:
  std::string type_, tag_;
};

// Keeps created transports by tag; fails a Create whose type is "broken".
class FakeDNSTransportManager : public adapter::DNSTransportManager, public Staged {
 public:
  VELKOR_FAKE_LIFECYCLE
  Error Create(const runtime::Context&, adapter::LoggerPtr logger, std::string tag, std::string type,
               adapter::OptionsValue) override {
    // Checked before anything is stored, so a refused Create leaves both loggers and transports as
    // they were.
    if (type == "broken") return common::exceptions::New("transport refused");
    // One entry per successful Create, while transports is keyed by tag. Creating "a" twice gives
    // two loggers but one transport, the second replacing the first.
    loggers.push_back(logger);
    transports[tag] = std::make_shared<FakeDNSTransport>(type, tag);
    return {};
  }
  // Reports success but leaves the map alone, so a removed tag can still be found through
  // Transport.
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::DNSTransport> Transport(std::string_view tag) override {
    // The map uses the default string ordering, which has no string_view lookup, hence the
    // temporary string. An unknown tag yields null.
    auto it = transports.find(std::string(tag));
    return it == transports.end() ? nullptr : it->second;
  }
  // Empty even after successful Creates; tests read the transports field instead.
  std::vector<std::shared_ptr<adapter::DNSTransport>> Transports() override { return {}; }
  std::shared_ptr<adapter::DNSTransport> Default() override { return fallback; }
  Error SetDefault(std::string_view) override { return {}; }
  std::shared_ptr<adapter::FakeIPTransport> FakeIP() override { return nullptr; }

  std::map<std::string, std::shared_ptr<adapter::DNSTransport>> transports;
  std::vector<adapter::LoggerPtr> loggers;
  // Null until Fakes::InitializeTransportManager sets it. SetDefault does not change it.
  std::shared_ptr<adapter::DNSTransport> fallback;
};

// Spells out the same forwarding to Staged as the lifecycle macro, so its stages and close land in
// the shared journal too.
class FakeCoordinator : public adapter::testing::RoleCoordinator, public Staged {
 public:
  using Staged::Staged;
  Error Start(StartStage stage) override { return DoStart(stage); }
  Error Close() override { return DoClose(); }
};

// Its lifecycle has a Start without a stage, so it writes to the journal itself and not through
// Staged. Only Close is recorded, and the fail map has no effect on it.
class FakePacketFilter : public adapter::testing::PacketFilterStub, public adapter::SimpleLifecycle {
 public:
  explicit FakePacketFilter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Error Start() override { return {}; }
  Error Close() override {
    journal_->Add("packetfilter.close");
    return {};
  }
  // Only the path decides: an exact, case-sensitive comparison, with the address ignored.
  bool Match(std::string_view path, const common::netip::Addr&) override { return path == "/usr/bin/game"; }
  adapter::AdapterChangeHookHandle RegisterAdapterChangeHook(adapter::AdapterChangeHook hook) override {
    std::lock_guard lock(hooks_mu_);
    // The counter is raised before use, so handles begin at 1 and are not reused after removal:
    // register two hooks (1, 2), drop 1, and the next one gets 3.
    hooks_.emplace_back(++next_hook_, std::move(hook));
    return next_hook_;
  }
  void UnregisterAdapterChangeHook(adapter::AdapterChangeHookHandle handle) override {
    std::lock_guard lock(hooks_mu_);
    // An unknown or already removed handle matches nothing and is silently ignored.
    std::erase_if(hooks_, [handle](const auto& h) { return h.first == handle; });
  }
  void ClearAdapterChangeHooks() override {
    std::lock_guard lock(hooks_mu_);
    hooks_.clear();
  }

  // The hooks registered now, as the driver's adapter report would call them.
  std::vector<adapter::AdapterChangeHook> Hooks() {
    // Copies the hooks under the lock, in registration order, so the caller can run them after it
    // is released.
    std::lock_guard lock(hooks_mu_);
    std::vector<adapter::AdapterChangeHook> out;
    for (const auto& [_, hook] : hooks_) out.push_back(hook);
    return out;
  }
  // An adapter report, on the caller's thread, with an empty adapter list.
  void FireAdapterChange() {
    // Runs on the copy with hooks_mu_ free. A hook may therefore register or unregister hooks;
    // with the lock held, that would deadlock on the non-recursive mutex. A hook removed during
    // the loop is still called if it was in the copy. The argument is a std::any holding no value.
    for (auto& hook : Hooks()) hook(std::any());
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex hooks_mu_;
  std::vector<std::pair<adapter::AdapterChangeHookHandle, adapter::AdapterChangeHook>> hooks_;
  adapter::AdapterChangeHookHandle next_hook_ = 0;  // under hooks_mu_
};

// The meter and the NAT table: registered under their own type, their loop
// running until the run context ends.
class FakeLoop : public LoopComponent, public std::enable_shared_from_this<FakeLoop> {
 public:
  // shared_from_this needs the object to be owned by a shared_ptr already, which NewMeter and
  // NewNATTable ensure with make_shared.
  void RegisterIn(const runtime::Context& ctx) override { service::MustRegister<FakeLoop>(ctx, shared_from_this()); }
  void Run(const runtime::Context& ctx) override {
    // Fired before blocking, so a test can wait for the loop to be up before it cancels the
    // context.
    running.Fire();
    // Blocks the calling thread until the context is done; ended fires only after that, which lets
    // a test prove that the loop was stopped.
    ctx.Done().Wait();
    ended.Fire();
  }
  // Both configs sit in the shared base, but each factory fills only its own: NewMeter this one,
  // NewNATTable the other.
  MeterConfig meter;
  NATTableConfig nat;
  runtime::Signal running;
  runtime::Signal ended;
};
class FakeMeter : public FakeLoop {};
class FakeNATTable : public FakeLoop {};

// A connection tracker stand-in: the context's registry gets one only when
// it has none.
struct FakeTracker {
  bool oom_killer = false;
  uint64_t limit = 0;
};

// What the fakes made, and what they fail.
struct Fakes final : Components, Accounting {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::map<std::string, std::map<std::string, Error>> fail;  // label -> step -> error
  // Left empty, these mean success. The first two are returned when rules are initialized, after
  // the routers exist; the last two make the factory fail before it builds its fake.
  Error router_rules, dns_rules, network, packet_filter;

  // These stay null until the matching factory runs. Building a second engine from the same
  // fixture replaces them, while the journal keeps growing.
  std::shared_ptr<FakeRouter> router;
  std::shared_ptr<FakeDNSRouter> dns_router;
  std::shared_ptr<FakeNetworkManager> network_manager;
  std::shared_ptr<FakeConnectionManager> connection;
  std::shared_ptr<FakeDNSTransportManager> dns_transport;
  std::shared_ptr<FakeCoordinator> coordinator;
  std::shared_ptr<FakePacketFilter> filter;
  std::shared_ptr<FakeMeter> meter;
  std::shared_ptr<FakeNATTable> nat;
  std::shared_ptr<adapter::Outbound> direct;
  std::shared_ptr<adapter::DNSTransport> local;
  std::shared_ptr<adapter::OutboundManager> transport_outbounds;  // as the transport manager got it

  // Packet capture, accounting and the coordinator, all of fakes.
  Additions All() {
    Additions a;
    a.packet_filter = [this](const runtime::Context&) -> Result<std::shared_ptr<adapter::PacketFilter>> {
      // On failure the filter field is not touched, so it stays null if no earlier build set it.
      if (packet_filter) return packet_filter;
      filter = std::make_shared<FakePacketFilter>(journal);
      return std::shared_ptr<adapter::PacketFilter>(filter);
    };
    // The fixture outlives every engine it builds.
    a.accounting = std::shared_ptr<Accounting>(std::shared_ptr<void>(), this);
    a.coordinator = [this](const runtime::Context&, std::shared_ptr<log::ObservableFactory>) {
      // The failures are copied here, so fail["coordinator"]["close"] must be set before the
      // engine calls this factory. Indexing adds an empty entry for a label with no failures. The
      // other staged fakes below work the same way.
      coordinator = std::make_shared<FakeCoordinator>(journal, "coordinator", fail["coordinator"]);
      return coordinator;
    };
    return a;
  }

  std::shared_ptr<LoopComponent> NewMeter(const runtime::Context&, MeterConfig config) override {
    meter = std::make_shared<FakeMeter>();
    meter->meter = std::move(config);
    return meter;
  }
  std::shared_ptr<LoopComponent> NewNATTable(const runtime::Context&, NATTableConfig config) override {
    nat = std::make_shared<FakeNATTable>();
    nat->nat = std::move(config);
    return nat;
  }
  runtime::Context WithTracker(const runtime::Context& ctx, bool oom, uint64_t limit) override {
    // A tracker already in the context wins: the context comes back unchanged, and oom and limit
    // are ignored.
    if (service::FromContext<FakeTracker>(ctx)) return ctx;
    return service::ContextWith(ctx, std::make_shared<FakeTracker>(FakeTracker{oom, limit}));
  }
  std::shared_ptr<adapter::DNSTransportManager> NewTransportManager(LoggerPtr,
                                                                    std::shared_ptr<adapter::DNSTransportRegistry>,
                                                                    std::shared_ptr<adapter::OutboundManager> outbounds,
                                                                    std::string) override {
    transport_outbounds = outbounds;
    dns_transport = std::make_shared<FakeDNSTransportManager>(journal, "dns-transport", fail["dns-transport"]);
    return dns_transport;
  }
  void InitializeTransportManager(adapter::DNSTransportManager& m, std::shared_ptr<adapter::DNSTransport> t) override {
    // The unchecked downcast holds only for a manager that NewTransportManager made; any other
    // type would be undefined behavior.
    static_cast<FakeDNSTransportManager&>(m).fallback = std::move(t);
  }
  std::shared_ptr<adapter::DNSRouter> NewDNSRouter(const runtime::Context&, std::shared_ptr<log::Factory>,
                                                   const option::DNSOptions&) override {
    dns_router = std::make_shared<FakeDNSRouter>(journal, "dns-router", fail["dns-router"]);
    return dns_router;
  }
  Error InitializeDNSRouter(adapter::DNSRouter&, const std::vector<option::DNSRule>&) override { return dns_rules; }
  Result<std::shared_ptr<adapter::NetworkManager>> NewNetworkManager(const runtime::Context&, LoggerPtr,
                                                                     const option::RouteOptions&) override {
    if (network) return network;
    network_manager = std::make_shared<FakeNetworkManager>(journal, "network", fail["network"]);
    return std::shared_ptr<adapter::NetworkManager>(network_manager);
  }
  std::shared_ptr<adapter::ConnectionManager> NewConnectionManager(LoggerPtr) override {
    connection = std::make_shared<FakeConnectionManager>(journal, "connection", fail["connection"]);
    return connection;
  }
  std::shared_ptr<adapter::Router> NewRouter(const runtime::Context&, std::shared_ptr<log::Factory>,
                                             const option::RouteOptions&, const option::DNSOptions&) override {
    router = std::make_shared<FakeRouter>(journal, "router", fail["router"]);
    return router;
  }
  Error InitializeRouter(adapter::Router& r, const std::vector<option::Rule>& rules) override {
    // Stores the count before returning the scripted error, so a test can see how many rules
    // arrived even when initialization fails. The cast relies on the router coming from NewRouter.
    static_cast<FakeRouter&>(r).rules = rules.size();
    return router_rules;
  }
  Result<std::shared_ptr<adapter::Outbound>> NewDirectOutbound(const runtime::Context&,
                                                               std::shared_ptr<adapter::Router>, LoggerPtr,
                                                               std::string tag,
                                                               option::DirectOutboundOptions) override {
    direct = std::make_shared<adapter::testing::FakeOutbound>("direct", tag);
    return direct;
  }
  Result<std::shared_ptr<adapter::DNSTransport>> NewLocalTransport(const runtime::Context&, LoggerPtr,
                                                                   std::string tag,
                                                                   option::LocalDNSServerOptions) override {
    local = std::make_shared<FakeDNSTransport>("local", tag);
    return local;
  }
};

}  // namespace velkor::engine::testing
