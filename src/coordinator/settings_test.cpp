// Client settings merged from what an update carries, their call-outs, the
// optimisation request's IPv6 fallback, protocol settings and gaming
// priority, on a coordinator without a server.
#include <gtest/gtest.h>

#include "dialer/testing_fakes.h"
#include "common/logger/logger_testing.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"
#include "option/protocol.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
namespace control = common::control;

// Runs a whole coordinator over a fake network, a fake clock and an in-memory statistics store,
// and checks what settings updates do to it. Updates go in as JSON text or as a record. The tests
// then read back the merged record and its side effects: the events sent, relay notifications, the
// default interface, the statistics switch and the log lines. Events and relay notes can arrive
// from coordinator tasks, so tests poll for them with Eventually, or wait until no task runs
// before a final count.
control::Interface Up(std::string name, int index) {
  control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.Flags = control::kFlagUp | control::kFlagRunning;
  return i;
}

// Members are destroyed in reverse order, which matters here: c is released first, before the
// event list, mutex and counter that its callbacks reach through this, and the clock it was given
// by pointer goes last.
struct SettingsFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<dialer::testing::FakeNetworkManager> network =
      std::make_shared<dialer::testing::FakeNetworkManager>();
  std::atomic<int> relay_notes{0};
  // Guards events, which the listener fills while the test thread reads it.
  std::mutex mu;
  std::vector<Ref<data::ClientSettings>> events;
  std::shared_ptr<Coordinator> c;

  SettingsFixture() {
    std::dynamic_pointer_cast<control::DefaultInterfaceFinder>(network->finder)
        ->UpdateInterfaces({Up("eth0", 2), Up("wlan0", 3)});
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.stats_path = std::string();  // the statistics store in memory
    o.logger = log;
    o.network = network;
    o.notify_all_relay_profiles = [this] { ++relay_notes; };
    // The coordinator runs under this context; cancel is kept so that the destructor can end it
    // before closing.
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    // Registered after construction, so the count covers only what a test's own updates emit.
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      // The name is checked before the cast because std::any_cast throws when the value holds
      // another type, as the values of other events may.
      if (event != "client-settings") return;
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<Ref<data::ClientSettings>>(value));
    });
    // The second list names the adapters that reach the internet over IPv6. It starts empty, which
    // the IPv6 fallback test relies on.
    c->Parts().interfaces->SetAvailableInterfaces({Up("eth0", 2), Up("wlan0", 3)}, {});
  }
  // Cancels, closes, then waits for the running tasks to reach zero: a task still alive after this
  // would call hooks that point into a destroyed fixture.
  ~SettingsFixture() {
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
  }
  size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Gives an empty name when no default interface is chosen, so a comparison fails plainly instead
  // of dereferencing null.
  std::string Default() {
    auto i = c->Parts().interfaces->DefaultInterface();
    return i ? i->Name : "";
  }
};

TEST(ClientSettings, DefaultsBeforeAnyUpdate) {
  SettingsFixture f;
  auto s = f.c->ClientSettings().GetClientSettings();
  EXPECT_EQ(s->route_accuracy(), data::OPTIMIZE_ACCURACY_LOW);
  EXPECT_EQ(s->route_protocol(), data::OPTIMIZE_PROTOCOL_TCP_UDP);
  EXPECT_EQ(s->route_ip(), data::OPTIMIZE_PROTOCOL_DUALSTACK);
  EXPECT_TRUE(s->realtime_optimization());
  EXPECT_TRUE(f.c->Parts().settings->RealtimeOptimizationEnabled());
  EXPECT_FALSE(f.c->Parts().settings->ProxyDNSEnabled());
}

// An update carrying only route accuracy keeps every other field, emits the
// whole merged record, switches statistics off, and neither refreshes the
// default interface nor notifies relay sessions.
TEST(ClientSettings, RouteAccuracyOnlyUpdate) {
  SettingsFixture f;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the update was
  // accepted. This first update sets the fields that the second one leaves out.
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(
      R"({"language":"de","proxy_dns_requests":true,"backup_interfaces":["wlan0"],"allow_send_annonymos_data":true})"));
  EXPECT_TRUE(f.c->Parts().stats->StatisticsEnabled());
  // Set by hand as a marker: the check at the end expects an accuracy update to leave this choice
  // alone.
  f.c->Parts().interfaces->SetDefaultInterface(Up("eth0", 2));
  auto before = f.c->ClientSettings().GetClientSettings();
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"route_accuracy":3})"));
  auto s = f.c->ClientSettings().GetClientSettings();
  // Compares pointers, not contents: the merge must build another record. The old one still reads
  // accuracy 1 below, while the new one reads 3.
  EXPECT_NE(s, before);  // a new record; the one handed out stays
  EXPECT_EQ(before->route_accuracy(), data::OPTIMIZE_ACCURACY_LOW);
  EXPECT_EQ(s->route_accuracy(), data::OPTIMIZE_ACCURACY_HIGH);
  EXPECT_EQ(s->language(), "de");
  EXPECT_TRUE(s->proxy_dns_requests());
  ASSERT_EQ(s->backup_interfaces_size(), 1);
  EXPECT_TRUE(s->realtime_optimization());
  EXPECT_TRUE(f.c->Parts().stats->StatisticsEnabled());  // still carried by the stored record
  ASSERT_TRUE(Eventually([&] { return f.Events() == 2; }));
  {
    std::lock_guard lock(f.mu);  // events arrive in no fixed order
    // Pointer equality again: the event carries the very record that the getter returns.
    EXPECT_TRUE(f.events[0] == s || f.events[1] == s);
  }
  EXPECT_EQ(f.Default(), "eth0");
  EXPECT_EQ(f.relay_notes.load(), 0);

  // A fresh coordinator never told to allow statistics keeps them off.
  SettingsFixture g;
  // Switched on behind the settings' back. The update then sets the switch from the stored record,
  // which has no permission in it, so it must go off; without this line, a switch that was never
  // touched would pass too.
  g.c->Parts().stats->SetStatisticsEnabled(true);
  ASSERT_FALSE(g.c->Parts().settings->SetClientSettingsJSON(R"({"route_accuracy":3})"));
  EXPECT_FALSE(g.c->Parts().stats->StatisticsEnabled());
}

// A parsed record can't tell an empty list from a missing one, since protobuf repeated fields have
// no presence, so the keys in the text decide. Every row starts from the same two lists and
// changes at most backup_interfaces; multi_internet_interfaces is in no update and must come
// through unchanged.
TEST(ClientSettings, ListsReplaceOnlyWhenTheirKeyIsPresent) {
  struct Case {
    const char* name;
    const char* update;
    std::vector<std::string> backup;
    std::vector<std::string> multi;
  };
  const Case cases[] = {
      {"absent keeps", R"({"route_accuracy":2})", {"wlan0", "eth1"}, {"eth0"}},
      {"present and empty clears", R"({"backup_interfaces":[]})", {}, {"eth0"}},
      {"present replaces", R"({"backup_interfaces":["eth2"]})", {"eth2"}, {"eth0"}},
      {"null reads as absent", R"({"backup_interfaces":null})", {"wlan0", "eth1"}, {"eth0"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SettingsFixture f;
    ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(
        R"({"backup_interfaces":["wlan0","eth1"],"multi_internet_interfaces":["eth0"]})"));
    ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(tc.update));
    auto s = f.c->ClientSettings().GetClientSettings();
    EXPECT_EQ(std::vector<std::string>(s->backup_interfaces().begin(), s->backup_interfaces().end()), tc.backup);
    EXPECT_EQ(std::vector<std::string>(s->multi_internet_interfaces().begin(), s->multi_internet_interfaces().end()),
              tc.multi);
  }
  SettingsFixture f;
  // The text breaks off after the colon, so parsing fails and the Error is set. The event count
  // below shows that nothing was emitted for it.
  auto bad = f.c->Parts().settings->SetClientSettingsJSON(R"({"route_accuracy":)");
  EXPECT_TRUE(bad);
  // The record form carries the lists it holds.
  auto update = std::make_shared<data::ClientSettings>();
  update->add_backup_interfaces("eth3");
  f.c->ClientSettings().SetClientSettings(update);
  EXPECT_EQ(f.c->ClientSettings().GetClientSettings()->backup_interfaces(0), "eth3");
  f.c->ClientSettings().SetClientSettings(nullptr);
  // Waiting for the tasks to finish lets a stray event arrive before the count. Of the three
  // calls, bad text, record and null, only the record may emit.
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.Events(), 1u);
}

TEST(ClientSettings, DefaultInterfaceAndPreferredTransportChanges) {
  SettingsFixture f;
  f.c->Parts().interfaces->SetDefaultInterface(Up("eth0", 2));
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"default_interface":"wlan0"})"));  // set the first time
  EXPECT_EQ(f.Default(), "wlan0");
  // Puts the marker back. If the next update, which names wlan0 again, counted as a change, the
  // default would move to wlan0 as it did above.
  f.c->Parts().interfaces->SetDefaultInterface(Up("eth0", 2));
  ASSERT_FALSE(
      f.c->Parts().settings->SetClientSettingsJSON(R"({"default_interface":"wlan0","language":"en"})"));  // equal
  EXPECT_EQ(f.Default(), "eth0");
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"default_interface":"eth0"})"));
  EXPECT_EQ(f.Default(), "eth0");

  ASSERT_FALSE(
      f.c->Parts().settings->SetClientSettingsJSON(R"({"preferred_transport":0})"));  // unset to auto: no change
  // From 0 to 2 is a real change. The notification runs on a task, hence the polling.
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"preferred_transport":2})"));
  EXPECT_TRUE(Eventually([&] { return f.relay_notes.load() == 1; }));
  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"preferred_transport":2})"));
  // A wrong second notification could still be on its way, so the tasks are drained before the
  // counter is read.
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.relay_notes.load(), 1);
}

// Walks the fallback through its states: dual stack, IPv6 only without IPv6, IPv6 available, and
// lost again. The warning count after each stage shows when the once-only warning is armed.
TEST(OptimizeRequest, IPv6OnlyFallsBackToIPv4WithOneWarning) {
  SettingsFixture f;
  const std::string warning =
      "route checks set to IPv6 only, but no adapter reaches the internet over IPv6; using IPv4";
  auto warnings = [&] { return f.log->Containing(Level::kWarn, warning).size(); };

  // Dual stack also ends up as IPv4 here, but without a warning, because IPv6 was not demanded.
  auto r = f.c->Parts().settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_GLOBAL, {"n1"});  // dual stack, no IPv6
  EXPECT_EQ(r->ip(), data::OPTIMIZE_PROTOCOL_IPV4);
  EXPECT_EQ(r->accuracy(), data::OPTIMIZE_ACCURACY_LOW);
  ASSERT_EQ(r->items_size(), 1);
  EXPECT_EQ(warnings(), 0u);

  ASSERT_FALSE(f.c->Parts().settings->SetClientSettingsJSON(R"({"route_ip":2,"route_protocol":3,"route_accuracy":2})"));
  // Two requests in the same state give the same fallback but one warning in total.
  for (int i = 0; i < 2; ++i) {
    r = f.c->Parts().settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_GLOBAL, {});
    EXPECT_EQ(r->ip(), data::OPTIMIZE_PROTOCOL_IPV4);
    EXPECT_EQ(r->protocol(), data::OPTIMIZE_PROTOCOL_UDP);
    EXPECT_EQ(r->accuracy(), data::OPTIMIZE_ACCURACY_MEDIUM);
  }
  EXPECT_EQ(warnings(), 1u);

  // With eth0 in the IPv6 list the request keeps IPv6.
  f.c->Parts().interfaces->SetAvailableInterfaces({Up("eth0", 2)}, {Up("eth0", 2)});
  EXPECT_EQ(f.c->Parts().settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_GLOBAL, {})->ip(),
            data::OPTIMIZE_PROTOCOL_IPV6);
  f.c->Parts().interfaces->SetAvailableInterfaces({Up("eth0", 2)}, {});
  EXPECT_EQ(f.c->Parts().settings->NewOptimizeRequest(data::OPTIMIZE_SELECTION_GLOBAL, {})->ip(),
            data::OPTIMIZE_PROTOCOL_IPV4);
  // The second warning shows that a request served over IPv6 arms the warning again; otherwise the
  // count would stay at 1.
  EXPECT_EQ(warnings(), 2u);
}

TEST(ProtocolSettings, LoggedOnceEachChange) {
  SettingsFixture f;
  auto lines = [&] { return f.log->Containing(Level::kInfo, "protocol settings: "); };
  EXPECT_NE(f.c->Optional().protocol_settings, nullptr);
  auto p = std::make_shared<option::VelkorProtocol>();
  p->Window = 512;
  p->NoDelay = true;
  f.c->Parts().settings->SetProtocolSettings(p);
  // Another object with equal fields: it adds no log line, because the comparison is by value, yet
  // the getter returns this new pointer, so the record is still swapped in.
  auto same = std::make_shared<option::VelkorProtocol>(*p);
  f.c->Parts().settings->SetProtocolSettings(same);
  ASSERT_EQ(lines().size(), 1u);
  // Only the two fields that were set appear; absent ones are left out of the JSON.
  EXPECT_EQ(lines()[0], R"(protocol settings: {"nodelay":true,"window":512})");
  EXPECT_EQ(f.c->Parts().settings->GetProtocolSettings(), same);
  f.c->Parts().settings->SetProtocolSettings(nullptr);
  // None after none counts as equal, so the two null calls add one line, bringing the total to 2.
  f.c->Parts().settings->SetProtocolSettings(nullptr);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "protocol settings: null");
  EXPECT_EQ(f.c->Parts().settings->GetProtocolSettings(), nullptr);
}

TEST(GamingPriority, LoggedOnceEachSwitch) {
  SettingsFixture f;
  EXPECT_FALSE(f.c->GameMode().GamingPriority());
  // Already off, so this call must log nothing. The sequence off, on, on, off then gives one line
  // for on and one for off.
  f.c->GameMode().SetGamingPriority(false);
  f.c->GameMode().SetGamingPriority(true);
  f.c->GameMode().SetGamingPriority(true);
  EXPECT_TRUE(f.c->GameMode().GamingPriority());
  f.c->GameMode().SetGamingPriority(false);
  EXPECT_EQ(f.log->Containing(Level::kInfo, "gaming priority on: Gaming Traffic legs are marked as real-time traffic")
                .size(),
            1u);
  EXPECT_EQ(f.log->Containing(Level::kInfo, "gaming priority off").size(), 1u);
}

}  // namespace
}  // namespace velkor::coordinator
