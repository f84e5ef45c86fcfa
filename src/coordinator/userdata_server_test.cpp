// The user's data against tools/coordserver: title and profile states of
// the user data becoming rules, a pushed title state switching them off,
// visits and saves reaching the server, relay service versions offered out
// of order, GeoIP overrides reaching the reader; and the offline write
// queue with the server cut off by nftables in a namespace of the test's
// own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/base64/base64.h"
#include "common/logger/logger_testing.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/testing.h"
#include "data/records.h"
#include "geoip/reader.h"
#include "netns/netns.h"
#include "route/rule/rule.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
using testing::CoordServer;
namespace fs = std::filesystem;
namespace netns = tools::netns;

// The search restarts one character after each match, so overlapping matches count too: "aaa"
// holds "aa" twice.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The catalog carries a profile's rule as base64 of its JSON text, so the quotes in the rule need
// no escaping inside the catalog's own JSON.
std::string Rule64() {
  std::string rule = R"({"version":1,"rules":[{"process_name":["game.exe"],"domain_suffix":["game.example"]}]})";
  return common::base64::Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rule.data()), rule.size()));
}

// A failed lookup and an address without a record both come back as "", so a test against ""
// cannot tell them apart. The parsed address is dereferenced unchecked: ip must be a valid
// literal.
std::string Country(const std::shared_ptr<geoip::Reader>& reader, const char* ip) {
  auto geo = reader->Lookup(*common::netip::ParseAddr(ip));
  return geo.Ok() && *geo ? (*geo)->Country : "";
}

// The sections build on each other: the version, overrides and close count left by one are the
// starting point of the next, so moving a block changes the numbers expected further down. Pushes
// are handled on other tasks, hence results are polled with Eventually rather than read straight
// after Control returns.
TEST(UserDataServerTest, StatesVisitsVersionsAndOverrides) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  auto loaded = geoip::New();
  if (!loaded.Ok()) GTEST_SKIP() << "no country tables: " << loaded.Err().Text();
  // The test keeps its own reference to the reader it hands to the coordinator, so Country sees
  // each replacement of the overrides.
  auto reader = *loaded;
  CoordServer server;
  ASSERT_NE(server.ws, 0);
  // Title t1 and its profile p1 both start with an active state, and the rule is expected in the
  // router only on that footing. This has to be in place before Connect, since the coordinator
  // fetches it then.
  ASSERT_EQ(server.Control("POST", "/catalog",
                           R"({"titles":[{"id":"t1","enabled":true}],)"
                           R"("profiles":[{"id":"p1","title_id":"t1","flags":16384,"route_action":"route","rule":")" +
                               Rule64() + R"("}],)"
                           R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                           R"("profile_states":{"p1":{"profileId":"p1","active":true}}}})"),
            "{}");
  ASSERT_EQ(server.Control("POST", "/answer",
                           R"({"UPDATE_SERVER_VERSIONS":{"type":"CMD_VERSIONS_DATA","record":"ServerVersionDataPayload",)"
                           R"("json":{"service":{"id":7,"name":"relay","version":"1.4","port":443,)"
                           R"("updated_at":"2024-05-01T10:00:00Z"}}},)"
                           R"("UPDATE_GET_GEOIP_OVERRIDES":{"type":"CMD_GEOIP_OVERRIDES_DATA",)"
                           R"("record":"GeoipOverridesDataPayload","json":{"update":{},"overrides":[)"
                           R"({"id":"o1","cidr":"10.1.2.3/8","country":"DE"},)"
                           R"({"id":"o2","cidr":"10.1.0.0/16","country":"NL"},)"
                           R"({"id":"o3","cidr":"10.0.0.0/33","country":"XX"}]}}})"),
            "{}");

  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  // Guards router, closes and title_events, which callbacks fill while the test body reads them.
  // All are declared ahead of the coordinator, so they outlive it.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> router;
  std::vector<std::pair<std::string, bool>> closes;
  std::vector<std::any> title_events;
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.client_version = "2.0.1";
  o.core_version = "1.4.0";
  o.logger = log;
  o.geoip_reader = [reader] { return reader; };
  fakes::SinkRulesInto(o.profile_sinks, mu, router);
  o.title_connections_closing = [&](const std::string& id, bool all) {
    std::lock_guard lock(mu);
    closes.emplace_back(id, all);
  };
  // Takes mu itself, as close_count does; calling either with mu already held would deadlock,
  // since std::mutex is not recursive.
  auto has_rule = [&] {
    std::lock_guard lock(mu);
    return router.count("p1") > 0;
  };
  auto close_count = [&] {
    std::lock_guard lock(mu);
    return closes.size();
  };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  // Registered before the stages start, so no title_states event can slip past. The value is kept
  // as std::any and cast back to its list type where the events are checked.
  c->Messages().Listen([&](std::string_view event, const std::any& value) {
    if (event != "title_states") return;
    std::lock_guard lock(mu);
    title_events.push_back(value);
  });
  for (uint8_t stage : {1, 2}) (void)c->Start({stage});
  c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
  c->Parts().session->AppendDiscoveredEndpoints({"127.0.0.1:" + std::to_string(server.ws)});
  c->Parts().session->SetToken("t");
  Error err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();

  // User data: the title on, its profile's own state on: the rule is in.
  EXPECT_TRUE(Eventually(has_rule));
  // Fatal on null because the save further down copies from this same state through the pointer.
  ASSERT_NE(c->Parts().user_data->GetTitleState("t1"), nullptr);
  ASSERT_EQ(c->User().GetProfileStates().count("p1"), 1u);
  EXPECT_EQ(close_count(), 1u);  // the title's first application

  // Versions: the poll took id 7; an older copy pushed is ignored, another
  // port offered as data (older) switches.
  ASSERT_NE(c->UserAccount().GetServerVersion(), nullptr);
  // Nothing was held before the poll, so Offer had no time to compare and took id 7 as it came.
  EXPECT_EQ(c->UserAccount().GetServerVersion()->port(), 443);
  auto poll = log->Containing(Level::kDebug, "relay service poll: ");
  ASSERT_EQ(poll.size(), 1u);
  // The text is that of ServerVersionChoiceLine, letter for letter; a change of wording there has
  // to be repeated here and in the partial matches below.
  EXPECT_EQ(poll[0],
            "relay service poll: client_version=2.0.1 app_version=1.4.0 | chosen=relay 1.4 (id 7, port 443) "
            "updated=2024-05-01T10:00:00Z | held=none | switched (new connections use it, live ones stay on their "
            "port)");
  // A taken offer also moves the watermark to its updated_at.
  EXPECT_EQ(c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_SERVER_VERSIONS),
            ParseRFC3339("2024-05-01T10:00:00Z"));
  // Same id and port as the held version but one second older, 09:59:59 against 10:00:00, so Offer
  // keeps the held one.
  EXPECT_NE(server.Control("POST", "/push",
                           R"({"type":"BROADCAST_VERSION","record":"ServerVersionDataPayload","json":{"service":)"
                           R"({"id":7,"name":"relay","version":"1.4","port":443,"updated_at":"2024-05-01T09:59:59Z"}}})"),
            "");
  EXPECT_TRUE(Eventually([&] {
    return log->Containing(Level::kDebug, "| same service but older (out of order), ignored").size() == 1;
  }));
  // The word before the colon is the source handed to HandleVersionFrom: a broadcast counts as
  // "push", while CMD_VERSIONS_DATA below counts as "data".
  EXPECT_TRUE(Eventually([&] { return log->Containing(Level::kDebug, "relay service push: ").size() == 1; }));
  // Port 8443 makes this a different service by SameService, so its 2020 date is never compared
  // and the switch goes through.
  EXPECT_NE(server.Control("POST", "/push",
                           R"({"type":"CMD_VERSIONS_DATA","record":"ServerVersionDataPayload","json":{"service":)"
                           R"({"id":7,"name":"relay","version":"1.4","port":8443,"updated_at":"2020-01-01T00:00:00Z"}}})"),
            "");
  EXPECT_TRUE(Eventually([&] { return c->UserAccount().GetServerVersion()->port() == 8443; }));
  EXPECT_TRUE(Eventually([&] {
    return log->Containing(Level::kInfo, "relay service: relay 1.4 (id 7, port 443) -> relay 1.4 (id 7, port 8443) "
                                         "(new connections; live ones stay on their port)")
               .size() == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return log->Containing(Level::kDebug, "relay service data: ").size() == 1; }));
  // An empty payload parses well but has no service. That is not an error: a null offer goes to
  // the slot, and port 8443 stays in place.
  EXPECT_NE(server.Control("POST", "/push", R"({"type":"CMD_VERSIONS_DATA","record":"ServerVersionDataPayload",)"
                                            R"("json":{}})"),
            "");
  EXPECT_TRUE(Eventually([&] {
    return log->Containing(Level::kDebug, "| no service in the reply, kept current").size() == 1;
  }));

  // Overrides: the longer prefix wins; the bad one was skipped.
  EXPECT_EQ(Country(reader, "10.1.5.5"), "NL");
  // Only o1 covers this address, which also shows that its host bits did not narrow the match.
  EXPECT_EQ(Country(reader, "10.200.0.1"), "DE");
  // o3 stays in the catalog though the reader skips it, so every rebuild of the reader's list
  // warns about it again. The count of one therefore holds only before the deletes below.
  EXPECT_EQ(log->Containing(Level::kWarn, "invalid geoip override cidr: 10.0.0.0/33 ").size(), 1u);

  // A pushed title state switching the title off: rules out, connections
  // closed once; the same flag again closes nothing.
  const std::string off = R"({"type":"CMD_USER_TITLE_STATE","record":"TitleState","json":{"titleId":"t1"}})";
  // The pushed state has no "active" field, which parses as false; that absence is what switches
  // the title off.
  EXPECT_NE(server.Control("POST", "/push", off), "");
  EXPECT_TRUE(Eventually([&] { return !has_rule(); }));
  EXPECT_TRUE(Eventually([&] { return close_count() == 2; }));
  EXPECT_NE(server.Control("POST", "/push", off), "");
  EXPECT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_GEOIP_OVERRIDE_DELETE","raw":"o2"})"), "");
  // With o2 gone the address falls back to the wider o1, so the answer turns from NL to DE.
  EXPECT_TRUE(Eventually([&] { return Country(reader, "10.1.5.5") == "DE"; }));
  // Pushes run on tasks of their own (the link's reader stays): the repeat,
  // sent before the delete, has had its turn well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[1], (std::pair<std::string, bool>{"t1", true}));
  }

  // A visit of a title without a state, then a save.
  size_t events_before;
  {
    // Counted before the visit, so that the event it raises can be told from those of the connect
    // and the pushes.
    std::lock_guard lock(mu);
    events_before = title_events.size();
  }
  c->Parts().user_data->VisitTitle("t2");
  // Copies the message rather than sharing the pointer; set_active below would otherwise alter the
  // state the coordinator holds.
  auto saved = std::make_shared<data::TitleState>(*c->Parts().user_data->GetTitleState("t1"));
  saved->set_active(true);
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(saved));
  EXPECT_TRUE(Eventually([&] {
    std::string got = server.Control("GET", "/received");
    return got.find("\"VISIT_TITLE\"") != std::string::npos && got.find("\"SAVE_TITLE_STATE\"") != std::string::npos;
  }));
  std::string got = server.Control("GET", "/received");
  // Cuts the record down to the text between the request's name and the first closing brace, so
  // the checks below cannot match fields of the save that stands in the same reply.
  auto visit = got.substr(got.find("\"VISIT_TITLE\""));
  visit = visit.substr(0, visit.find('}'));
  EXPECT_NE(visit.find("\"titleId\": \"t2\""), std::string::npos) << visit;
  EXPECT_EQ(visit.find("\"active\""), std::string::npos) << visit;  // inactive: the zero value is left out
  EXPECT_NE(visit.find("\"visited_at\""), std::string::npos) << visit;
  EXPECT_EQ(Occurrences(got, "\"VISIT_TITLE\""), 1u);
  // Events reach listeners on a task of their own: the request may be out first.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return title_events.size() > events_before;
  }));
  {
    std::lock_guard lock(mu);
    // Exactly one event more, and it lists only the visited title, not all states.
    ASSERT_EQ(title_events.size(), events_before + 1);
    // any_cast needs the exact type that was sent and throws on any other.
    auto list = std::any_cast<RefList<data::TitleState>>(title_events.back());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->titleid(), "t2");
  }

  // The last overrides deleted: the reader has none left.
  EXPECT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_GEOIP_OVERRIDE_DELETE","raw":"o1"})"), "");
  // o3 never reached the reader, but its record is still in the catalog, which would not become
  // empty without this delete.
  EXPECT_NE(server.Control("POST", "/push", R"({"type":"BROADCAST_GEOIP_OVERRIDE_DELETE","raw":"o3"})"), "");
  EXPECT_TRUE(Eventually([&] { return c->Parts().catalog->GetGeoipOverrides().empty(); }));
  // Deleting the last record must still hand the reader an empty list; if the rebuild were left
  // out, the old DE entry would keep answering.
  EXPECT_TRUE(Eventually([&] { return Country(reader, "10.200.0.1").empty(); }));
  EXPECT_EQ(Country(reader, "10.1.5.5"), "");

  cancel();
  (void)c->Close();
  // The callbacks refer to locals of this test, so the tasks have to be finished before it
  // returns.
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

// The offline write queue over the HTTP sync, the server in a namespace of
// the test's own whose nftables cut it off.
class OfflineQueueServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating namespaces and loading nftables rules needs root and both tools; without them the
    // test is skipped, not failed.
    if (geteuid() != 0 || !netns::Have("ip") || !netns::Have("nft")) GTEST_SKIP() << "needs root, ip and nft";
    ns_ = "vkq" + std::to_string(getpid());
    // Clears a namespace left under the same name; the result is ignored because normally there is
    // none.
    netns::Sh("ip netns del " + ns_ + " 2>/dev/null");
    ASSERT_TRUE(netns::Sh("ip netns add " + ns_) && netns::Sh("ip -n " + ns_ + " link set lo up"));
    made_ = true;
    ASSERT_TRUE(visit_.Enter(ns_));  // the server and the control exchanges live there
    dir_ = fs::temp_directory_path() / ("velkor-offline-server-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so each step checks what was really
  // made. The thread leaves the namespace before its name is deleted.
  void TearDown() override {
    visit_.Return();
    if (made_) netns::Sh("ip netns del " + ns_ + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Switching on rejects outgoing TCP to the port with a reset, so that a dial fails at once
  // instead of waiting for a timeout. Switching off deletes the whole table and ignores the port;
  // it fails if no table is there, so calls must alternate. The inner quotes keep the shell from
  // reading the braces and the semicolon.
  bool Cut(uint16_t port, bool on) {
    std::string nft = "ip netns exec " + ns_ + " nft ";
    if (!on) return netns::Sh(nft + "delete table inet vkq");
    return netns::Sh(nft + "add table inet vkq") &&
           netns::Sh(nft + "'add chain inet vkq out { type filter hook output priority 0 ; }'") &&
           netns::Sh(nft + "add rule inet vkq out tcp dport " + std::to_string(port) + " reject with tcp reset");
  }
  std::string File() const { return (dir_ / "offline-sync.json").string(); }
  // Reads the file anew on each call, so the checks see what was persisted and not the store's
  // copy in memory.
  std::map<std::string, OfflineSyncEntry> OnDisk() {
    std::ifstream in(File());
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = ParseOfflineSync(ss.str());
    EXPECT_TRUE(r.Ok());
    return r.Ok() ? *r : std::map<std::string, OfflineSyncEntry>{};
  }

  std::string ns_;
  // Stays false when SetUp skips, so TearDown has no namespace to delete.
  bool made_ = false;
  netns::Visit visit_;
  fs::path dir_;
};

// All states are for t1 and so share one queue key. The connection count serves as a serial
// number: each save in the test uses the next one, 1 to 6, and can be recognised by it at the
// server.
data::TitleState Saved(bool active, uint32_t tcp) {
  data::TitleState t;
  t.set_titleid("t1");
  t.set_active(active);
  t.set_tcp_connections(tcp);
  return t;
}

// Four rounds on one server and one queue: saves while cut off, a flush on reconnect, a save
// racing a slow flush, and a direct save overtaking a queued one. The server's record of requests
// is never reset, so the expected counts are running totals: 0, 1, 3, then 4 title saves.
TEST_F(OfflineQueueServerTest, FailedSavesWaitInTheFileAndGoOnConnect) {
  CoordServer server;
  ASSERT_NE(server.http, 0);
  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  std::string ns = ns_;
  LinkDialer d;
  // Enters the namespace by name for each dial, so it does not matter which thread the coordinator
  // dials from. The result is carried out through the optional; if the namespace cannot be
  // entered, the dial fails with an error of its own.
  d.dial = [ns](const runtime::Context& ctx, const std::string& address) -> Result<ConnPtr> {
    std::optional<Result<ConnPtr>> out;
    if (!netns::InNetns(ns, [&] { out = SystemDial(ctx, address); })) return common::exceptions::New("netns");
    return *out;
  };
  std::string sync = "127.0.0.1:" + std::to_string(server.http);
  CoordinatorOptions o;
  o.allow_local_endpoints = true;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.logger = log;
  o.offline_sync_path = [this]() -> Result<std::string> { return File(); };
  // Ignores the order the coordinator worked out and puts in one that names only the test server,
  // dialled through the namespace.
  o.http_sync = [d, sync](const runtime::Context& ctx, const SyncOrder&, const data::CMSMessage& m,
                          const Headers& headers) { return HTTPSync(ctx, d, SyncOrder{{sync}, 0, false}, m, headers); };
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = Coordinator::New(ctx, o);
  for (uint8_t stage : {1, 2}) (void)c->Start({stage});
  c->Parts().session->SetSyncTransportMode(kTransportHTTP);
  c->Parts().session->AppendDiscoveredEndpoints({sync});
  c->Parts().session->SetToken("t");
  // Fatal because the length checks below go through this pointer.
  ASSERT_NE(c->Parts().offline_queue->Store(), nullptr);
  Error err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();

  // Cut off: every save fails and waits, one entry per key.
  ASSERT_TRUE(Cut(server.http, true));
  // No error comes back although the request fails: having been queued counts as success for the
  // caller.
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(false, 1))));
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(true, 2))));
  c->Parts().user_data->VisitTitle("t1");
  data::ProfileState ps;
  ps.set_profileid("p1");
  ps.set_titleid("t1");
  EXPECT_FALSE(c->Parts().offline_queue->SendPersistable(data::SAVE_PROFILE_STATE, ps));
  auto disk = OnDisk();
  // Four writes but three keys: both title saves share "title:t1", and the second replaces the
  // first.
  ASSERT_EQ(disk.size(), 3u);
  data::TitleState held;
  // The payload on disk is the serialized message itself, so it can be parsed back to see which
  // save was kept.
  ASSERT_TRUE(held.ParseFromArray(disk["title:t1"].Payload.data(), static_cast<int>(disk["title:t1"].Payload.size())));
  EXPECT_EQ(held.tcp_connections(), 2u);
  EXPECT_EQ(disk.count("visit:t1"), 1u);
  EXPECT_EQ(disk.count("profile:p1"), 1u);
  // Each failed save warns, also the one that only replaced an entry.
  EXPECT_EQ(log->Containing(Level::kWarn, "queued offline sync for SAVE_TITLE_STATE: ").size(), 2u);
  EXPECT_EQ(Occurrences(server.Control("GET", "/received"), "\"SAVE_TITLE_STATE\""), 0u);

  // Back: the connect's flush sends them and the file empties.
  ASSERT_TRUE(Cut(server.http, false));
  // The second Connect is what sets off the flush; lifting the cut alone sends nothing that the
  // test relies on.
  err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(Eventually([&] { return c->Parts().offline_queue->Store()->Len() == 0; }))
      << ::testing::PrintToString(log->Messages(Level::kInfo)) << ::testing::PrintToString(log->Messages(Level::kWarn));
  // Waits for the flush's task to end before the file is read, as the store in memory may be empty
  // sooner.
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  EXPECT_TRUE(OnDisk().empty());
  std::string got = server.Control("GET", "/received");
  // Save 1 was replaced while it waited, so only save 2 is sent.
  EXPECT_EQ(Occurrences(got, "\"SAVE_TITLE_STATE\""), 1u);
  EXPECT_EQ(Occurrences(got, "\"VISIT_TITLE\""), 1u);
  EXPECT_EQ(Occurrences(got, "\"SAVE_PROFILE_STATE\""), 1u);
  EXPECT_NE(got.find("\"tcp_connections\": 2"), std::string::npos) << got;
  // The count covers both connects: the first one, with nothing queued, must not log this line.
  EXPECT_EQ(log->Containing(Level::kInfo, "offline sync flush complete").size(), 1u);

  // A save during a slow flush goes after the flushed (older) entry, and the
  // flush leaves the file to it.
  ASSERT_TRUE(Cut(server.http, true));
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(false, 3))));
  ASSERT_EQ(c->Parts().offline_queue->Store()->Len(), 1u);
  ASSERT_TRUE(Cut(server.http, false));
  // Set before the connect, so the server answers the flush's request late and leaves a window in
  // which the next save can be made.
  ASSERT_EQ(server.Control("POST", "/script", R"({"SAVE_TITLE_STATE":"late:1"})"), "{}");
  err = c->Parts().session->Connect();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(Eventually([&] {
    // One title save from the round before plus the one being flushed; reaching two means the
    // flush is waiting for its answer.
    return Occurrences(server.Control("GET", "/received"), "\"SAVE_TITLE_STATE\"") == 2;  // the flush's, in flight
  })) << ::testing::PrintToString(log->Messages(Level::kInfo)) << ::testing::PrintToString(log->Messages(Level::kWarn));
  // Made while save 3 is still in flight. If it were sent without waiting, the older state could
  // be the last to reach the server.
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(true, 4))));
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  got = server.Control("GET", "/received");
  ASSERT_EQ(Occurrences(got, "\"SAVE_TITLE_STATE\""), 3u);
  // The position in the server's record stands for the order of arrival.
  size_t three = got.find("\"tcp_connections\": 3"), four = got.find("\"tcp_connections\": 4");
  ASSERT_NE(three, std::string::npos);
  ASSERT_NE(four, std::string::npos);
  EXPECT_LT(three, four);  // the server ends on the newer state
  EXPECT_EQ(c->Parts().offline_queue->Store()->Len(), 0u);
  EXPECT_TRUE(OnDisk().empty());

  // A save that goes through drops the older one queued for its key, which
  // is then never sent (the flush its success sets off finds it gone).
  ASSERT_TRUE(Cut(server.http, true));
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(false, 5))));
  ASSERT_EQ(c->Parts().offline_queue->Store()->Len(), 1u);
  ASSERT_TRUE(Cut(server.http, false));
  EXPECT_FALSE(c->Parts().user_data->SaveTitleState(std::make_shared<data::TitleState>(Saved(true, 6))));
  // Checked without polling: the older entry must be gone by the time SaveTitleState returns.
  EXPECT_EQ(c->Parts().offline_queue->Store()->Len(), 0u);
  EXPECT_TRUE(OnDisk().empty());
  // The flush set off by the success has to finish first, or a late sending of save 5 would escape
  // the checks below.
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  got = server.Control("GET", "/received");
  // Three from the earlier rounds plus save 6.
  EXPECT_EQ(Occurrences(got, "\"SAVE_TITLE_STATE\""), 4u);
  EXPECT_EQ(got.find("\"tcp_connections\": 5"), std::string::npos);
  EXPECT_NE(got.find("\"tcp_connections\": 6"), std::string::npos);

  cancel();
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
}

}  // namespace
}  // namespace velkor::coordinator
