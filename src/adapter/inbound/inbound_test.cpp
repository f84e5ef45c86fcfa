/*
 * Exercises the inbound registry and manager, and their link to the endpoint manager, with fake
 * components. Each test prepares a script for a tag, creates the component through the manager,
 * and compares the journal of stage and close calls with the expected order. A fake clock stands
 * in for time. Scripts are read at creation, so they have to be set before Create. An Error tests
 * true on failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "adapter/endpoint/manager.h"
#include "adapter/inbound/manager.h"
#include "common/logger/logger_testing.h"
#include "option/inbound.h"

namespace velkor::adapter::inbound {
namespace {

using namespace std::chrono_literals;
using adapter::testing::FakeInbound;
using adapter::testing::Journal;
using adapter::testing::Script;
using Calls = std::vector<std::string>;

// Each created inbound takes the script the test prepared for its tag.
class InboundManagerTest : public ::testing::Test {
 protected:
  // Registers "ndis" with a constructor that looks up the script by tag when it runs. The fixture
  // is captured by pointer, so later changes to scripts affect later creations.
  void SetUp() override {
    Register<option::NDISInboundOptions>(*registry, "ndis",
                                         [this](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr,
                                                std::string tag, option::NDISInboundOptions)
                                             -> Result<std::shared_ptr<FakeInbound>> {
                                           // This is a copy, so editing the map entry afterwards
                                           // does not change an inbound already made. A tag
                                           // without an entry gets a default script.
                                           Script s = scripts[tag];
                                           s.journal = journal;
                                           // The label is what shows in the journal. Giving two
                                           // inbounds of one tag different labels lets a test tell
                                           // the old one from its replacement.
                                           s.label = s.label.empty() ? tag : s.label;
                                           return std::make_shared<FakeInbound>("ndis", tag, s);
                                         });
  }
  Error Create(const std::string& tag, const std::string& type = "ndis") {
    return manager->Create(runtime::Background(), nullptr, nullptr, tag, type, {});
  }
  // Runs the stages in list order and stops at the first failure.
  Error StartAll() {
    for (StartStage stage : kListStartStages) {
      if (Error err = manager->Start(stage)) return err;
    }
    return {};
  }

  // Declared ahead of the managers because they keep its address: members are destroyed in reverse
  // order, so the clock outlives them.
  runtime::FakeClock clock;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::map<std::string, Script> scripts;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  // The managers' initializers below use the log, the registry and the clock, so these members
  // must stay in this order.
  std::shared_ptr<Registry> registry = NewRegistry();
  std::shared_ptr<endpoint::Manager> endpoints = endpoint::NewManager(log, endpoint::NewRegistry(), &clock);
  std::shared_ptr<Manager> manager = NewManager(log, registry, endpoints, &clock);
};

// The error says "outbound" even for an inbound registry, and the exact text is pinned here. The
// explicit string types choose between the two CreateOptions overloads.
TEST_F(InboundManagerTest, RegistryUnknownWordReadsOutbound) {
  auto made = registry->Create(runtime::Background(), nullptr, nullptr, "x", "socks5", {});
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Err().Text(), "outbound type not found: socks5");
  EXPECT_FALSE(registry->CreateOptions(std::string("socks5")).second);
  auto [options, found] = registry->CreateOptions(std::string("ndis"));
  ASSERT_TRUE(found);
  EXPECT_NE(options.Get<option::NDISInboundOptions>(), nullptr);
  EXPECT_TRUE(registry->CreateOptions(std::string_view("ndis")).has_value());
}

// Each constructor call flips AutoRoute in the options it received. The first call gets empty
// options and sees the default, false; the second sees true from the shared record. The record
// must still read true afterwards, which shows that the flip touched only a copy.
TEST_F(InboundManagerTest, TypedConstructorGetsItsOwnCopy) {
  std::vector<bool> seen;
  Register<option::NDISInboundOptions>(*registry, "ndis",
                                       [&](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr,
                                           std::string tag, option::NDISInboundOptions o)
                                           -> Result<std::shared_ptr<Inbound>> {
                                         seen.push_back(o.AutoRoute);
                                         o.AutoRoute = !o.AutoRoute;
                                         return std::shared_ptr<Inbound>(
                                             std::make_shared<FakeInbound>("ndis", tag, Script{}));
                                       });
  auto record = std::make_shared<option::NDISInboundOptions>();
  record->AutoRoute = true;
  ASSERT_TRUE(registry->Create(runtime::Background(), nullptr, nullptr, "a", "ndis", {}).Ok());
  ASSERT_TRUE(registry->Create(runtime::Background(), nullptr, nullptr, "b", "ndis", option::OptionsValue::Of(record))
                  .Ok());
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(record->AutoRoute);
  // A value holding another record type is a programming error.
  EXPECT_THROW((void)registry->Create(runtime::Background(), nullptr, nullptr, "c", "ndis",
                                      option::OptionsValue::New<option::DirectInboundOptions>()),
               PanicException);
}

// Replaces the constructor that SetUp registered under the same word. Its error comes back from
// Create unchanged, and nothing is added to the list.
TEST_F(InboundManagerTest, SecondRegistrationWins) {
  Register<option::NDISInboundOptions>(
      *registry, "ndis",
      [](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr, std::string, option::NDISInboundOptions)
          -> Result<std::shared_ptr<Inbound>> { return common::exceptions::New("second"); });
  EXPECT_EQ(Create("a").Text(), "second");
  EXPECT_TRUE(manager->Inbounds().empty());
}

// Before the start, a second "a" takes the place of the first and moves to the end of the list,
// giving b, a2. The first is dropped without a close call, as the empty journal shows. The start
// then takes all inbounds through one stage before the next stage begins.
TEST_F(InboundManagerTest, SameTagBeforeStartReplacesWithoutClosing) {
  scripts["a"].label = "a1";
  ASSERT_FALSE(Create("a"));
  ASSERT_FALSE(Create("b"));
  scripts["a"].label = "a2";
  ASSERT_FALSE(Create("a"));
  auto list = manager->Inbounds();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Tag(), "b");
  EXPECT_EQ(list[1], manager->Get("a"));
  EXPECT_TRUE(journal->Calls().empty());
  ASSERT_FALSE(StartAll());
  EXPECT_EQ(journal->Take(), (Calls{"b@initialize", "a2@initialize", "b@start", "a2@start", "b@post-start",
                                    "a2@post-start", "b@finish-start", "a2@finish-start"}));
}

// An inbound added once the manager has started catches up at once, going through the four stages
// inside Create.
TEST_F(InboundManagerTest, CreateAfterStartRunsAllStages) {
  ASSERT_FALSE(StartAll());
  ASSERT_FALSE(Create("tun"));
  EXPECT_EQ(journal->Take(), (Calls{"tun@initialize", "tun@start", "tun@post-start", "tun@finish-start"}));
}

// A new inbound that is dropped is closed: every component is closed once,
// also after a failed start.
TEST_F(InboundManagerTest, FailedStageOfNewInboundClosesIt) {
  ASSERT_FALSE(StartAll());
  scripts["tun"].fail["post-start"] = adapter::testing::Failure("no device");
  // The fake records a step even when it fails, so post-start appears in the journal, followed by
  // the close; finish-start is never reached. The error is prefixed with the stage, kind, type and
  // tag.
  Error err = Create("tun");
  EXPECT_EQ(err.Text(), "post-start inbound/ndis[tun]: no device");
  EXPECT_EQ(manager->Get("tun"), nullptr);
  EXPECT_EQ(journal->Take(), (Calls{"tun@initialize", "tun@start", "tun@post-start", "tun.close"}));
}

// The old inbound is closed before the new one starts, so a new one that
// takes a fixed port or adapter name can follow it.
TEST_F(InboundManagerTest, ReplaceAfterStartClosesOldFirst) {
  scripts["ndis"].label = "old";
  ASSERT_FALSE(Create("ndis"));
  ASSERT_FALSE(Create("other"));
  ASSERT_FALSE(StartAll());
  // Drops the calls recorded during the start, so the next check sees only those caused by the
  // replacement.
  journal->Take();
  scripts["ndis"].label = "new";
  ASSERT_FALSE(Create("ndis"));
  EXPECT_EQ(journal->Take(),
            (Calls{"old.close", "new@initialize", "new@start", "new@post-start", "new@finish-start"}));
  auto list = manager->Inbounds();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Tag(), "other");
  EXPECT_EQ(list[1], manager->Get("ndis"));
}

// When the old inbound fails to close, the replacement is given up: the old one stays under its
// tag, and the new one is closed without having run a single stage.
TEST_F(InboundManagerTest, FailedCloseOfOldKeepsItAndClosesNew) {
  scripts["ndis"].label = "old";
  scripts["ndis"].fail["close"] = adapter::testing::Failure("busy");
  ASSERT_FALSE(Create("ndis"));
  ASSERT_FALSE(StartAll());
  auto old = manager->Get("ndis");
  journal->Take();
  // Replaces the whole script, so the "busy" failure is not passed on to the new inbound. The null
  // journal does not matter, since the constructor in SetUp fills it in.
  scripts["ndis"] = adapter::testing::Labeled(nullptr, "new");
  EXPECT_EQ(Create("ndis").Text(), "close inbound/ndis[ndis]: busy");
  EXPECT_EQ(manager->Get("ndis"), old);
  EXPECT_EQ(journal->Take(), (Calls{"old.close", "new.close"}));
}

// Covers removal of an unknown tag, which is an error, removal before the start, which closes
// nothing, and removal after it, which closes just the named inbound.
TEST_F(InboundManagerTest, RemoveAndGet) {
  EXPECT_EQ(manager->Remove("never").Text(), "invalid argument");
  ASSERT_FALSE(Create("a"));
  ASSERT_FALSE(manager->Remove("a"));
  EXPECT_TRUE(journal->Calls().empty());  // not started: nothing closed
  ASSERT_FALSE(Create("b"));
  ASSERT_FALSE(StartAll());
  journal->Take();
  scripts["b"].fail["close"] = adapter::testing::Failure("stuck");
  ASSERT_FALSE(Create("c"));
  journal->Take();
  EXPECT_FALSE(manager->Remove("c"));
  EXPECT_EQ(journal->Take(), (Calls{"c.close"}));
  EXPECT_EQ(manager->Get("c"), nullptr);
  EXPECT_EQ(manager->Get("wg"), nullptr);
}

// The first two stages pass for both inbounds, then "tun" fails the third. Asking for that same
// stage again throws, so a failed stage cannot be retried on the manager.
TEST_F(InboundManagerTest, StageFailureNamesTheInbound) {
  scripts["tun"].fail["post-start"] = adapter::testing::Failure("boom");
  ASSERT_FALSE(Create("a"));
  ASSERT_FALSE(Create("tun"));
  ASSERT_FALSE(manager->Start(StartStateInitialize));
  ASSERT_FALSE(manager->Start(StartStateStart));
  EXPECT_EQ(manager->Start(StartStatePostStart).Text(), "post-start inbound/ndis[tun]: boom");
  EXPECT_THROW((void)manager->Start(StartStatePostStart), PanicException);
}

// Closing an idle manager succeeds, and inbounds can still be created after it. With two failing
// inbounds around a good one, the close still reaches all three in list order and joins the error
// texts with " | ". A second close has nothing left to do and reports success.
TEST_F(InboundManagerTest, CloseClosesEveryOneAndJoinsFailures) {
  EXPECT_FALSE(manager->Close());  // never started
  scripts["a"].fail["close"] = adapter::testing::Failure("a failed");
  scripts["c"].fail["close"] = adapter::testing::Failure("c failed");
  ASSERT_FALSE(Create("a"));
  ASSERT_FALSE(Create("b"));
  ASSERT_FALSE(Create("c"));
  ASSERT_FALSE(StartAll());
  journal->Take();
  EXPECT_EQ(manager->Close().Text(), "close inbound/ndis[a]: a failed | close inbound/ndis[c]: c failed");
  EXPECT_EQ(journal->Take(), (Calls{"a.close", "b.close", "c.close"}));
  EXPECT_FALSE(manager->Close());
  EXPECT_TRUE(journal->Calls().empty());
  // Nothing is kept after the close: components may hold what holds the manager.
  EXPECT_EQ(manager->Get("a"), nullptr);
  EXPECT_TRUE(manager->Inbounds().empty());
}

// The script moves the fake clock 7 seconds ahead while "a" closes, which is long enough for a
// warning. The close of "b" takes no fake time and gets none, so time spent on one component is
// not charged to the next.
TEST_F(InboundManagerTest, SlowCloseWarnsOnceAndWaits) {
  scripts["a"].on_step = [this](const std::string& step) {
    if (step == "close") clock.Advance(7s);
  };
  ASSERT_FALSE(Create("a"));
  ASSERT_FALSE(Create("b"));
  ASSERT_FALSE(StartAll());
  journal->Take();
  EXPECT_FALSE(manager->Close());
  EXPECT_EQ(journal->Take(), (Calls{"a.close", "b.close"}));
  EXPECT_EQ(log->Messages(common::logger::Level::kWarn),
            (Calls{"close inbound/ndis[a] take too much time to finish!"}));
}

// An endpoint that accepts flows too, as the WireGuard endpoint does.
class InboundEndpoint : public adapter::testing::FakeEndpoint, public Inbound {
 public:
  using FakeEndpoint::FakeEndpoint;
  // FakeEndpoint and Inbound each declare these methods, and an override in one base does not
  // implement the other's. Each is therefore overridden here and forwarded, with the base named so
  // that the call does not recurse.
  std::string Type() const override { return FakeEndpoint::Type(); }
  std::string Tag() const override { return FakeEndpoint::Tag(); }
  Error Start(StartStage stage) override { return FakeEndpoint::Start(stage); }
  Error Close() override { return FakeEndpoint::Close(); }
};

// The endpoint is created only in the endpoint manager, yet Get finds it because its class is also
// an Inbound. Inbounds stays empty, since it lists just the manager's own table.
TEST_F(InboundManagerTest, GetFallsBackToEndpoints) {
  auto reg = endpoint::NewRegistry();
  endpoint::Register<option::NDISInboundOptions>(
      *reg, "wireguard",
      [](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr, std::string tag,
         option::NDISInboundOptions) -> Result<std::shared_ptr<Endpoint>> {
        return std::shared_ptr<Endpoint>(std::make_shared<InboundEndpoint>("wireguard", tag));
      });
  auto eps = endpoint::NewManager(log, reg, &clock);
  auto inbounds = NewManager(log, registry, eps, &clock);
  ASSERT_FALSE(eps->Create(runtime::Background(), nullptr, nullptr, "wg", "wireguard", {}));
  auto found = inbounds->Get("wg");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Type(), "wireguard");
  EXPECT_EQ(inbounds->Get("none"), nullptr);
  EXPECT_TRUE(inbounds->Inbounds().empty());
}

// During a staged start the endpoint manager accepts the start stage but does not pass it to its
// endpoints, so the journal goes from initialize straight to post-start.
TEST_F(InboundManagerTest, EndpointManagerSkipsStartStage) {
  auto reg = endpoint::NewRegistry();
  endpoint::Register<option::NDISInboundOptions>(
      *reg, "wireguard",
      [this](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr, std::string tag,
             option::NDISInboundOptions) -> Result<std::shared_ptr<Endpoint>> {
        return std::shared_ptr<Endpoint>(std::make_shared<adapter::testing::FakeEndpoint>(
            "wireguard", tag, std::vector<std::string>{}, adapter::testing::Labeled(journal, tag)));
      });
  auto eps = endpoint::NewManager(log, reg, &clock);
  ASSERT_FALSE(eps->Create(runtime::Background(), nullptr, nullptr, "wg", "wireguard", {}));
  for (StartStage stage : kListStartStages) ASSERT_FALSE(eps->Start(stage));
  EXPECT_EQ(journal->Take(), (Calls{"wg@initialize", "wg@post-start", "wg@finish-start"}));
  EXPECT_EQ(eps->Get("missing"), nullptr);
  // Created after the start, an endpoint goes through all four stages.
  ASSERT_FALSE(eps->Create(runtime::Background(), nullptr, nullptr, "wg2", "wireguard", {}));
  EXPECT_EQ(journal->Take(), (Calls{"wg2@initialize", "wg2@start", "wg2@post-start", "wg2@finish-start"}));
}

}  // namespace
}  // namespace velkor::adapter::inbound
