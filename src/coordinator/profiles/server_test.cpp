// A title state saved against tools/coordserver: the own profile states that
// lost a group are written back to the server, announced and their relay
// sessions told; an unchanged save writes nothing but derives the effective
// states again.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "common/base64/base64.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator::profiles {
namespace {

using fakes::Eventually;
using testing::CoordServer;

// Runs a coordinator against a test coordination server over a WebSocket and checks what saving a
// title state does to the profiles under that title. The catalogue is loaded into the server
// first, then the coordinator connects, and its sinks and callbacks record router rules, relay
// notices and announcements in locals that share one mutex. Each later step builds on the state
// left by the one before, so the steps can't be reordered. Server traffic is judged by counting
// quoted keys in the text of the received messages.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Base64 lets the rule sit inside the profile's JSON string without escaping its quotes.
std::string Rule64() {
  std::string rule = R"({"version":1,"rules":[{"process_name":["game.exe"]}]})";
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rule.data()), rule.size()));
}

// The id and title are pasted in unescaped, so they must not contain quotes or backslashes.
std::string ProfileJSON(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","title_id":")" + title + R"(","route_action":"route","rule":")" + Rule64() + "\"}";
}

TEST(TitleStateSaveServerTest, ClearedOwnStatesAreWrittenAnnouncedAndTheirSessionsTold) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  // Title t1 prefers TCP. Under it p2 has its own TCP and a connection count, p1 its own UDP, and
  // p3 no preference, so p3 follows the title. q1 has its own TCP but belongs to t2, which makes
  // it the control that a save of t1 must leave alone.
  ASSERT_EQ(server.Control("POST", "/catalog",
                           R"({"nodes":[{"id":"n1"},{"id":"n2"},{"id":"n3"}],)"
                           R"("node_groups":[{"id":"g1","node_ids":["n1","n3","gone"]}],)"
                           R"("titles":[{"id":"t1","enabled":true},{"id":"t2","enabled":true}],"profiles":[)" +
                               ProfileJSON("p1", "t1") + "," + ProfileJSON("p2", "t1") + "," +
                               ProfileJSON("p3", "t1") + "," + ProfileJSON("q1", "t2") +
                               R"(],"user_data":{"title_states":{)"
                               R"("t1":{"titleId":"t1","active":true,"preferred_transport":"PREFERRED_TRANSPORT_TCP"},)"
                               R"("t2":{"titleId":"t2","active":true}},"profile_states":{)"
                               R"("p2":{"profileId":"p2","titleId":"t1","active":true,"preferred_transport":"PREFERRED_TRANSPORT_TCP","tcp_connections":2},)"
                               R"("p1":{"profileId":"p1","titleId":"t1","active":true,"preferred_transport":"PREFERRED_TRANSPORT_UDP"},)"
                               R"("p3":{"profileId":"p3","titleId":"t1","active":true},)"
                               R"("q1":{"profileId":"q1","titleId":"t2","active":true,"preferred_transport":"PREFERRED_TRANSPORT_TCP"}}}})"),
            "{}");

  // Guards the three containers below, which the callbacks fill while the test body reads them.
  // They are declared before the coordinator because the callbacks hold references to them.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> router;
  std::vector<std::string> notified;
  std::vector<std::vector<std::string>> announced;
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  fakes::SinkRulesInto(o.profile_sinks, mu, router);
  o.notify_relay_profile_updated = [&](const std::string& id) {
    std::lock_guard lock(mu);
    notified.push_back(id);
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "profile_states") return;
    auto* list = std::any_cast<RefList<data::ProfileState>>(&value);
    if (!list) return;  // the user data's map
    std::vector<std::string> ids;
    for (const auto& s : *list) ids.push_back(s->profileid());
    std::lock_guard lock(mu);
    announced.push_back(ids);
  });
  for (uint8_t stage : {1, 2}) (void)c->Start({stage});
  // Transport, endpoint and token are all set before Connect, which uses the server's loopback
  // port.
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
  c->Parts().session->SetToken("t");
  Error err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return router.size() == 4;
  }));
  ASSERT_NE(c->Data().GetProfileState("p3"), nullptr);
  // p3 has no transport of its own, so this TCP can only come from t1.
  EXPECT_EQ(c->Data().GetProfileState("p3")->preferred_transport(), data::PREFERRED_TRANSPORT_TCP);
  // Each installed profile told its relay sessions once; the save's notices
  // are counted from here.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    std::set<std::string> ids(notified.begin(), notified.end());
    return ids == std::set<std::string>{"p1", "p2", "p3", "q1"};
  }));
  {
    // Only the notices are reset. The later check for exactly one announcement therefore also
    // requires that connecting announced no such list.
    std::lock_guard lock(mu);
    notified.clear();
  }

  // Only the preferred transport changes.
  auto saved = std::make_shared<data::TitleState>(*c->Parts().user_data->GetTitleState("t1"));
  saved->set_preferred_transport(data::PREFERRED_TRANSPORT_UDP);
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(saved));
  EXPECT_TRUE(Eventually([&] {
    return Occurrences(server.Control("GET", "/received"), "\"SAVE_TITLE_STATE\"") == 1;
  }));
  // One snapshot serves all the checks below. It is taken as soon as the title's save shows up, so
  // the profile writes must have reached the server by then.
  std::string got = server.Control("GET", "/received");
  EXPECT_EQ(Occurrences(got, "\"SAVE_PROFILE_STATE\""), 2u) << got;
  for (const char* id : {"p1", "p2"}) {
    auto at = got.find("\"profileId\": \"" + std::string(id) + "\"");
    ASSERT_NE(at, std::string::npos) << id;
  }
  // q1 is under another title and p3 had no preference to lose. Finding p1 and p2 above with the
  // same spacing shows that these misses are not a formatting mismatch.
  EXPECT_EQ(got.find("\"profileId\": \"q1\""), std::string::npos);
  EXPECT_EQ(got.find("\"profileId\": \"p3\""), std::string::npos);
  // The writes carry no transport of their own; the title's save does.
  EXPECT_EQ(Occurrences(got, "\"preferred_transport\""), 1u) << got;
  // p2 loses only its transport; its connection count must survive the write.
  EXPECT_EQ(Occurrences(got, "\"tcp_connections\": 2"), 1u) << got;
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !announced.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(announced.size(), 1u);
    // Only profiles whose own state changed are announced, while the relay notices cover
    // everything under t1. That includes p3, which moves from TCP to UDP through the title, and
    // p1, which is UDP before and after.
    EXPECT_EQ(announced[0], (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(notified, (std::vector<std::string>{"p1", "p2", "p3"}));
  }
  // Tests presence rather than value, since reading an unset field would just give its default.
  EXPECT_FALSE(c->Parts().user_data->GetProfileOwn("p2")->has_preferred_transport());
  EXPECT_EQ(c->Parts().user_data->GetProfileOwn("p2")->tcp_connections(), 2u);
  EXPECT_TRUE(c->Parts().user_data->GetProfileOwn("q1")->has_preferred_transport());
  for (const char* id : {"p1", "p2", "p3"}) {
    EXPECT_EQ(c->Data().GetProfileState(id)->preferred_transport(), data::PREFERRED_TRANSPORT_UDP) << id;
  }

  // The same state again: no profile write, no notice, the effective states
  // derived again from the stored title state.
  auto again = std::make_shared<data::TitleState>(*saved);
  again->set_preferred_transport(data::PREFERRED_TRANSPORT_UDP);
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(again));
  EXPECT_TRUE(Eventually([&] {
    return Occurrences(server.Control("GET", "/received"), "\"SAVE_TITLE_STATE\"") == 2;
  }));
  // Taken after the second save, so the comparison below isolates the third. It compares the
  // records' identity, not their contents.
  auto before = c->Data().GetProfileState("p3");
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), "\"SAVE_PROFILE_STATE\""), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(notified.size(), 3u);
  }
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(again));
  EXPECT_NE(c->Data().GetProfileState("p3"), before);  // a fresh effective record

  // An override of p3 shadows the server's profile in its router rule; a
  // clear puts the server's back.
  auto action = [&] {
    std::lock_guard lock(mu);
    auto it = router.find("p3");
    return it != router.end() && it->second->Action() ? it->second->Action()->Type() : std::string();
  };
  EXPECT_EQ(action(), "find-node");
  EXPECT_FALSE(c->Drafts().SetProfileOverride({"p3", R"({"version":1,"rules":[{"process_name":["other.exe"]}]})", 0, "block",
                                      {}, 1}));
  // Checked without waiting, so the override must be in the router by the time the call returns.
  // In the router "block" shows up as "reject", and "route" as "find-node".
  EXPECT_EQ(action(), "reject");
  EXPECT_EQ(c->Catalogue().GetProfile("p3")->route_action(), "route");  // the store keeps the server's
  c->Drafts().ClearProfileOverrides();
  EXPECT_EQ(action(), "find-node");

  // Node groups: the listed nodes the store has; an unknown or empty group
  // admits every node.
  EXPECT_EQ(c->Drafts().NodeGroupNodeCount("g1"), 2);
  EXPECT_EQ(c->Drafts().NodeGroupNodeCount(""), 3);
  EXPECT_EQ(c->Drafts().NodeGroupNodeCount("nope"), 3);

  cancel();
  (void)c->Close();
  // The callbacks refer to locals of this test, so the tasks have to end before it returns.
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

}  // namespace
}  // namespace velkor::coordinator::profiles
