/*
 * Checks the fakes that unit tests lean on, so that a failure elsewhere can be put down to the
 * code under test. The first test goes through a whole FakeCoordinator and its optional contracts;
 * the other two drive a FakeRelaySelector directly over a book of their own. The pattern is the
 * same throughout: script the book's table, call the fake, then compare the answers with what was
 * recorded or kept.
 */
#include "adapter/fakecoordinator.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::adapter::testing {
namespace {

TEST(FakeCoordinator, OptionalContractsAreOfferedUntilSwitchedOff) {
  auto fake = std::make_shared<FakeCoordinator>();
  std::shared_ptr<Coordinator> c = fake;
  EXPECT_NE(OptionalOf(c).path_scorer, nullptr);
  EXPECT_NE(OptionalOf(c).dead_entry_filter, nullptr);
  EXPECT_NE(OptionalOf(c).link_quality, nullptr);
  EXPECT_NE(OptionalOf(c).protocol_settings, nullptr);

  // OptionalOf is asked again after each change, so the switches must show in the next answer and
  // leave the other contracts as they were.
  fake->optional->Offer(FakeContract::PathScore, false);
  fake->optional->Offer(FakeContract::LinkQuality, false);
  EXPECT_EQ(OptionalOf(c).path_scorer, nullptr);
  EXPECT_EQ(OptionalOf(c).link_quality, nullptr);
  EXPECT_NE(OptionalOf(c).dead_entry_filter, nullptr);
  EXPECT_NE(OptionalOf(c).protocol_settings, nullptr);

  fake->optional->OfferNone();
  EXPECT_EQ(OptionalOf(c).protocol_settings, nullptr);
  // One contract can be switched back on after all were withdrawn.
  fake->optional->Offer(FakeContract::PathDemote, true);
  ASSERT_NE(OptionalOf(c).path_demoter, nullptr);
  // The table's key is interface, path and protocol joined by bars, so the same path asked with
  // tcp below is a different key and misses.
  fake->Script([](FakeTable& t) { t.demoted.insert("eth0|a->b|udp"); });
  EXPECT_TRUE(OptionalOf(c).path_demoter->PathDemoted("eth0", "a->b", "udp"));
  EXPECT_FALSE(OptionalOf(c).path_demoter->PathDemoted("eth0", "a->b", "tcp"));
  auto calls = fake->Calls("PathDemoted");
  // The hit and the miss are both recorded, in call order.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"eth0", "a->b", "tcp"}));
}

TEST(FakeRelaySelector, RegistrationsAnswerPublishesUntilUnregistered) {
  auto book = std::make_shared<FakeBook>();
  FakeRelaySelector fake(book);
  auto id = common::uuid::NewV6();
  int routes = 0, empties = 0;
  fake.RegisterRelayRouteSession("r1-ipv4-udp", "p1", id, [&](Ref<data::RelayRoute> r) { r ? routes++ : empties++; });
  // Ignored: zero UUID, empty key.
  fake.RegisterRelayRouteSession("r1-ipv4-udp", "p1", common::uuid::UUID{}, [&](Ref<data::RelayRoute>) { routes++; });
  fake.RegisterRelayRouteSession("", "p1", common::uuid::NewV6(), [&](Ref<data::RelayRoute>) { routes++; });
  // One session is reached: the two registrations ignored above are not counted.
  EXPECT_EQ(fake.PublishRoute("r1-ipv4-udp", MakeRelayRoute("r1-ipv4-udp", {MakeNodeRoute({"10.0.0.1"})})), 1u);
  // A profile publish calls the session with an empty route, which is the one counted in empties.
  EXPECT_EQ(fake.PublishProfile("p1"), 1u);
  fake.UnregisterRelayRouteSession("r1-ipv4-udp", "p1", id);
  EXPECT_EQ(fake.PublishRoute("r1-ipv4-udp", nullptr), 0u);
  EXPECT_EQ(fake.PublishProfile("p1"), 0u);
  EXPECT_EQ(routes, 1);
  EXPECT_EQ(empties, 1);
  // Ignored registrations are still recorded, hence three.
  EXPECT_EQ(book->Count("RegisterRelayRouteSession"), 3u);
}

TEST(FakeRelaySelector, NextRelayFollowsTheScriptAndLegsAndCountersAreKept) {
  auto book = std::make_shared<FakeBook>();
  FakeRelaySelector fake(book);
  auto next = MakeRelayRoute("r2", {MakeNodeRoute({"10.0.0.2"})});
  // The answers are used up in order: true together with the route r2, then false.
  book->Script([&](FakeTable& t) {
    t.next_relay = {true, false};
    t.next_relay_routes = {next};
  });
  InboundContext m;
  EXPECT_FALSE(fake.NextRelay(m));  // no node: never moved, answer not used
  m.Node = std::make_shared<data::Node>();
  // The call without a node left the script untouched, so this one still gets the first answer,
  // true.
  EXPECT_TRUE(fake.NextRelay(m));
  EXPECT_EQ(m.RelayRoute, next);
  // The scripted false also clears the node, so the call after it is again one without a node.
  EXPECT_FALSE(fake.NextRelay(m));
  EXPECT_EQ(m.Node, nullptr);
  EXPECT_FALSE(fake.NextRelay(m));
  EXPECT_EQ(fake.RejectConnection(m).String(), "rejected by Velkor: no server can carry this connection");

  auto id = common::uuid::NewV6();
  fake.SetRelaySessionLegs("p1", "r1", id, std::vector<RelayLeg>{RelayLeg{"eth0", "udp", "10.0.0.1", false}});
  EXPECT_EQ(fake.SessionLegs().at(id.String()).size(), 1u);
  // An empty list is a report; no list withdraws.
  fake.SetRelaySessionLegs("p1", "r1", id, std::vector<RelayLeg>{});
  EXPECT_TRUE(fake.SessionLegs().at(id.String()).empty());
  fake.SetRelaySessionLegs("p1", "", id, std::nullopt);
  EXPECT_TRUE(fake.SessionLegs().empty());

  // The pair adds to running totals kept by profile and interface: 10 + 5 up and 3 down.
  auto [up, down] = fake.RelayLegCounters("p1", "eth0");
  up(10);
  down(3);
  up(5);
  EXPECT_EQ(fake.CountedUp("p1", "eth0"), 15);
  EXPECT_EQ(fake.CountedDown("p1", "eth0"), 3);
}

}  // namespace
}  // namespace velkor::adapter::testing
