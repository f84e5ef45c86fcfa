/*
 * Drives the outbound manager through creation, staged start, replacement, removal and close using
 * scripted fakes. Results are checked through error texts, through a journal that outbounds and
 * endpoints share, and through a recording logger. The fixture's constructors read scripts and
 * deps by tag while an outbound is being built, so a test must fill those maps before it calls
 * Create. Time comes from a fake clock that a script can advance in the middle of a step, so slow
 * steps need no real waiting.
 */
#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "adapter/endpoint/manager.h"
#include "adapter/outbound/manager.h"
#include "adapter/outbound/registry.h"
#include "common/logger/logger_testing.h"
#include "option/outbound.h"

namespace velkor::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using adapter::testing::FakeEndpoint;
using adapter::testing::FakeOutbound;
using adapter::testing::FakeStagedOutbound;
using adapter::testing::Journal;
using adapter::testing::Script;
using Calls = std::vector<std::string>;
using common::logger::Level;

// "staged" builds outbounds with the staged contract, "plain" ones without
// a start or close; dependencies come from deps[tag].
class OutboundManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register<option::StubOptions>(*registry, "staged",
                                  [this](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr,
                                         std::string tag, option::StubOptions) -> Result<std::shared_ptr<Outbound>> {
                                    // The script is copied here, so a later change to scripts[tag]
                                    // reaches only the next outbound created under that tag. A tag
                                    // without an entry gets a default script.
                                    Script s = scripts[tag];
                                    s.journal = journal;
                                    // The label is what the journal shows. It falls back to the
                                    // tag, and a test sets it to tell apart two outbounds that
                                    // share a tag, such as "old" and "new".
                                    if (s.label.empty()) s.label = tag;
                                    return std::shared_ptr<Outbound>(
                                        std::make_shared<FakeStagedOutbound>("staged", tag, deps[tag], s));
                                  });
    Register<option::StubOptions>(*registry, "plain",
                                  [this](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr,
                                         std::string tag, option::StubOptions) -> Result<std::shared_ptr<Outbound>> {
                                    return std::shared_ptr<Outbound>(
                                        std::make_shared<FakeOutbound>("plain", tag, deps[tag]));
                                  });
    endpoint::Register<option::StubOptions>(
        *endpoint_registry, "wireguard",
        [this](const runtime::Context&, std::shared_ptr<Router>, LoggerPtr, std::string tag,
               option::StubOptions) -> Result<std::shared_ptr<Endpoint>> {
          // Endpoints write to the same journal as the outbounds, so one list shows the start
          // order across both kinds.
          return std::shared_ptr<Endpoint>(
              std::make_shared<FakeEndpoint>("wireguard", tag, deps[tag], adapter::testing::Labeled(journal, tag)));
        });
  }
  // The manager is given the endpoint manager that endpoints points to at this moment, so a test
  // that swaps endpoints must do it before calling Make.
  std::shared_ptr<Manager> Make(std::string default_tag = "") {
    auto m = NewManager(log, registry, endpoints, std::move(default_tag), &clock);
    m->Initialize(fallback);
    return m;
  }
  Error Create(Manager& m, const std::string& tag, const std::string& type = "staged") {
    return m.Create(runtime::Background(), nullptr, nullptr, tag, type, {});
  }
  Error CreateEndpoint(const std::string& tag) {
    return endpoints->Create(runtime::Background(), nullptr, nullptr, tag, "wireguard", {});
  }
  Error StartAll(Manager& m) {
    for (StartStage stage : kListStartStages) {
      // The start stage is left out for endpoints because the outbound manager starts them itself,
      // in dependency order with its outbounds.
      if (stage == StartStateInitialize || stage == StartStatePostStart || stage == StartStateStarted) {
        (void)endpoints->Start(stage);
      }
      if (Error err = m.Start(stage)) return err;
    }
    return {};
  }

  // Declared before endpoints, whose initializer takes its address. Members are destroyed in
  // reverse order, so the clock also outlives that manager.
  runtime::FakeClock clock;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::map<std::string, Script> scripts;
  std::map<std::string, std::vector<std::string>> deps;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<Registry> registry = NewRegistry();
  std::shared_ptr<endpoint::Registry> endpoint_registry = endpoint::NewRegistry();
  std::shared_ptr<endpoint::Manager> endpoints = endpoint::NewManager(log, endpoint_registry, &clock);
  std::shared_ptr<Outbound> fallback = std::make_shared<FakeOutbound>("direct", "direct");
};

TEST_F(OutboundManagerTest, DefaultFollowsCreationAndRemoval) {
  auto m = Make();
  EXPECT_EQ(m->Default(), fallback);
  // An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(Create(*m, "B"));
  EXPECT_EQ(m->Default()->Tag(), "A");
  ASSERT_FALSE(m->Remove("A"));
  EXPECT_EQ(m->Default()->Tag(), "B");
  // The exact match also proves that creating A and B logged nothing at this level; only the move
  // from A to B did.
  EXPECT_EQ(log->Messages(Level::kInfo), (Calls{"updated default outbound to B"}));
  ASSERT_FALSE(m->Remove("B"));
  EXPECT_EQ(m->Default(), fallback);
  EXPECT_EQ(m->Create(runtime::Background(), nullptr, nullptr, "", "staged", {}).Text(), "invalid argument");
  EXPECT_EQ(Create(*m, "x", "http").Text(), "outbound type not found: http");
  EXPECT_EQ(m->Remove("A").Text(), "invalid argument");
}

TEST_F(OutboundManagerTest, DefaultTagNamingAnEndpoint) {
  ASSERT_FALSE(CreateEndpoint("wg"));
  auto m = Make("wg");
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(StartAll(*m));
  EXPECT_EQ(m->Default()->Tag(), "wg");
  EXPECT_EQ(m->Outbound("wg")->Type(), "wireguard");
  // The endpoint can be found by tag and can be the default, yet the list holds only A, the
  // manager's own outbound.
  EXPECT_EQ(m->Outbounds().size(), 1u);
}

TEST_F(OutboundManagerTest, DefaultTagNamingNothingFailsBeforeStarting) {
  auto m = Make("missing");
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(m->Start(StartStateInitialize));
  // Drops the initialize step, so an empty journal below proves that A was never started. The
  // default tag is resolved in the start stage, not in initialize.
  journal->Take();
  EXPECT_EQ(m->Start(StartStateStart).Text(), "default outbound not found: missing");
  EXPECT_TRUE(journal->Calls().empty());
}

TEST_F(OutboundManagerTest, StartOrderAndDiagnosis) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> outbounds;  // in creation order
    std::vector<std::pair<std::string, std::vector<std::string>>> endpoints;
    // Steps journaled during the start stage alone, including those that ran before an error.
    Calls started;
    std::string error;
  };
  // Creation order does not decide start order: A needs B, so B starts first in both of the first
  // two cases. In "missing", C has already started when A's lookup of X fails, and it is not
  // closed again. When E itself lacks X, the error names E, as seen from A.
  std::vector<Case> cases = {
      {"dependency listed after", {{"A", {"B"}}, {"B", {}}}, {}, {"B@start", "A@start"}, ""},
      {"dependency listed before", {{"B", {}}, {"A", {"B"}}}, {}, {"B@start", "A@start"}, ""},
      {"cycle", {{"A", {"B"}}, {"B", {"A"}}}, {}, {}, "circular outbound dependency: A -> B -> A"},
      {"missing", {{"C", {}}, {"A", {"X"}}}, {}, {"C@start"}, "dependency[X] not found for outbound[A]"},
      {"endpoint with a missing dependency", {{"A", {"E"}}}, {{"E", {"X"}}}, {}, "dependency[E] not found for outbound[A]"},
      {"outbound through an endpoint", {{"A", {"E"}}}, {{"E", {}}}, {"E@start", "A@start"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own endpoint manager, or the E of one case would still be present in the
    // next.
    endpoints = endpoint::NewManager(log, endpoint_registry, &clock);
    deps.clear();
    auto m = Make();
    for (const auto& [tag, d] : c.outbounds) {
      deps[tag] = d;
      ASSERT_FALSE(Create(*m, tag));
    }
    for (const auto& [tag, d] : c.endpoints) {
      deps[tag] = d;
      ASSERT_FALSE(CreateEndpoint(tag));
    }
    // Endpoints get only the initialize stage here. The E@start expected in the last case
    // therefore has to come from the outbound manager's own Start.
    ASSERT_FALSE(endpoints->Start(StartStateInitialize));
    ASSERT_FALSE(m->Start(StartStateInitialize));
    journal->Take();
    EXPECT_EQ(m->Start(StartStateStart).Text(), c.error);
    EXPECT_EQ(journal->Take(), c.started);
  }
}

TEST_F(OutboundManagerTest, StartFailureNamesTheOutbound) {
  auto m = Make();
  scripts["A"].fail["start"] = adapter::testing::Failure("refused");
  scripts["B"].fail["post-start"] = adapter::testing::Failure("late");
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(m->Start(StartStateInitialize));
  EXPECT_EQ(m->Start(StartStateStart).Text(), "start outbound/staged[A]: refused");
  // A second manager is used because the first has already failed in its start stage, and B must
  // get past that stage to fail in post-start.
  auto m2 = Make();
  ASSERT_FALSE(Create(*m2, "B"));
  ASSERT_FALSE(m2->Start(StartStateInitialize));
  ASSERT_FALSE(m2->Start(StartStateStart));
  EXPECT_EQ(m2->Start(StartStatePostStart).Text(), "post-start outbound/staged[B]: late");
  // Asking for the start stage again after post-start was attempted throws instead of returning an
  // Error.
  EXPECT_THROW((void)m2->Start(StartStateStart), PanicException);
}

// A refused Remove changes nothing: the outbound stays in place.
TEST_F(OutboundManagerTest, RemoveOfADependencyChangesNothing) {
  auto m = Make();
  deps["A"] = {"B"};
  ASSERT_FALSE(Create(*m, "B"));
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(StartAll(*m));
  journal->Take();
  EXPECT_EQ(m->Remove("B").Text(), "outbound[B] is depended by A");
  ASSERT_NE(m->Outbound("B"), nullptr);
  EXPECT_EQ(m->Default()->Tag(), "B");
  EXPECT_EQ(m->Outbounds().size(), 2u);
  EXPECT_TRUE(journal->Calls().empty());
  // The dependent goes first: once A is gone nothing needs B, so the same removal that was refused
  // above now succeeds.
  ASSERT_FALSE(m->Remove("A"));
  ASSERT_FALSE(m->Remove("B"));
  EXPECT_EQ(journal->Take(), (Calls{"A.close", "B.close"}));
}

// A replaced outbound's entries leave its dependencies' lists.
TEST_F(OutboundManagerTest, ReplacementDropsOldDependencies) {
  auto m = Make();
  deps["A"] = {"B"};
  ASSERT_FALSE(Create(*m, "B"));
  ASSERT_FALSE(Create(*m, "A"));
  deps["A"] = {};
  ASSERT_FALSE(Create(*m, "A"));
  // Had the first A's entry stayed behind, this would be refused with "outbound[B] is depended by
  // A", although the present A has no dependencies.
  EXPECT_FALSE(m->Remove("B"));
}

TEST_F(OutboundManagerTest, ReplaceAfterStartClosesOldFirstAndKeepsDefault) {
  auto m = Make();
  scripts["A"].label = "old";
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(Create(*m, "B"));
  ASSERT_FALSE(StartAll(*m));
  journal->Take();
  scripts["A"].label = "new";
  ASSERT_FALSE(Create(*m, "A"));
  // The old outbound is closed before the new one is initialized, and the new one then runs
  // through all four stages to catch up with a manager that is already started.
  EXPECT_EQ(journal->Take(),
            (Calls{"old.close", "new@initialize", "new@start", "new@post-start", "new@finish-start"}));
  // Compares pointers, so the default must be the new object and not merely one with the same tag.
  EXPECT_EQ(m->Default(), m->Outbound("A"));
  // Replacement moves the entry to the end of the list: A, B becomes B, A.
  EXPECT_EQ(m->Outbounds().back()->Tag(), "A");
  // A new one that fails a stage is closed and not kept.
  scripts["C"].fail["start"] = adapter::testing::Failure("nope");
  EXPECT_EQ(Create(*m, "C").Text(), "start outbound/staged[C]: nope");
  EXPECT_EQ(journal->Take(), (Calls{"C@initialize", "C@start", "C.close"}));
  EXPECT_EQ(m->Outbound("C"), nullptr);
}

TEST_F(OutboundManagerTest, DefaultTagCreatedAfterStartIsLogged) {
  auto m = Make("T");
  ASSERT_FALSE(Create(*m, "T"));
  ASSERT_FALSE(StartAll(*m));
  // T became the default before the start, which is not logged. Replacing it once the manager is
  // running is.
  EXPECT_TRUE(log->Messages(Level::kInfo).empty());
  ASSERT_FALSE(Create(*m, "T"));
  EXPECT_EQ(log->Messages(Level::kInfo), (Calls{"updated default outbound to T"}));
}

TEST_F(OutboundManagerTest, CloseSkipsOutboundsWithoutClose) {
  auto m = Make();
  scripts["slow"].on_step = [this](const std::string& step) {
    // Advancing the clock inside the step makes the manager measure a close of 6 seconds, enough
    // for the warning checked below.
    if (step == "close") clock.Advance(6s);
  };
  scripts["slow"].fail["close"] = adapter::testing::Failure("late");
  ASSERT_FALSE(Create(*m, "slow"));
  // This one has no close step, so Close has to pass over it and report only the failure of the
  // other.
  ASSERT_FALSE(Create(*m, "p", "plain"));
  ASSERT_FALSE(StartAll(*m));
  journal->Take();
  EXPECT_EQ(m->Close().Text(), "close outbound/staged[slow]: late");
  EXPECT_EQ(journal->Take(), (Calls{"slow.close"}));
  EXPECT_EQ(log->Messages(Level::kWarn), (Calls{"close outbound/staged[slow] take too much time to finish!"}));
  // The script would still fail a close, so a second Close without an error shows that the
  // outbound is not closed again.
  EXPECT_FALSE(m->Close());
}

TEST_F(OutboundManagerTest, SlowStartWarns) {
  auto m = Make();
  // Set before Create, because the constructor copies the script. A slow step only warns; the
  // start itself succeeds.
  scripts["A"].on_step = [this](const std::string& step) {
    if (step == "start") clock.Advance(11s);
  };
  ASSERT_FALSE(Create(*m, "A"));
  ASSERT_FALSE(StartAll(*m));
  EXPECT_EQ(log->Messages(Level::kWarn), (Calls{"start outbound/staged[A] take too much time to finish!"}));
}

}  // namespace
}  // namespace velkor::adapter::outbound
