/*
 * Builds engines on scripted fakes and compares the journal of their start and close calls with
 * two reference sequences. The fixture registers a "fake" type of each kind, puts the registries
 * into a cancellable run context with a fake clock, and offers Full as a complete options record
 * for tests to alter. Failures and hooks are planted by component label before New, which builds
 * the components; Start and Close then produce the journal. Engines built in one test share the
 * run context and so its service registry, which the tests of repeated builds rely on.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapter/endpoint/registry.h"
#include "adapter/inbound.h"
#include "adapter/inbound/registry.h"
#include "adapter/outbound/registry.h"
#include "adapter/service/service_registry.h"
#include "engine/engine_testing.h"
#include "include/registries.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "service/pause/pause.h"

namespace velkor::engine {
namespace {

using namespace std::chrono_literals;
using adapter::testing::Failure;
using Calls = std::vector<std::string>;
namespace t = testing;

// An engine on fake components: one endpoint, inbound, outbound and
// service of type "fake" each, built from registries whose constructors
// take their scripts from the fixture.
class EngineTest : public ::testing::Test {
 protected:
  // The constructors registered here run later, inside Velkor::New, once for each entry of their
  // type. They capture the fixture, so they see what a test has planted by then.
  void SetUp() override {
    auto in = adapter::inbound::NewRegistry();
    adapter::inbound::Register<option::NDISInboundOptions>(
        *in, "fake",
        [this](const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string tag,
               option::NDISInboundOptions) -> Result<std::shared_ptr<adapter::Inbound>> {
          return std::shared_ptr<adapter::Inbound>(std::make_shared<adapter::testing::FakeInbound>("fake", tag, Script(tag)));
        });
    auto out = adapter::outbound::NewRegistry();
    adapter::outbound::Register<option::StubOptions>(
        *out, "fake",
        [this](const runtime::Context& ctx, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string tag,
               option::StubOptions) -> Result<std::shared_ptr<adapter::Outbound>> {
          auto metadata = adapter::ContextFrom(ctx);
          // Notes the name each outbound finds in its context, in the order of construction, with
          // "none" for a context without metadata.
          outbound_metadata.push_back(metadata ? metadata->Outbound : "none");
          return std::shared_ptr<adapter::Outbound>(
              std::make_shared<adapter::testing::FakeStagedOutbound>("fake", tag, std::vector<std::string>{}, Script(tag)));
        });
    auto ep = adapter::endpoint::NewRegistry();
    adapter::endpoint::Register<option::StubOptions>(
        *ep, "fake",
        [this](const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string tag,
               option::StubOptions) -> Result<std::shared_ptr<adapter::Endpoint>> {
          return std::shared_ptr<adapter::Endpoint>(
              std::make_shared<adapter::testing::FakeEndpoint>("fake", tag, std::vector<std::string>{}, Script(tag)));
        });
    auto svc = adapter::service::NewRegistry();
    adapter::service::Register<option::StubOptions>(
        *svc, "fake",
        [this](const runtime::Context&, adapter::LoggerPtr, std::string tag,
               option::StubOptions) -> Result<std::shared_ptr<adapter::Service>> {
          return std::shared_ptr<adapter::Service>(std::make_shared<adapter::testing::FakeService>("fake", tag, Script(tag)));
        });
    // The fake clock travels in the context, where Build picks it up, so Advance moves the
    // engine's time without waiting.
    auto [ctx, cancel] = runtime::WithCancel(runtime::WithClock(runtime::Background(), clock));
    cancel_ = cancel;
    base = Context(ctx, in, out, ep, include::DNSTransportRegistry(), svc);
    // The process id keeps test processes running side by side from writing to the same log.
    log_path = std::filesystem::temp_directory_path() / ("velkor-engine-" + std::to_string(::getpid()) + ".log");
  }
  void TearDown() override {
    // Ends the accounting loops, which go on after an engine is closed. Cancelling again after a
    // test has done so is harmless.
    cancel_();
    std::filesystem::remove(log_path);
  }

  // Taken when a component is built, so fail and on_step entries for its label must be in place
  // before New. A label without an entry gets an empty set of failures, added by the map's
  // operator[].
  adapter::testing::Script Script(const std::string& label) {
    auto s = adapter::testing::Labeled(fakes.journal, label);
    s.fail = fakes.fail[label];
    if (auto it = on_step.find(label); it != on_step.end()) s.on_step = it->second;
    return s;
  }

  // One entry in each of the four lists, and a log written to a file so that it can be read back.
  // Service is on, so New needs additions with a coordinator; tests that give none switch it off
  // or expect the refusal.
  option::EngineOptions Full() {
    option::EngineOptions o;
    o.RunContext = base;
    o.Log = std::make_shared<option::LogOptions>();
    o.Log->Output = log_path.string();
    o.Switches = std::make_shared<option::VelkorOptions>();
    o.Switches->Service = true;
    o.Endpoints.push_back({{"fake", "e1", {}}});
    o.Inbounds.push_back({{"fake", "i1", {}}});
    o.Outbounds.push_back({{"fake", "o1", {}}});
    o.Services.push_back({{"fake", "s1", {}}});
    return o;
  }

  // Gives an empty string when the file is not there.
  std::string LogText() {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before the contexts so that it is destroyed after them.
  runtime::FakeClock clock;
  runtime::CancelFunc cancel_;
  runtime::Context base;
  std::filesystem::path log_path;
  t::Fakes fakes;
  std::vector<std::string> outbound_metadata;
  // A hook runs during a step of its component and gets the step's name, which lets a test act in
  // the middle of a start.
  std::map<std::string, std::function<void(const std::string&)>> on_step;  // by label
};

// The start stages in the order of the engine's start table: at
// "initialize" the internal services first; at "start" the core components,
// then the coordinator, then inbounds, endpoints and services; at the later
// stages the components first and the coordinator last.
const Calls kStartSequence = {
    "coordinator@initialize",
    "network@initialize", "dns-transport@initialize", "dns-router@initialize", "connection@initialize",
    "router@initialize", "o1@initialize", "i1@initialize", "e1@initialize", "s1@initialize",
    "o1@start", "e1@start",  // the outbound manager starts the endpoints with the outbounds
    "dns-transport@start", "dns-router@start", "network@start", "connection@start", "router@start",
    "coordinator@start",
    "i1@start", "s1@start",
    "o1@post-start", "network@post-start", "dns-transport@post-start", "dns-router@post-start",
    "connection@post-start", "router@post-start", "i1@post-start", "e1@post-start", "s1@post-start",
    "coordinator@post-start",
    "network@finish-start", "dns-transport@finish-start", "dns-router@finish-start", "connection@finish-start",
    "router@finish-start", "o1@finish-start", "i1@finish-start", "e1@finish-start", "s1@finish-start",
    "coordinator@finish-start",
};
// Not the start order reversed: the managed components close first, endpoints after outbounds,
// then the core from the router down to the network, and the coordinator last.
const Calls kCloseSequence = {
    "s1.close", "i1.close", "o1.close", "e1.close", "router.close", "connection.close", "dns-router.close",
    "dns-transport.close", "network.close", "coordinator.close",
};

TEST_F(EngineTest, StartsThroughAllStagesAndClosesInOrder) {
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  // Building starts nothing. Take also empties the journal, so each later comparison sees the
  // calls made since the one before.
  EXPECT_TRUE(fakes.journal->Take().empty());
  ASSERT_FALSE((*engine)->Start());
  EXPECT_EQ(fakes.journal->Take(), kStartSequence);
  ASSERT_FALSE((*engine)->Close());
  EXPECT_EQ(fakes.journal->Take(), kCloseSequence);
}

TEST_F(EngineTest, StartedLineCountsFromNew) {
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok());
  // Time passes between New and Start, so the figure in the log shows where counting begins.
  clock.Advance(12500ms);
  ASSERT_FALSE((*engine)->Start());
  // Closed before the log is read, so that the line is in the file.
  ASSERT_FALSE((*engine)->Close());
  EXPECT_NE(LogText().find("velkor started (12.50s)"), std::string::npos) << LogText();
}

TEST_F(EngineTest, PreStartRunsTheSharedStepsOnly) {
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok());
  // 1.257 seconds appears as 1.25: the figure is cut off after two digits, not rounded, which
  // would give 1.26.
  clock.Advance(1257ms);
  ASSERT_FALSE((*engine)->PreStart());
  // The first 17 calls are the ten of the initialize stage, the two of the outbound manager and
  // the five core components at start. The next would be coordinator@start, which pre-starting
  // leaves out.
  Calls pre(kStartSequence.begin(), kStartSequence.begin() + 17);
  EXPECT_EQ(fakes.journal->Take(), pre);
  ASSERT_FALSE((*engine)->Close());
  EXPECT_NE(LogText().find("velkor pre-started (1.25s)"), std::string::npos);
}

TEST_F(EngineTest, FailedStageClosesEverythingThatStarted) {
  struct Case {
    std::string label, step, error;
  };
  // One case for a managed inbound, the coordinator, an outbound and a core component. The first
  // three errors name the stage and the component, while the failure of the network comes back as
  // it is.
  for (const Case& c : std::vector<Case>{
           {"i1", "start", "start inbound/fake[i1]: refused"},
           {"coordinator", "post-start", "post-start coordinator: refused"},
           {"o1", "start", "start outbound/fake[o1]: refused"},
           {"network", "initialize", "refused"},
       }) {
    SCOPED_TRACE(c.label);
    // The fakes outlive a round, so the failure planted by the previous case has to go first.
    fakes.fail.clear();
    fakes.fail[c.label][c.step] = Failure("refused");
    auto engine = Velkor::New(Full(), fakes, fakes.All());
    ASSERT_TRUE(engine.Ok());
    EXPECT_EQ((*engine)->Start().Text(), c.error);
    Calls calls = fakes.journal->Take();
    std::string failed = c.label + "@" + c.step;
    // A step is noted even when it fails, so the failed one marks where starting ended and closing
    // began.
    auto at = std::find(calls.begin(), calls.end(), failed);
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(Calls(calls.begin(), at + 1), Calls(kStartSequence.begin(), std::find(kStartSequence.begin(),
                                                                                    kStartSequence.end(), failed) + 1));
    // Closed in order after the failure: the managers close only what they started.
    Calls closes(at + 1, calls.end());
    // The expected closes are the reference sequence less the managed components that were not yet
    // initialized. When the network fails at initialize, e1, i1, o1 and s1 drop out, leaving
    // router, connection, dns-router, dns-transport, network and coordinator. When i1 fails at
    // start, all were initialized and the sequence is complete.
    Calls want;
    for (const auto& call : kCloseSequence) {
      const std::string who = call.substr(0, call.find('.'));
      bool started = std::find(calls.begin(), at + 1, who + "@initialize") != at + 1 ||
                     (who != "e1" && who != "i1" && who != "o1" && who != "s1");
      // Core components and the coordinator are expected to close even when they were not reached.
      if (started) want.push_back(call);
    }
    EXPECT_EQ(closes, want);
    // The log factory is closed last: it takes no more subscribers.
    EXPECT_FALSE((*engine)->Logger()->Subscribe().Ok());
  }
}

// A stop asked for during start-up (the run context ends, as on SIGTERM)
// ends the start at the next stage and closes what started; a stop before
// the build ends the build before the router takes its rules.
TEST_F(EngineTest, EndOfTheRunContextStopsStartUp) {
  // Cancels from inside the initialize step of i1. The stage still runs to its end, with e1 and s1
  // after i1, and the stop is noticed before o1@start.
  on_step["i1"] = [this](const std::string& step) {
    if (step == "initialize") cancel_();
  };
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  Error err = (*engine)->Start();
  EXPECT_TRUE(common::exceptions::IsCanceled(err)) << err.Text();
  // The start calls up to and including s1@initialize, the last of that stage, followed by a
  // complete close.
  Calls want(kStartSequence.begin(), std::find(kStartSequence.begin(), kStartSequence.end(), "s1@initialize") + 1);
  want.insert(want.end(), kCloseSequence.begin(), kCloseSequence.end());
  EXPECT_EQ(fakes.journal->Take(), want);
  EXPECT_FALSE((*engine)->Logger()->Subscribe().Ok());

  // The first build left its router here. Cleared, it shows whether the second build, under the
  // context that has already ended, got as far as making one.
  fakes.router = nullptr;
  auto again = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_FALSE(again.Ok());
  EXPECT_TRUE(common::exceptions::IsCanceled(again.Err())) << again.Err().Text();
  EXPECT_EQ(fakes.router, nullptr);
}

TEST_F(EngineTest, LogFactoryStartFailureStartsNothing) {
  auto o = Full();
  o.Log->Output = "/nonexistent-velkor-dir/engine.log";
  // The log file is opened by Start and not by New, so building succeeds with a path that cannot
  // be opened.
  auto engine = Velkor::New(o, fakes, fakes.All());
  ASSERT_TRUE(engine.Ok());
  EXPECT_EQ((*engine)->Start().Text(), "start logger: open /nonexistent-velkor-dir/engine.log: no such file or directory");
  // The managers never started and close nothing; the rest close in order.
  EXPECT_EQ(fakes.journal->Take(), (Calls{"router.close", "connection.close", "dns-router.close",
                                          "dns-transport.close", "network.close", "coordinator.close"}));
}

TEST_F(EngineTest, CloseKeepsTheLastComponentFailureAndJoinsTheRest) {
  fakes.fail["router"]["close"] = Failure("router failed");
  // The network closes after the router, so its failure replaces the router's in the result. The
  // coordinator's failure is added with its own prefix instead of replacing it.
  fakes.fail["network"]["close"] = Failure("network failed");
  fakes.fail["coordinator"]["close"] = Failure("stuck");
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok());
  // Close is called on an engine that was not started; the core components and the coordinator are
  // closed all the same.
  EXPECT_EQ((*engine)->Close().Text(), "network failed | close coordinator: stuck");
}

TEST_F(EngineTest, EmptyOptionsStillYieldAnEngine) {
  option::EngineOptions o;
  o.RunContext = base;
  o.Log = std::make_shared<option::LogOptions>();
  // Logging is switched off, so the test leaves no file behind.
  o.Log->Disabled = true;
  auto engine = Velkor::New(o, fakes, fakes.All());
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  // With no outbounds and no DNS servers listed, the fallbacks made at the end of the build take
  // their place.
  EXPECT_EQ((*engine)->Outbound()->Default(), fakes.direct);
  EXPECT_EQ(fakes.direct->Tag(), "direct");
  EXPECT_EQ(fakes.dns_transport->fallback, fakes.local);
  EXPECT_EQ(fakes.local->Tag(), "local");
  EXPECT_EQ(fakes.transport_outbounds, (*engine)->Outbound());
  // The additions offer a coordinator, but the switch decides: off by default, it leaves the
  // registry without one and the router without trackers.
  EXPECT_EQ(service::FromContext<adapter::Coordinator>(base), nullptr);
  EXPECT_TRUE(fakes.router->trackers.empty());
  // Found through base although the engine works on contexts derived from it, because they share
  // one service registry.
  EXPECT_NE(service::FromContext<service::pause::Manager>(base), nullptr);
  EXPECT_EQ(service::FromContext<adapter::Router>(base), (*engine)->Router());
  EXPECT_EQ(service::FromContext<adapter::NetworkManager>(base), (*engine)->Network());
  EXPECT_EQ(service::FromContext<adapter::InboundManager>(base), (*engine)->Inbound());
  ASSERT_FALSE((*engine)->Start());
  EXPECT_EQ(fakes.journal->Take().size(), 20u);  // the five core components at four stages
  ASSERT_FALSE((*engine)->Close());
}

TEST_F(EngineTest, BuildFailures) {
  struct Case {
    std::string name;
    std::function<void(option::EngineOptions&)> change;
    std::string error;
  };
  // Each case changes a record from Full and expects one exact message. Full already holds an
  // entry at position 0 of the four component lists, so an entry added there fails as number 1.
  // The DNS list starts empty, which is why that case adds a good server before the broken one.
  std::vector<Case> cases = {
      {"no registries", [](auto& o) { o.RunContext = runtime::Background(); }, "missing endpoint registry in context"},
      {"second DNS server fails",
       [](auto& o) {
         o.DNS = std::make_shared<option::DNSOptions>();
         o.DNS->Servers.push_back({{"udp", "", {}}});
         o.DNS->Servers.push_back({{"broken", "b", {}}});
       },
       "initialize DNS server[1]: transport refused"},
      {"server switch", [](auto& o) { o.Switches->Server = true; },
       "create server: server is not included in this build, rebuild with -tags with_server"},
      {"unknown inbound", [](auto& o) { o.Inbounds.push_back({{"socks", "", {}}}); },
       "initialize inbound[1]: outbound type not found: socks"},
      {"unknown outbound", [](auto& o) { o.Outbounds.push_back({{"vrn", "", {}}}); },
       "initialize outbound[1]: outbound type not found: vrn"},
      {"unknown endpoint", [](auto& o) { o.Endpoints.push_back({{"wireguard", "", {}}}); },
       "initialize endpoint[1]: outbound type not found: wireguard"},
      {"resolved service", [](auto& o) { o.Services.push_back({{"resolved", "", {}}}); },
       "initialize service[1]: outbound type not found: resolved"},
      {"bad log level", [](auto& o) { o.Log->Level = "loud"; },
       "create log factory: parse log level: unknown log level: loud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Full();
    c.change(o);
    auto engine = Velkor::New(o, fakes, fakes.All());
    ASSERT_FALSE(engine.Ok());
    EXPECT_EQ(engine.Err().Text(), c.error);
  }
  fakes.router_rules = Failure("bad rule");
  // Two failures are planted at once. The network manager is made before the router takes its
  // rules, so its error is the one returned; clearing it lets the router's through.
  fakes.network = Failure("no interfaces");
  EXPECT_EQ(Velkor::New(Full(), fakes, fakes.All()).Err().Text(), "initialize network manager: no interfaces");
  fakes.network = {};
  EXPECT_EQ(Velkor::New(Full(), fakes, fakes.All()).Err().Text(), "initialize router: bad rule");
  // The router's failure has to be cleared too, since the DNS rules are loaded after the router's.
  fakes.router_rules = {};
  fakes.dns_rules = Failure("bad dns rule");
  EXPECT_EQ(Velkor::New(Full(), fakes, fakes.All()).Err().Text(), "initialize dns router: bad dns rule");
  // What only some programs add: asked for by a switch and not given.
  auto capture = Full();
  // The additions are cut down to the coordinator, so the refusal can come from the capture check
  // alone.
  capture.Switches->EnableNdis = true;
  EXPECT_EQ(Velkor::New(capture, fakes, {.coordinator = fakes.All().coordinator}).Err().Text(),
            "packet capture is not included in this build");
  EXPECT_EQ(Velkor::New(Full(), fakes).Err().Text(), "coordinator is not included in this build");
}

TEST_F(EngineTest, TagsDefaultToThePositionInEachList) {
  auto o = Full();
  // An untagged entry in each of three lists gets the tag "0". They do not clash, because each
  // manager keeps its own names.
  o.Inbounds = {{{"fake", "", {}}}};
  o.Outbounds = {{{"fake", "", {}}}, {{"fake", "named", {}}}};
  o.DNS = std::make_shared<option::DNSOptions>();
  o.DNS->Servers.push_back({{"udp", "", {}}});
  auto engine = Velkor::New(o, fakes, fakes.All());
  // The named outbound is second in its list and keeps its own tag instead of becoming "1".
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  EXPECT_NE((*engine)->Inbound()->Get("0"), nullptr);
  EXPECT_NE((*engine)->Outbound()->Outbound("0"), nullptr);
  EXPECT_NE(fakes.dns_transport->Transport("0"), nullptr);
  // Each outbound is built under a context whose metadata names it.
  EXPECT_EQ(outbound_metadata, (Calls{"0", "named"}));
  ASSERT_FALSE((*engine)->Close());
}

TEST_F(EngineTest, CoordinatorIsRegisteredAndTheRoutersLastTracker) {
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok());
  ASSERT_NE(fakes.coordinator, nullptr);
  EXPECT_EQ(service::FromContext<adapter::Coordinator>(base), fakes.coordinator);
  // The one tracker comes from the build itself, which appends the coordinator after the router
  // has taken its rules.
  ASSERT_EQ(fakes.router->trackers.size(), 1u);
  EXPECT_EQ(fakes.router->trackers.back(), fakes.coordinator);
  ASSERT_FALSE((*engine)->Close());
}

TEST_F(EngineTest, PacketCaptureRunsTheLoopsAndClosesTheFilter) {
  auto o = Full();
  o.Switches->EnableNdis = true;
  auto engine = Velkor::New(o, fakes, fakes.All());
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  EXPECT_EQ(service::FromContext<adapter::PacketFilter>(base), fakes.filter);
  // Meter and NAT table register under the same fake type, so the lookup gives the later of the
  // two.
  EXPECT_EQ(service::FromContext<t::FakeLoop>(base), fakes.nat);  // the NAT table registered last
  EXPECT_EQ(fakes.meter->meter.ProcessID, static_cast<uint32_t>(::getpid()));
  // The question goes through the meter's weak reference to the fake filter, so a true answer
  // shows that the filter is alive and connected.
  EXPECT_TRUE(fakes.meter->meter.Routed("/usr/bin/game"));
  EXPECT_FALSE(fakes.meter->meter.Routed("/usr/bin/other"));
  // The loops run as background tasks; waiting here makes sure both have begun before the engine
  // is closed around them.
  fakes.meter->running.Wait();
  fakes.nat->running.Wait();
  ASSERT_FALSE((*engine)->Start());
  // Drops the start calls, so that what is taken next holds the closes alone.
  fakes.journal->Take();
  ASSERT_FALSE((*engine)->Close());
  Calls closes = fakes.journal->Take();
  // The filter closes after all the other components, the coordinator included.
  EXPECT_EQ(closes.back(), "packetfilter.close");
  // The loops end with the run context, not with the engine.
  EXPECT_FALSE(fakes.meter->ended.Fired());
  cancel_();
  // A loop that did not end with the context would hang the test here.
  fakes.meter->ended.Wait();
  fakes.nat->ended.Wait();
}

// The TUN capture counts programs too: the accounting is built without the
// packet filter, whose routed test is then false; a program without it
// (the relay) has none.
TEST_F(EngineTest, AccountingComesWithoutPacketCapture) {
  auto engine = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(engine.Ok()) << engine.Err().Text();
  EXPECT_EQ(service::FromContext<adapter::PacketFilter>(base), nullptr);
  ASSERT_NE(fakes.meter, nullptr);
  // Without a filter the weak reference cannot be locked, so even the path that the fake filter
  // matches counts as not routed.
  EXPECT_FALSE(fakes.meter->meter.Routed("/usr/bin/game"));
  fakes.meter->running.Wait();
  fakes.nat->running.Wait();
  ASSERT_FALSE((*engine)->Close());

  // Still points to the first engine's meter. Cleared, it stays null unless the second build makes
  // another.
  fakes.meter = nullptr;
  auto o = Full();
  // This build gets no additions, and with the switch on it would be refused for want of a
  // coordinator.
  o.Switches->Service = false;
  auto bare = Velkor::New(o, fakes);
  ASSERT_TRUE(bare.Ok()) << bare.Err().Text();
  EXPECT_EQ(fakes.meter, nullptr);
  ASSERT_FALSE((*bare)->Close());
}

TEST_F(EngineTest, FailedBuildClosesThePacketFilter) {
  // Rules are loaded well after the filter is opened, so the build fails with the filter in hand.
  fakes.router_rules = Failure("bad rule");
  auto o = Full();
  o.Switches->EnableNdis = true;
  EXPECT_EQ(Velkor::New(o, fakes, fakes.All()).Err().Text(), "initialize router: bad rule");
  // The engine is not handed out on failure, so this close can come from New alone. Nothing else
  // was started, and nothing else is closed.
  EXPECT_EQ(fakes.journal->Take(), (Calls{"packetfilter.close"}));
  // The bad rule is still planted, but opening the filter comes earlier and its error is the one
  // returned.
  fakes.packet_filter = Failure("Velkor driver is not installed");
  EXPECT_EQ(Velkor::New(o, fakes, fakes.All()).Err().Text(), "initialize filterapi (packetfilter): Velkor driver is not installed");
}

TEST_F(EngineTest, SecondBuildReplacesAllButPauseManagerAndTracker) {
  auto first = Velkor::New(Full(), fakes, fakes.All());
  ASSERT_TRUE(first.Ok());
  auto pause = service::FromContext<service::pause::Manager>(base);
  auto tracker = service::FromContext<t::FakeTracker>(base);
  auto coordinator = fakes.coordinator;
  // The first engine is closed before the second is built in the same run context, as on a reload.
  ASSERT_FALSE((*first)->Close());
  auto o = Full();
  o.Switches->Service = false;
  o.Switches->Debug = std::make_shared<option::DebugOptions>();
  // Asks for the opposite of what the first build's tracker was given, so a tracker made anew
  // would show it.
  o.Switches->Debug->OOMKiller = true;
  auto second = Velkor::New(o, fakes, fakes.All());
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(service::FromContext<service::pause::Manager>(base), pause);
  EXPECT_EQ(service::FromContext<t::FakeTracker>(base), tracker);
  // The tracker found in the context is kept with its first settings; the new value does not reach
  // it.
  EXPECT_FALSE(tracker->oom_killer);
  EXPECT_EQ(service::FromContext<adapter::Router>(base), (*second)->Router());
  // Compared with the first engine's router, which is still held here, so the two pointers cannot
  // be equal by reuse of an address.
  EXPECT_NE((*second)->Router(), (*first)->Router());
  // Not registered again with the switch off: the first build's stays.
  EXPECT_EQ(service::FromContext<adapter::Coordinator>(base), coordinator);
  ASSERT_FALSE((*second)->Close());
}

TEST_F(EngineTest, ContextRegistersEachKindOnce) {
  runtime::Context ctx = service::ContextWithDefaultRegistry(runtime::Background());
  auto in = include::InboundRegistry();
  auto out = include::OutboundRegistry();
  auto ep = include::EndpointRegistry();
  auto dns = include::DNSTransportRegistry();
  auto svc = include::ServiceRegistry();
  runtime::Context got = Context(runtime::Background(), in, out, ep, dns, svc);
  // Each registry is one object under two contracts, so both lookups have to lead to the same
  // pointer.
  EXPECT_EQ(service::FromContext<adapter::InboundRegistry>(got), in);
  EXPECT_EQ(service::FromContext<option::InboundOptionsRegistry>(got), in);
  EXPECT_EQ(service::FromContext<adapter::OutboundRegistry>(got), out);
  EXPECT_EQ(service::FromContext<option::OutboundOptionsRegistry>(got), out);
  EXPECT_EQ(service::FromContext<adapter::EndpointRegistry>(got), ep);
  EXPECT_EQ(service::FromContext<option::EndpointOptionsRegistry>(got), ep);
  EXPECT_EQ(service::FromContext<adapter::DNSTransportRegistry>(got), dns);
  // The lookup gives a pointer to the options contract, which is cast to the type of dns before
  // the two are compared.
  EXPECT_EQ(std::dynamic_pointer_cast<adapter::DNSTransportRegistry>(
                service::FromContext<option::DNSTransportOptionsRegistry>(got)),
            dns);
  EXPECT_EQ(service::FromContext<adapter::ServiceRegistry>(got), svc);
  EXPECT_EQ(service::FromContext<option::ServiceOptionsRegistry>(got), svc);
  // Already there: nothing changes, the given registries are not used.
  runtime::Context again = Context(got, include::InboundRegistry(), include::OutboundRegistry(),
                                   include::EndpointRegistry(), include::DNSTransportRegistry(),
                                   include::ServiceRegistry());
  // With all kinds present, the context comes back as the same one, not as a new one around the
  // same registry.
  EXPECT_TRUE(again.SameAs(got));
  EXPECT_EQ(service::FromContext<adapter::InboundRegistry>(again), in);
  EXPECT_EQ(service::FromContext<adapter::ServiceRegistry>(again), svc);
  (void)ctx;
}

}  // namespace
}  // namespace velkor::engine
