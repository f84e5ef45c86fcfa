/*
 * Checks LoadFixture from both sides: a full fixture must reach the coordinator's table, its route
 * filter and the metadata of a flow, and faulty ones must be refused with a message that names the
 * fault. Each test and each faulty case uses a fresh coordinator, so nothing carries over.
 */
#include "vrnengine/fixture.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace velkor::tools::vrnengine {
namespace {

// The two routes differ in the network of their first hop, so eth0's prefix separates them. wlan0
// leaves out tcp_routes and hop_prefix to exercise absent keys.
constexpr const char* kFixture = R"({
  "credentials": {"user_id": "u1", "session_id": "s1", "routes": 4},
  "node": {"id": "relayA", "name": "relay-a"},
  "server_version": {"port": 7443},
  "relay_route": {"tag": "relayA-ipv4-udp", "addr": "10.77.0.2", "routes": [
    {"hops": [{"ip": "10.77.0.2"}], "udp_available": true},
    {"hops": [{"ip": "10.77.1.2"}], "udp_available": true}]},
  "profile_interfaces": {"p1": ["eth0", "wlan0"]},
  "interfaces": {"eth0": {"udp_routes": 1, "tcp_routes": 0, "hop_prefix": "10.77.0."},
                 "wlan0": {"udp_routes": 2}}
})";

TEST(Fixture, LoadsTheAnswersAndGivesThemToEveryFlow) {
  FixtureCoordinator c;
  ASSERT_FALSE(LoadFixture(kFixture, c));
  auto t = c.Table();
  ASSERT_TRUE(t.credentials);
  EXPECT_EQ(t.credentials->user_id(), "u1");
  EXPECT_EQ(t.credentials->routes(), 4u);
  EXPECT_EQ(t.server_version->port(), 7443u);
  EXPECT_EQ(t.profile_interfaces["p1"], (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(t.udp_routes["eth0"], 1u);
  EXPECT_EQ(t.udp_routes["wlan0"], 2u);
  // Looked up with count, since operator[] would insert a zero and hide that an absent key leaves
  // no entry.
  EXPECT_EQ(t.tcp_routes.count("wlan0"), 0u);

  // eth0 keeps only the entries of its own network; wlan0 names no prefix.
  auto route = t.relay_routes.at("relayA-ipv4-udp");
  adapter::RefList<data::NodeRoute> routes;
  for (const auto& r : route->routes()) routes.push_back(std::make_shared<data::NodeRoute>(r));
  ASSERT_TRUE(t.dead_filter);
  auto eth0 = t.dead_filter("p1", "eth0", routes);
  ASSERT_EQ(eth0.size(), 1u);
  EXPECT_EQ(eth0[0]->hops(0).ip(), "10.77.0.2");
  EXPECT_EQ(t.dead_filter("p1", "wlan0", routes).size(), 2u);

  adapter::InboundContext m;
  c.Selection().FindBestNode(m);
  ASSERT_TRUE(m.Node && m.RelayRoute && m.ServerVersion);
  EXPECT_EQ(m.Node->id(), "relayA");
  EXPECT_EQ(m.RelayRoute->routes_size(), 2);
  // Shows that the override still passes through the recording base call.
  EXPECT_EQ(c.Count("FindBestNode"), 1u);
}

TEST(Fixture, RefusesBadFixturesWithTheirFault) {
  // Holds the four required records without the outer braces, so that a case can append one faulty
  // section and still get past the check for missing records.
  const std::string records = R"("credentials": {"user_id": "u"}, "node": {"id": "n"}, "server_version": {"port": 1},
    "relay_route": {"tag": "t"})";
  struct Case {
    std::string text, fault;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"node": {"id": "n"}})", "are required"},
      {R"({"credentials": {"user_id": "u"}, "node": 3})", "node is not an object"},
      {R"({"credentials": {"routes": "many"}, "node": {"id": "n"}})", "fixture: credentials"},
      {"{" + records + R"(, "profile_interfaces": {"p1": "eth0"}})", "profile_interfaces.p1 is not a list"},
      {"{" + records + R"(, "profile_interfaces": {"p1": [1]}})", "not a name"},
      {"{" + records + R"(, "interfaces": {"eth0": {"udp_routes": -1}}})", "not a count"},
      {"{" + records + R"(, "interfaces": {"eth0": {"udp_routes": 1.5}}})", "not a count"},
      {"{" + records + R"(, "interfaces": {"eth0": {"tcp_routes": "2"}}})", "not a count"},
      {"{" + records + R"(, "interfaces": {"eth0": {"hop_prefix": 10}}})", "hop_prefix is not text"},
  };
  for (const auto& c : cases) {
    FixtureCoordinator fake;
    Error err = LoadFixture(c.text, fake);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Text().find(c.fault), std::string::npos) << c.text << ": " << err.Text();
    // Credentials reach the table in the Script call, after the checks, so null here shows that it
    // did not run.
    EXPECT_FALSE(fake.Table().credentials) << "nothing loaded: " << c.text;
  }
}

}  // namespace
}  // namespace velkor::tools::vrnengine
