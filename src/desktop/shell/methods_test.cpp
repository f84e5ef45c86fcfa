/*
 * Drives the shell's bound methods the way the page does: a call goes in as a method id with JSON
 * arguments, and the JSON or error text that comes back is compared. Most tests build a Fixture
 * around a shell with no coordinator, with a FakeRoles that records calls, or with a real
 * Coordinator. Errors and rights are set on the fake before the call they should affect, and its
 * call log then shows what got through. Further tests cover the id table, the encoding of events,
 * version strings and the jump list.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "coordinator/coordinator.h"
#include "data/records.h"
#include "desktop/service_testing.h"
#include "desktop/shell/methods.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_testing.h"
#include "desktop/shell/version.h"

namespace velkor::desktop::shell {
namespace {

using testing::FakeRoles;
using testing::Fixture;

// Hashes the bare name to its id first, so a test call takes the same dispatch by id as the
// page's. args is the text of a JSON array with one element for each parameter.
platform::Reply CallName(Shell& s, const std::string& name, const std::string& args = "[]") {
  return s.Call(MethodID(name), args);
}

TEST(Methods, IDsAreTheHashOfTheQualifiedName) {
  // A literal is needed next to the loop below, since a change to the hash itself would alter both
  // sides of the loop's comparison alike.
  EXPECT_EQ(MethodID("QuitApp"), 1330516717u);
  // With no bytes to mix in, FNV-1a returns its 32-bit offset basis, which is this number.
  EXPECT_EQ(FNV1a(""), 2166136261u);
  std::set<uint32_t> seen;
  for (const auto& m : Methods()) {
    EXPECT_EQ(MethodID(m.name), FNV1a("main.Service." + m.name)) << m.name;
    // insert reports false for an id already seen. Dispatch knows only the id, so two names with
    // one hash could not be told apart.
    EXPECT_TRUE(seen.insert(MethodID(m.name)).second) << m.name;
  }
  EXPECT_NE(MethodID("QuitApp"), MethodID("QuitApp2"));
}

// The front end's id table is generated from the bound-method table; a
// renamed or added method must be regenerated (VELKOR_WRITE_IDS=1 rewrites it).
TEST(Methods, FrontEndTableIsCurrent) {
  std::string generated = TypeScriptIDs();
  // getenv gives null when the variable is unset, so w is tested before a string is made from it.
  // Only the exact value 1 rewrites the table.
  if (const char* w = std::getenv("VELKOR_WRITE_IDS"); w && std::string(w) == "1") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back below.
    std::ofstream(VELKOR_BOUND_IDS_TS) << generated;
  }
  std::ifstream in(VELKOR_BOUND_IDS_TS);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves text empty, so it fails here instead of passing unnoticed.
  EXPECT_EQ(text.str(), generated);
  // Guards against a generator that writes nothing: two empty texts would be equal above.
  EXPECT_NE(generated.find("  QuitApp: 1330516717,\n"), std::string::npos);
}

TEST(Methods, AnswersWithoutAnEngine) {
  // No coordinator is passed, so each row shows what a method answers on its own: some refuse with
  // coordinator_not_ready, others succeed with an empty value. A changed fallback in a method
  // table must be changed here too.
  Fixture f("v0.1.3-beta.15");
  struct Case {
    std::string name, args;
    bool ok;
    std::string value;  // the JSON result, or the error text
  } cases[] = {
      {"Connect", "[]", false, "coordinator_not_ready"},
      {"SyncData", "[]", false, "coordinator_not_ready"},
      {"GetInternetPingTarget", "[]", true, "\"bestPing\""},
      {"PingWireGuardConfigs", "[]", true, "{}"},
      {"Status", "[]", true, "0"},
      {"IsConnected", "[]", true, "false"},
      {"RateSession", R"(["s",5,["lag"],"ok"])", true, ""},
      {"DropConnections", "[[]]", true, "0"},
      {"DropConnections", R"([["a","b"]])", true, "0"},
      {"GetRegions", "[]", true, "null"},
      {"GetClientSettings", "[]", true, "null"},
      {"GetRoutes2", "[]", true, "[]"},
      {"GetInterfaces", "[]", true, "[null,null]"},
      {"GetConnectionLog", R"(["c1"])", true, "[]"},
      {"TestSpecificNode", R"(["n1"])", false, "coordinator_not_ready"},
      {"CreateTicket", R"(["bug","s","b",null,null])", false, "coordinator_not_ready"},
      {"SetGamerTag", R"(["neo"])", true, R"(["",{"code":"unreachable","message":"unreachable"}])"},
      {"CheckWireGuardConfig", R"(["c"])", true, "0"},
      {"Credentials", "[]", true, "{}"},
      {"StartDraftCapture", R"([{"id":"d1"}])", false, "permission denied"},
      {"SetProfileOverride", R"([{"profile_id":"p1"}])", false, "permission denied"},
      {"GetProfileDrafts", "[]", true, "[]"},
      {"GetNodeGroups", "[]", true, "[]"},
      {"GetDNSQueries", "[0]", true, "[]"},
      {"GetDeadServers", "[]", true, "[]"},
      {"ClearDeadServer", R"(["relay","x"])", true, "false"},
      {"AdminToolsEnabled", "[]", true, "false"},
      {"GetVersion", "[]", true, "\"0.1.3-beta.15\""},
      {"GetChannel", "[]", true, "\"beta\""},
      {"CheckForUpdates", "[]", false, "updates are not available in this build"},
      {"GetUpdateStatus", "[]", true, R"({"state":"disabled","current":"0.1.3-beta.15","version":"","notes":"","error":""})"},
      {"RestartToUpdate", "[]", false, "updater: nothing to restart into (call DownloadAndInstall first)"},
      {"IsLaunchOnStartupEnabled", "[]", true, "false"},
      {"OfflineDataMaxAgeMs", "[]", true, "86400000"},
      {"StopDraftCapture", "[]", true, ""},
      {"SetLogLevel", R"(["verbose"])", true, ""},
      {"GetAppInfo", R"([":system"])", true, R"({"name":"","icon":""})"},
      {"SetAppTrafficWatch", R"(["bw",true])", true, "null"},
      {"SetAllTrafficWatch", R"(["bw",true])", true, "[]"},
      {"SetAppLimits", R"([[{"path":"a"}]])", true, ""},
      {"SetAppRoutes", "[null]", true, ""},
      {"SetAppTunnels", "[[]]", true, ""},
      {"Gaming", "[]", true, "false"},
      {"DetectedTitles", "[]", true, "[]"},
  };
  for (const auto& c : cases) {
    auto r = CallName(*f.shell, c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << r.error;
    // The expected outcome picks the side to compare: the JSON for a call that should succeed, the
    // error text for one that should fail.
    EXPECT_EQ(c.ok ? r.json : r.error, c.value) << c.name;
  }
  // Checked apart from the table because only the state matters here, not the exact text of the
  // whole record.
  auto wg = CallName(*f.shell, "GetWireGuardStatus", R"(["p"])");
  ASSERT_TRUE(wg.ok);
  EXPECT_NE(wg.json.find("\"off\""), std::string::npos) << wg.json;
}

// The page sends null for "no choice made": the program's own default, which
// a raw JSON null must not turn into "false".
TEST(Methods, CaptureModeNullIsTheProgramsDefault) {
  Fixture f;
  // The program's default depends on whether the driver options hold any pairs, so both settings
  // are run: without pairs it is "true", with one pair it is "false".
  for (bool pairs : {false, true}) {
    ServiceOptions o;
    // One pair with default contents is enough to change the default.
    if (pairs) o.driver.pairs.push_back({});
    auto service = Service::New(desktop::testing::DirectVrnContext(), std::make_shared<desktop::testing::RecordingApp>(), o);
    f.shell->SetService(service);
    const std::string fallback = pairs ? "false" : "true";
    struct Case {
      // The order of the steps matters, because each null follows an explicit choice and must undo
      // it. Without pairs the modes run true, true, false, true, so the last null shows the reset;
      // with pairs they run true, false, false, false, and the first null shows it.
      std::string args, mode;
    } cases[] = {{"[true]", "true"}, {"[null]", fallback}, {"[false]", "false"}, {"[null]", fallback}};
    for (const auto& c : cases) {
      auto set = CallName(*f.shell, "SetVirtualAdapter", c.args);
      EXPECT_TRUE(set.ok) << c.args << " " << set.error;
      // The mode is read back through a second bound call, so the test covers what the page would
      // see and not only that the setter succeeded.
      EXPECT_EQ(CallName(*f.shell, "IsVirtualAdapter").json, c.mode) << c.args << " pairs=" << pairs;
    }
    // Detaches this pass's service, so the next pass does not start with the shell still holding
    // the old one.
    f.shell->SetService(nullptr);
  }
}

TEST(Methods, ForwardsToTheCoordinator) {
  // The test keeps its own pointer to the fake, so it can change the fake's state between calls
  // and read its log afterwards.
  auto coord = std::make_shared<FakeRoles>();
  Fixture f("v0.1.3-beta.15", coord);
  EXPECT_EQ(CallName(*f.shell, "DropConnections", "[[]]").json, "0");
  EXPECT_TRUE(coord->Calls().empty());  // an empty list never reaches it
  // The same two ids gave 0 without a coordinator; here the figure comes from the fake, which logs
  // "close 2".
  EXPECT_EQ(CallName(*f.shell, "DropConnections", R"([["a","b"]])").json, "2");
  EXPECT_EQ(CallName(*f.shell, "GetInternetPingTarget").json, "\"cloudflare\"");
  coord->link->connect_error = common::exceptions::New("dial failed");
  // Connect hands on the coordinator's error text unchanged, while SaveTitleState below puts its
  // own words in front of it.
  EXPECT_EQ(CallName(*f.shell, "Connect").error, "dial failed");
  coord->states->save_error = common::exceptions::New("offline");
  EXPECT_EQ(CallName(*f.shell, "SaveTitleState", R"([{"title_id":"t1"}])").error,
            "could not save title state in cloud: offline");
  // Admin-only calls on a beta build without an administrator account.
  EXPECT_EQ(CallName(*f.shell, "StartDraftCapture", R"([{"id":"d1"}])").error, "permission denied");
  // Stopping needs no administrator, unlike starting, and it does reach the coordinator, as "stop
  // capture" in the log shows.
  EXPECT_TRUE(CallName(*f.shell, "StopDraftCapture").ok);
  // Changed on the fake while the shell is in use: the next call succeeds, so the right is looked
  // up per call and not once at the start.
  coord->account->admin = true;
  EXPECT_TRUE(CallName(*f.shell, "StartDraftCapture", R"([{"id":"d1"}])").ok);
  // The log is compared as a whole and in order. The refused StartDraftCapture must leave no
  // entry, so "start capture d1" appears once, after the stop.
  EXPECT_EQ(coord->Calls(), (std::vector<std::string>{"close 2", "stop capture", "start capture d1"}));
}

// The page sends its whole record, every list included: a list the user
// emptied clears the engine's coordinator's stored one, a key left out
// keeps it.
TEST(Methods, ClientSettingsEmptiedListsClearTheStoredOnes) {
  coordinator::CoordinatorOptions o;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.stats_path = std::string();
  // The coordinator runs under this context, and the cancel at the end of the test tells its tasks
  // to stop.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto c = coordinator::Coordinator::New(ctx, o);
  {
    // The enclosing block destroys the fixture, whose factory shares ownership of c, before the
    // coordinator is cancelled and closed below.
    Fixture f("v0.1.3-beta.15", nullptr, [c = c](ShellOptions& so) {
      so.coordinator = [c] { return std::shared_ptr<adapter::Coordinator>(c); };
    });
    // Every list starts with something in it, two, one and one entries, so a list that was cleared
    // can be told from one that was kept.
    const std::string full =
        R"([{"multi_internet_interfaces":["eth0","wlan0"],"backup_interfaces":["eth1"],)"
        R"("interface_route_settings":[{"interface":"eth0","tcp_routes":2}],"tcp_routes":3}])";
    struct Case {
      const char* name;
      const char* update;
      // The sizes expected after the update. For "one emptied" they are 2, 0, 1: only the backup
      // list was sent, and it was sent empty.
      int multi, backup, per_iface;
    } cases[] = {
        {"all emptied", R"([{"multi_internet_interfaces":[],"backup_interfaces":[],"interface_route_settings":[]}])",
         0, 0, 0},
        {"one emptied", R"([{"backup_interfaces":[]}])", 2, 0, 1},
        {"keys left out", R"([{"tcp_routes":0}])", 2, 1, 1},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      // Stores the full record again before each case; otherwise "one emptied" would start from
      // the lists the first case had just cleared.
      ASSERT_TRUE(CallName(*f.shell, "SetClientSettings", full).ok);
      auto r = CallName(*f.shell, "SetClientSettings", tc.update);
      ASSERT_TRUE(r.ok) << r.error;
      // Read from the coordinator directly, so the check sees what was stored and not how the
      // shell would encode it.
      auto s = c->ClientSettings().GetClientSettings();
      EXPECT_EQ(s->multi_internet_interfaces_size(), tc.multi);
      EXPECT_EQ(s->backup_interfaces_size(), tc.backup);
      EXPECT_EQ(s->interface_route_settings_size(), tc.per_iface);
      // Holds in each case: the first two leave the key out and keep the 3 from the full record,
      // and the last one sends a 0, which still counts as present.
      EXPECT_TRUE(s->has_tcp_routes());
    }
    // Reads what the last row of the table left behind, so the "keys left out" case has to stay
    // last.
    EXPECT_EQ(c->ClientSettings().GetClientSettings()->tcp_routes(), 0u);  // a 0 is set, not dropped
    // Text where a number belongs must fail the call instead of being read as 0 or skipped.
    EXPECT_FALSE(CallName(*f.shell, "SetClientSettings", R"([{"tcp_routes":"many"}])").ok);
  }
  // The tasks are told to stop before Close is called, and only then is their number watched.
  cancel();
  (void)c->Close();
  // Tasks end on their own threads, so the count is polled, up to 3000 times with 10 ms between,
  // about 30 seconds. The check below then fails if one is still running.
  for (int i = 0; i < 3000 && c->RunningTasks() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c->RunningTasks(), 0);
}

TEST(Methods, AppTrafficForwards) {
  // The ids the front end was built with.
  for (auto [name, id] : std::initializer_list<std::pair<const char*, uint32_t>>{
           {"GetAppInfo", 1944259738u}, {"SetAppTrafficWatch", 2230539954u}, {"SetAllTrafficWatch", 1246307634u},
           {"SetAppLimits", 2339235746u}, {"SetAppRoutes", 1190228964u}, {"SetAppTunnels", 902532553u},
           {"Gaming", 270488320u}, {"DetectedTitles", 3888538608u}}) {
    // A page that is already built calls by number, so a rename would cut it off even if the
    // generated table were brought up to date. These literals catch that.
    EXPECT_EQ(MethodID(name), id) << name;
  }
  auto coord = std::make_shared<FakeRoles>();
  Fixture f("v0.1.3", coord);  // a release build: admin tools only for administrators
  // Only one field is looked for when a watch is switched on; switching it off answers null, as
  // the next call shows.
  EXPECT_EQ(CallName(*f.shell, "SetAppTrafficWatch", R"(["bw",true])").json.find("\"gaming\":true") != std::string::npos,
            true);
  EXPECT_EQ(CallName(*f.shell, "SetAppTrafficWatch", R"(["bw",false])").json, "null");
  // Without admin tools no watcher is registered.
  EXPECT_EQ(CallName(*f.shell, "SetAllTrafficWatch", R"(["adm",true])").json, "[]");
  coord->account->admin = true;
  // The answer is "[]" with and without the right, so only the call log tells the two apart: it
  // holds a single "all watch adm on".
  EXPECT_EQ(CallName(*f.shell, "SetAllTrafficWatch", R"(["adm",true])").json, "[]");
  // The raw string carries JSON, where two backslashes stand for one. The log entry below is a C++
  // literal for the same path with one backslash.
  EXPECT_TRUE(CallName(*f.shell, "SetAppLimits", R"([[{"path":"c:\\a.exe","download":5}]])").ok);
  EXPECT_TRUE(CallName(*f.shell, "SetAppRoutes", R"([[{"interface":"wlan0"}]])").ok);
  EXPECT_TRUE(CallName(*f.shell, "SetAppTunnels", R"([[{"config_id":"wg1"}]])").ok);
  EXPECT_EQ(CallName(*f.shell, "Gaming").json, "true");
  // Here the path goes the other way: the encoder must double the backslashes again in the JSON it
  // writes.
  EXPECT_EQ(CallName(*f.shell, "DetectedTitles").json, R"([{"title_id":"t1","program":"c:\\games\\a.exe"}])");
  // Gaming and DetectedTitles only read, so they leave no entry. The refused watch leaves none
  // either, which makes six.
  EXPECT_EQ(coord->Calls(), (std::vector<std::string>{"app watch bw on", "app watch bw off", "all watch adm on",
                                                      "limits c:\\a.exe", "routes wlan0", "tunnels wg1"}));
}

TEST(Methods, BadCallsAreRejected) {
  Fixture f;
  struct Case {
    // An id and not a name, so that a number no method hashes to can be tried as well.
    uint32_t id;
    // Only the start of the message. The rows that end in a colon leave out the decoder's own
    // wording after it.
    std::string args, error;
  } cases[] = {
      {12345, "[]", "unknown method id 12345"},
      {MethodID("Connect"), "[1]", "Connect takes 0 arguments, got 1"},
      {MethodID("VisitTitle"), "[]", "VisitTitle takes 1 arguments, got 0"},
      {MethodID("TestSpecificNode"), "[{}]", "argument 1 of TestSpecificNode: "},
      {MethodID("DropConnections"), "[\"a\"]", "argument 1 of DropConnections: "},
      {MethodID("ProbePath"), "[\"relay\",\"a\",7]", "argument 3 of ProbePath: "},
      {MethodID("VisitTitle"), "[{}]", "argument 1 of VisitTitle: "},
      {MethodID("SetGamingPriority"), "[\"yes\"]", "argument 1 of SetGamingPriority: "},
      {MethodID("Status"), "{", "arguments of Status: "},
  };
  for (const auto& c : cases) {
    auto r = f.shell->Call(c.id, c.args);
    EXPECT_FALSE(r.ok) << c.args;
    // Cuts the message to the length of the expected text before comparing. Arguments are counted
    // from 1 in these messages: the 7 sent to ProbePath is its third.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
  }
}

TEST(Methods, PanicIsReportedAndRecorded) {
  // Declared before the fixture, so it outlives the shell whose callback writes to it by
  // reference.
  std::vector<std::string> records;
  auto coord = std::make_shared<FakeRoles>();
  // Makes the fake panic inside Connect. The shell has to catch that, answer the call with the
  // panic's text and hand the same text to write_panic.
  coord->link->panic_on_connect = true;
  Fixture f("v1.0.0", coord, [&](ShellOptions& o) {
    o.write_panic = [&](const std::string& e, const std::string&) {
      records.push_back(e);
      // An empty Error reports that the record was written.
      return Error();
    };
  });
  auto r = CallName(*f.shell, "Connect");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "link state broken");
  // Compared as a whole list, so a panic recorded twice would fail as well.
  EXPECT_EQ(records, std::vector<std::string>{"link state broken"});
}

TEST(Methods, EventValuesBecomeJSON) {
  Fixture f;
  auto node = std::make_shared<data::Node>();
  node->set_id("n1");
  f.shell->Emit("nodes", adapter::RefList<data::Node>{node});
  f.shell->Emit("status", int64_t(1));
  // The quote inside the string shows that event text is escaped: it must arrive as p\"1 between
  // quotes.
  f.shell->Emit("profile-delete", std::string("p\"1"));
  f.shell->Emit("service-started", std::any());
  // A pair has no encoder. The event must still be sent, with null as its value, and not be
  // dropped.
  f.shell->Emit("odd", std::any(std::make_pair(1, 2)));
  auto e = f.app->Events();
  // Stops the test here if an event is missing, since the lines below index into the list.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].second.substr(0, 1), "[");
  EXPECT_NE(e[0].second.find("\"n1\""), std::string::npos) << e[0].second;
  EXPECT_EQ(e[1].second, "1");
  EXPECT_EQ(e[2].second, "\"p\\\"1\"");
  EXPECT_EQ(e[3].second, "null");
  EXPECT_EQ(e[4].second, "null");  // a type nobody encodes
  // The monitors' detail view and the internet ping figures.
  adapter::InterfaceMonitorDetail detail;
  detail.Range = "1m";
  f.shell->Emit("interface-monitor", detail);
  adapter::MultiInterfaceLatency latency;
  latency.Interfaces["eth0"].Score = 91;
  f.shell->Emit("latency", latency);
  // Events returns all that was emitted so far, so the two new ones sit at 5 and 6 and the total
  // is seven.
  e = f.app->Events();
  ASSERT_EQ(e.size(), 7u);
  EXPECT_NE(e[5].second.find("\"range\":\"1m\""), std::string::npos) << e[5].second;
  // The exact text shows which zeros are written: the interface's object holds only the score that
  // was set, while best_score appears although it is 0.
  EXPECT_EQ(e[6].second, R"({"interfaces":{"eth0":{"score":91}},"best_score":0})");
}

TEST(Version, Table) {
  // The expected results of five functions for one version text. The channel and the update
  // channel are kept apart because they differ: "1.2.0-rc.1" is "prod" for the first and "rc" for
  // the second.
  struct Case {
    std::string text, semver, channel, update;
    int minutes;
    bool pre;
  } cases[] = {
      {"v0.1.3-beta.15", "0.1.3-beta.15", "beta", "beta", 30, true},
      {"V1.2.0", "1.2.0", "prod", "stable", 60, false},
      {"1.2.0-rc.1", "1.2.0-rc.1", "prod", "rc", 30, true},
      {" v2.0.0-alpha ", "2.0.0-alpha", "alpha", "alpha", 10, true},
      {"v0.1.0-dev", "0.1.0-dev", "dev", "dev", 30, true},
      {"", "0.0.0-dev", "dev", "dev", 30, true},
      {"Unknown", "0.0.0-dev", "dev", "dev", 30, true},
      {"1.0.0-betaX", "1.0.0-betaX", "prod", "beta", 30, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemVer(c.text), c.semver) << c.text;
    // Channel is the stricter of the two readings: "1.0.0-betaX" counts as "prod" here but still
    // gets "beta" as its update channel.
    EXPECT_EQ(Channel(c.text), c.channel) << c.text;
    EXPECT_EQ(UpdateChannel(c.text), c.update) << c.text;
    // The interval is 10 minutes for alpha, 60 for a stable release and 30 for all the other rows,
    // including the empty text.
    EXPECT_EQ(UpdateCheckInterval(c.text).count(), c.minutes) << c.text;
    EXPECT_EQ(IsPrerelease(c.text), c.pre) << c.text;
  }
  // Splitting at the commas gives four pieces; blanks are trimmed and the empty pieces dropped,
  // which leaves "a" and "b".
  EXPECT_EQ(UpdateMirrorURLs(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
  // A text of blanks only holds no address, so the built-in pair is returned in place of an empty
  // list.
  auto defaults = UpdateMirrorURLs("  ");
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_NE(defaults[0].find("/velkor-updates/{{channel}}/windows/update.manifest.json"), std::string::npos);
  EXPECT_NE(defaults[1].find("/{{channel}}/windows/update.manifest.json"), std::string::npos);
}


TEST(Methods, JumpListAndPresence) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/methods-jump-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the refresh callback adds to it while the test waits on it below.
  int passes = 0;
  jumplist::JumpListManager::Options o;
  o.shell = jumplist::com::DesktopFileShell(dir);
  o.exe = "/opt/velkor/velkor";
  o.icon_folder = dir + "/icons";
  // Set before the manager is made from the options. It refers to mu, cv and passes, which are
  // declared earlier and therefore outlive the manager.
  o.refreshed = [&] {
    std::lock_guard lock(mu);
    passes++;
    cv.notify_all();
  };
  auto jumps = std::make_shared<jumplist::JumpListManager>(o);
  auto presence = std::make_shared<discord::Presence>(discord::Presence::Options{.folder = dir});
  Fixture f("v0.1.3-beta.15", nullptr, [&](ShellOptions& so) {
    so.jump_list = jumps;
    so.presence = presence;
  });
  // Two ping labels are sent, one with a {0} for the figure and one without. With no coordinator
  // there is no figure, so the entry must be named plain "Ping". The null for "recent" is accepted
  // like an empty list.
  auto r = CallName(*f.shell, "SetJumpList",
                    R"([{"labels":{"general":"General","overview":"Overview","settings":"Settings",)"
                    R"("favorites":"Favourites","recent":"Recent","internetPing":"Ping {0} ms",)"
                    R"("internetPingNone":"Ping"},"pingIcon":"","settingsIcon":"",)"
                    R"("favorites":[{"id":"t1","name":"One","iconUrl":""}],"recent":null}])");
  ASSERT_TRUE(r.ok) << r.error;
  {
    std::unique_lock lock(mu);
    // The predicate also covers a pass that finished before the wait began. The limit of 10
    // seconds turns a refresh that never comes into a failure and not a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes >= 1; }));
  }
  // Opened only after a pass has been reported, because the method's answer alone does not show
  // that the file has been written.
  std::ifstream in(dir + "/velkor.desktop");
  std::stringstream text;
  text << in.rdbuf();
  // Without a coordinator the figure is unknown.
  EXPECT_NE(text.str().find("Name=Ping\nExec=\"/opt/velkor/velkor\" \"--jump=ping\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"--jump=title:t1\""), std::string::npos) << text.str();

  // Stands for a second start of the program with a jump argument: the running shell keeps the
  // part after "--jump=" for the page to fetch.
  f.shell->SecondInstance({"prog", "--jump=ping"});
  EXPECT_EQ(CallName(*f.shell, "TakeJumpListRoute").json, "\"ping\"");
  // Taking the route also clears it, so a second read gets an empty string and the page does not
  // follow the same jump twice.
  EXPECT_EQ(CallName(*f.shell, "TakeJumpListRoute").json, "\"\"");
  // Both a null and a record must be accepted by this call.
  EXPECT_TRUE(CallName(*f.shell, "SetDiscordPresence", "[null]").ok);
  EXPECT_TRUE(CallName(*f.shell, "SetDiscordPresence", R"([{"details":"Ready","startMs":5}])").ok);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::desktop::shell
