// The offline cache: the token tag, the sealed file and what makes it
// unusable, writes a killed writer never leaves half done, and a coordinator
// synced with tools/coordserver starting again without the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/base64/base64.h"
#include "common/logger/logger_testing.h"
#include "coordinator/coordinator.h"
#include "coordinator/coordserver_testing.h"
#include "coordinator/offlinecache.h"
#include "coordinator/testing.h"
#include "netns/netns.h"

int OfflineCacheFuzzOne(const uint8_t* bytes, size_t size);

namespace velkor::coordinator {
namespace {

namespace fs = std::filesystem;
using common::logger::Level;
using fakes::Eventually;
using testing::CoordServer;
using namespace std::chrono_literals;

constexpr runtime::WallTime kSaved{std::chrono::seconds(1'700'000'000)};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test seals under a key of its own folder and writes its cache there.
class OfflineCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("velkor-offline-cache-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File() const { return (dir_ / "velkor" / "offline-cache.bin").string(); }

  // A cache of its own on clock, the record's sections left empty.
  std::unique_ptr<OfflineCache> Cache(runtime::Clock& clock, std::string token,
                                      std::shared_ptr<common::logger::Logger> logger = nullptr) {
    OfflineCacheHooks h;
    h.ctx = runtime::Background();
    h.clock = &clock;
    h.logger = std::move(logger);
    h.path = [this]() -> Result<std::string> { return File(); };
    h.token = [token] { return token; };
    return std::make_unique<OfflineCache>(std::move(h));
  }

  fs::path dir_;
};

AccountRecord Record(const std::string& body) { return *ParseAccountRecord(body); }

TEST(OfflineTokenTag, SixteenHexDigitsPerToken) {
  std::set<std::string> seen;
  for (const char* token : {"", "t", "a-much-longer-access-token.with.dots", "T"}) {
    std::string tag = OfflineTokenTag(token);
    ASSERT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    EXPECT_EQ(OfflineTokenTag(token), tag);
    seen.insert(tag);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(OfflineCacheTest, WhatIsSavedAndWhoMayLoadIt) {
  runtime::FakeClock clock(runtime::MonoTime(1h), kSaved);
  // Without a token, or before the first account, nothing is written.
  Cache(clock, "")->Save();
  auto cache = Cache(clock, "t");
  cache->Save();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(File() + ".tmp"));

  cache->Remember(Record(R"({"user":{"id":"u1"},"abilities":["user"]})"));
  cache->SetIdentity(R"({"id":"u1", "name":"player"})");
  cache->SetIdentity("{not json");
  cache->SetIdentity("");
  EXPECT_EQ(cache->Identity(), R"({"id":"u1", "name":"player"})");
  cache->Save();
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms(0600));
  // Sealed: neither the account nor the identity is readable in the file
  // (pieces long enough that sealed bytes cannot hold them by chance).
  std::string blob = ReadFile(File());
  for (const char* plain : {R"("id":"u1")", "abilities", R"("name":"player")"})
    EXPECT_EQ(blob.find(plain), std::string::npos) << plain;
  auto read = ReadOfflineCache(File());
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read->TokenTag, OfflineTokenTag("t"));
  // Kept as JSON: written out compact.
  EXPECT_EQ(read->Identity.Bytes(), R"({"id":"u1","name":"player"})");
  EXPECT_EQ(read->Account.Bytes(), R"({"user":{"id":"u1"},"abilities":["user"]})");
  EXPECT_EQ(read->SavedAt, 1'700'000'000'000);

  EXPECT_EQ(OfflineCacheSavedAt(File(), "t"), 1'700'000'000'000);
  EXPECT_EQ(OfflineCacheSavedAt(File(), "other"), 0);
  EXPECT_EQ(OfflineCacheSavedAt(File(), ""), 0);
  EXPECT_EQ(Cache(clock, "other")->Load().Err().Text(), "offline data belongs to another sign-in");

  // A snapshot without identity returns none and keeps the one already set.
  auto plain = Cache(clock, "t");
  plain->Remember(Record("{}"));
  plain->Save();
  auto loader = Cache(clock, "t");
  loader->SetIdentity(R"({"id":"kept"})");
  auto loaded = loader->Load();
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  EXPECT_EQ(*loaded, "");
  EXPECT_EQ(loader->Identity(), R"({"id":"kept"})");

  // A damaged file is no offline data; so is none.
  blob = ReadFile(File());
  blob[blob.size() / 2] ^= 1;
  std::ofstream(File(), std::ios::binary | std::ios::trunc) << blob;
  EXPECT_EQ(Cache(clock, "t")->Load().Err().Text(), "no offline data: sealed data is not valid");
  EXPECT_EQ(OfflineCacheSavedAt(File(), "t"), 0);
  ClearOfflineCache(File());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(Cache(clock, "t")->Load().Err().Text().rfind("no offline data: ", 0), 0u);
}

TEST_F(OfflineCacheTest, OnlyADayOldSnapshotLoads) {
  {
    runtime::FakeClock clock(runtime::MonoTime(1h), kSaved);
    auto cache = Cache(clock, "t");
    cache->Remember(Record("{}"));
    cache->Save();
  }
  struct Case {
    runtime::Duration later;
    std::string error;  // empty: loads
  } cases[] = {
      {23h + 59min, ""},
      {24h, ""},
      {24h + 1s, "offline data is out of date"},
      {-1s, "offline data is out of date"},
  };
  for (const auto& c : cases) {
    runtime::FakeClock clock(runtime::MonoTime(1h), kSaved + c.later);
    auto log = std::make_shared<common::logger::testing::RecordingLogger>();
    auto r = Cache(clock, "t", log)->Load();
    EXPECT_EQ(r.Ok() ? "" : r.Err().Text(), c.error);
    if (c.later == 23h + 59min) {
      EXPECT_EQ(log->Containing(Level::kInfo, "offline start: loaded data saved 23h59m0s ago").size(), 1u);
    }
  }
}

// A writer killed at any point leaves the old file or a whole new one.
TEST_F(OfflineCacheTest, KilledWriterLeavesAWholeFile) {
  fs::create_directories(dir_ / "velkor");
  std::vector<uint8_t> old_data(1 << 20, 'o');
  ASSERT_FALSE(WriteFileDurably(File(), old_data, 0600));
  for (int round = 0; round < 4; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<uint8_t> data(8 << 20, static_cast<uint8_t>('a' + round));
      for (int i = 0; i < 200; ++i) (void)WriteFileDurably(File(), data, 0600);  // bounded; killed long before
      _exit(0);
    }
    usleep(static_cast<useconds_t>(5000 + round * 7000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string got = ReadFile(File());
    ASSERT_FALSE(got.empty());
    bool old_one = got.size() == old_data.size() && got.find_first_not_of('o') == std::string::npos;
    bool new_one = got.size() == (8u << 20) && got.find_first_not_of(static_cast<char>('a' + round)) == std::string::npos;
    EXPECT_TRUE(old_one || new_one) << "round " << round << ": " << got.size() << " bytes";
    if (new_one) old_data.assign(got.begin(), got.end());
  }
}

// A coordinator synced over HTTP with the test server saves its snapshot;
// another one with the same token and no server has the profile's rule and
// the identity before any connect, another sign-in or a stale file is
// refused, and the next sync after the load asks for everything.
TEST_F(OfflineCacheTest, ASyncedEngineStartsOffline) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  CoordServer server;
  std::string rule = R"({"version":1,"rules":[{"process_name":["game.exe"]}]})";
  std::string rule64 = common::base64::Encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(rule.data()), rule.size()));
  const std::string at = R"("updated_at":"2026-12-01T10:00:00Z")";
  ASSERT_EQ(server.Control("POST", "/catalog",
                           R"({"titles":[{"id":"t1","enabled":true,)" + at + R"(}],)"
                           R"("regions":[{"tag":"eu","active":true,)" + at + R"(}],)"
                           R"("nodes":[{"id":"n1","ipv4":"192.0.2.1","flags":3,)" + at + R"(}],)"
                           R"("node_groups":[{"id":"g1","name":"all",)" + at + R"(}],)"
                           R"("profiles":[{"id":"p1","title_id":"t1","flags":16384,"route_action":"route",)" + at +
                               R"(,"rule":")" + rule64 + R"("}],)"
                           R"("user_data":{"title_states":{"t1":{"titleId":"t1","active":true}},)"
                           R"("profile_states":{"p1":{"profileId":"p1","active":true}}}})"),
            "{}");
  // The server route table, restored through its own handler.
  ASSERT_EQ(server.Control("POST", "/answer",
                           R"({"UPDATE_ROUTES_DATA":{"type":"CMD_ROUTES_DATA","record":"RoutesPayload",)"
                           R"("json":{"routes":[{"node_id":"n1","edge_id":"n1","avg_latency":20,"udp":true}]}}})"),
            "{}");
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Rule>> router;
  auto log = std::make_shared<common::logger::testing::RecordingLogger>();
  // Four coordinators started and closed on the one cache leave no thread
  // or descriptor behind (not memory: the sanitizer holds what was freed).
  const auto base = tools::netns::CountsOf(getpid());
  // Each coordinator has a context of its own: its end ends the save loop.
  std::map<Coordinator*, runtime::CancelFunc> cancels;
  auto make = [&](runtime::Clock& clock, const std::string& token) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    CoordinatorOptions o;
    o.clock = &clock;
    o.logger = log;
    o.allow_local_endpoints = true;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.offline_cache_path = [this]() -> Result<std::string> { return File(); };
    fakes::SinkRulesInto(o.profile_sinks, mu, router);
    auto c = Coordinator::New(ctx, o);
    cancels[c.get()] = cancel;
    for (uint8_t stage : {1, 2}) (void)c->Start({stage});
    c->Parts().session->SetSyncTransportMode(kTransportHTTP);
    c->Parts().session->SetToken(token);
    return c;
  };
  auto finish = [&](std::shared_ptr<Coordinator>& c) {
    c->Parts().session->CancelConnect();
    cancels[c.get()]();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
    c.reset();
  };
  const std::string host = "127.0.0.1:" + std::to_string(server.http);
  const std::string identity = R"({"id":"u1","name":"player"})";
  // The clocks outlive every coordinator's tasks.
  runtime::FakeClock saved_clock(runtime::MonoTime(1h), kSaved);
  runtime::FakeClock stale_clock(runtime::MonoTime(1h), kSaved + 24h + 1s);
  runtime::FakeClock other_clock(runtime::MonoTime(1h), kSaved + 1h);
  runtime::FakeClock clock(runtime::MonoTime(1h), kSaved + 23h + 59min);
  {
    auto c = make(saved_clock, "t");
    c->Parts().offline_cache->SetOfflineIdentity(identity);
    c->Parts().session->AppendDiscoveredEndpoints({host});
    ASSERT_FALSE(c->Parts().session->Connect());
    ASSERT_TRUE(Eventually([&] { return OfflineCacheSavedAt(File(), "t") != 0; }));
    EXPECT_EQ(OfflineCacheSavedAt(File(), "t"), 1'700'000'000'000);
    finish(c);
  }
  {
    std::lock_guard lock(mu);
    router.clear();
  }
  size_t received_before = 0;
  {
    auto received = server.Control("GET", "/received");
    for (size_t at = received.find("\"type\""); at != std::string::npos; at = received.find("\"type\"", at + 1)) {
      ++received_before;
    }
  }
  {
    auto c = make(stale_clock, "t");
    EXPECT_EQ(c->Parts().offline_cache->LoadOfflineCache().Err().Text(), "offline data is out of date");
    finish(c);
  }
  {
    auto c = make(other_clock, "another-token");
    EXPECT_EQ(c->Parts().offline_cache->LoadOfflineCache().Err().Text(), "offline data belongs to another sign-in");
    finish(c);
  }
  EXPECT_TRUE(router.empty());

  auto c = make(clock, "t");
  auto loaded = c->Parts().offline_cache->LoadOfflineCache();
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  EXPECT_EQ(*loaded, identity);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(router.count("p1"), 1u);
  }
  EXPECT_NE(c->Catalogue().GetNode("n1"), nullptr);
  EXPECT_EQ(c->Catalogue().GetRegions().size(), 1u);
  EXPECT_EQ(c->Catalogue().GetNodeGroups().size(), 1u);
  EXPECT_NE(c->Parts().user_data->GetTitleState("t1"), nullptr);
  auto table = c->Parts().server_routes->serverRoutes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0]->node_id(), "n1");
  EXPECT_EQ(table[0]->avg_latency(), 20u);
  EXPECT_FALSE(c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_NODES));
  EXPECT_EQ(log->Containing(Level::kInfo, "offline start: loaded data saved 23h59m0s ago").size(), 1u);

  // Back online: every request of the sync asks for everything.
  c->Parts().session->AppendDiscoveredEndpoints({host});
  ASSERT_FALSE(c->Parts().session->Connect());
  auto received = server.Control("GET", "/received");
  // The first request of each kind is the sync's (a later background sync
  // may follow with watermarks of its own).
  size_t seen = 0, asked = 0;
  std::set<std::string> kinds;
  for (size_t at = received.find("\"type\""); at != std::string::npos; at = received.find("\"type\"", at + 1)) {
    if (++seen <= received_before) continue;
    size_t end = received.find("\"type\"", at + 1);
    std::string entry = received.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (entry.find("UPDATE_GET_") == std::string::npos && entry.find("UPDATE_USER_DATA") == std::string::npos) continue;
    size_t name_at = entry.find(": \"") + 3;
    if (!kinds.insert(entry.substr(name_at, entry.find('"', name_at) - name_at)).second) continue;
    ++asked;
    EXPECT_EQ(entry.find("last_update_at"), std::string::npos) << entry << "\n" << received;
  }
  EXPECT_GE(asked, 6u);
  finish(c);
  const auto after = tools::netns::AwaitCountsBack(getpid(), base, 1 << 30, 30);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);
}

TEST(OfflineCacheFuzzSeeds, Replay) {
  const std::string seeds[] = {
      "",
      "{}",
      R"({"saved_at":1,"token_tag":"0011223344556677","account":{"abilities":null}})",
      R"({"saved_at":1,"token_tag":"x","identity":{"id":"u"},"account":{"user":{}},"regions":"CgQKAmV1","nodes":"AA=="})",
      R"({"account":{},"titles":"%%%"})",
      R"({"account":[1],"user_data":""})",
      R"({"account":{},"routes":"/w=="})",
      "[",
  };
  std::vector<std::string> all(std::begin(seeds), std::end(seeds));
#if !defined(__SANITIZE_THREAD__)
  // A title state in the user data's map (map fields do not parse under
  // ThreadSanitizer here).
  all.push_back(R"({"account":{},"user_data":"CgQKAnQxEgA="})");
#endif
  for (const auto& s : all) {
    EXPECT_EQ(OfflineCacheFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator
