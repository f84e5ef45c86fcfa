// Title states, visits, the user data and the effective profile states, on
// a coordinator without a server (sends fail at once).
#include <gtest/gtest.h>

#include <filesystem>

#include "common/logger/logger_testing.h"
#include "coordinator/coordinator.h"
#include "coordinator/testing.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

using common::logger::Level;
using fakes::Eventually;
namespace fs = std::filesystem;

// Each call makes a new record with only the id and the active flag set. Two calls with the same
// arguments give equal content at different addresses, and every routing field stays unset.
Ref<data::TitleState> TitleState(const std::string& id, bool active) {
  auto t = std::make_shared<data::TitleState>();
  t->set_titleid(id);
  t->set_active(active);
  return t;
}

// Two own states are merged with the same title. The first sets no routing field and takes every
// group; the second sets one field in several groups and so shows where each group begins and
// ends.
TEST(EffectiveProfileState, GroupsComeFromTheTitleOnlyWhenWhollyUnset) {
  auto title = std::make_shared<data::TitleState>();
  title->set_mode(data::ROUTING_MODE_COUNTRY);
  title->add_countries("DE");
  title->add_countries("NL");
  title->set_node_id("n9");
  title->set_default_interface("wlan0");
  title->add_network_interfaces("wlan0");
  title->set_tcp_connections(3);
  title->set_udp_connections(2);
  title->set_allow_local_routes(true);
  title->set_preferred_transport(data::PREFERRED_TRANSPORT_UDP);

  auto own = std::make_shared<data::ProfileState>();
  own->set_profileid("p1");
  auto e = MergeTitleRouteSettings(own, title);
  EXPECT_EQ(e->mode(), data::ROUTING_MODE_COUNTRY);
  EXPECT_EQ(e->countries_size(), 2);
  EXPECT_EQ(e->node_id(), "n9");
  EXPECT_EQ(e->default_interface(), "wlan0");
  EXPECT_EQ(e->network_interfaces_size(), 1);
  EXPECT_EQ(e->tcp_connections(), 3u);
  EXPECT_EQ(e->udp_connections(), 2u);
  // The title leaves this field and the relay fallback unset too, so the merged state must report
  // them as absent, not as present with a zero value.
  EXPECT_FALSE(e->has_route_connections());
  EXPECT_TRUE(e->allow_local_routes());
  EXPECT_FALSE(e->has_relay_transport_fallback());
  EXPECT_EQ(e->preferred_transport(), data::PREFERRED_TRANSPORT_UDP);
  EXPECT_FALSE(own->has_mode());  // the own state stays as received

  // Presence decides, not value. Mode GLOBAL keeps out the title's countries and node id, the UDP
  // count of 1 keeps out the title's TCP count of 3, and an explicit false wins over the title's
  // true.
  auto partial = std::make_shared<data::ProfileState>();
  partial->set_mode(data::ROUTING_MODE_GLOBAL);
  partial->set_udp_connections(1);
  partial->add_network_interfaces("eth0");  // the group hangs on default_interface
  partial->set_allow_local_routes(false);
  e = MergeTitleRouteSettings(partial, title);
  EXPECT_EQ(e->mode(), data::ROUTING_MODE_GLOBAL);
  EXPECT_EQ(e->countries_size(), 0);
  EXPECT_FALSE(e->has_node_id());
  EXPECT_FALSE(e->has_tcp_connections());  // the count group is not wholly unset
  EXPECT_EQ(e->udp_connections(), 1u);
  // The interface list was set but default_interface was not, so the whole group comes from the
  // title. The list is replaced rather than appended to: one entry, wlan0, and eth0 is gone.
  EXPECT_EQ(e->default_interface(), "wlan0");
  ASSERT_EQ(e->network_interfaces_size(), 1);
  EXPECT_EQ(e->network_interfaces(0), "wlan0");
  EXPECT_FALSE(e->allow_local_routes());

  // These compare pointers. With no title, or with a title that sets nothing, the own record
  // itself comes back and no copy is made.
  EXPECT_EQ(MergeTitleRouteSettings(own, nullptr), own);
  EXPECT_EQ(MergeTitleRouteSettings(own, std::make_shared<data::TitleState>()), own);
}

// Runs a coordinator on a fake clock and records its log lines, its messages and its requests to
// close connections. The callbacks append to closes and events under mu, and the accessors hand
// out copies, so a test never reads a vector that is still growing.
struct TitlesFixture {
  runtime::FakeClock clock;
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  std::shared_ptr<common::logger::testing::RecordingLogger> log =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> closes;
  std::vector<std::pair<std::string, std::any>> events;
  fs::path dir;
  // Declared last so that it is released first, while the clock, the log and the vectors its
  // callbacks use still exist.
  std::shared_ptr<Coordinator> c;

  // With queue set, the coordinator gets a path for its offline sync file. Otherwise the option
  // stays empty and a failed send has nowhere to go.
  explicit TitlesFixture(bool queue = false) {
    CoordinatorOptions o;
    o.clock = &clock;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.logger = log;
    o.title_connections_closing = [this](const std::string& id, bool all) {
      std::lock_guard lock(mu);
      closes.emplace_back(id, all);
    };
    if (queue) {
      // The process id keeps test processes that run side by side apart, and clearing the
      // directory first stops an older file from filling the queue before the test starts.
      dir = fs::temp_directory_path() / ("velkor-titles-" + std::to_string(getpid()));
      fs::remove_all(dir);
      fs::create_directories(dir);
      o.offline_sync_path = [this]() -> Result<std::string> { return (dir / "offline-sync.json").string(); };
    }
    std::tie(ctx, cancel) = runtime::WithCancel(runtime::Background());
    c = Coordinator::New(ctx, o);
    // The event name arrives as a view, so it is copied into a string that outlives the call.
    c->Messages().Listen([this](std::string_view event, const std::any& value) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(event), value);
    });
  }
  ~TitlesFixture() {
    // The order matters: cancel, close, wait for the running tasks, then delete the directory. A
    // task that outlived this would call lambdas holding a dead this, or write into a removed
    // directory.
    cancel();
    (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::vector<std::pair<std::string, bool>> Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
  std::vector<std::any> Events(const std::string& name) {
    // The wait comes before the lock. The listener needs mu as well, so waiting with it held could
    // block the very task being waited for.
    EXPECT_TRUE(Eventually([&] { return c->RunningTasks() == 0; }));
    std::lock_guard lock(mu);
    std::vector<std::any> out;
    for (const auto& [n, v] : events) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

// The hook runs only when the flag differs from what was applied before, and its bool is the
// opposite of the new flag. For t1 the sequence true, true, false, false gives two calls: false,
// then true.
TEST(TitleState, ActiveFlagChangesCloseConnectionsOnce) {
  TitlesFixture f;
  using Closes = std::vector<std::pair<std::string, bool>>;
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t1", true)));  // the first application counts
  EXPECT_EQ(f.Closes(), (Closes{{"t1", false}}));
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t1", true)));
  EXPECT_EQ(f.Closes().size(), 1u);
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t1", false)));
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t1", false)));
  EXPECT_EQ(f.Closes(), (Closes{{"t1", false}, {"t1", true}}));
  // A title not seen before counts as a change even when it arrives inactive, so t2 gets a call
  // with true.
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t2", false)));
  EXPECT_EQ(f.Closes().back(), (std::pair<std::string, bool>{"t2", true}));
  // A null state is no error and stores nothing, which is why the count below covers just t1 and
  // t2.
  EXPECT_FALSE(f.c->Parts().user_data->ApplyTitleState(nullptr));
  EXPECT_EQ(f.c->Parts().user_data->GetTitleStates().size(), 2u);
}

TEST(TitleState, VisitsCreateAnInactiveStateOnceAndCopyOnChange) {
  TitlesFixture f;
  f.c->Parts().user_data->VisitTitle("t1");
  auto first = f.c->Parts().user_data->GetTitleState("t1");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->active());
  // This is the fake clock's starting wall time in Unix seconds.
  EXPECT_EQ(first->visited_at(), 1700000000);
  // Creating the state emits one event. Its list holds just the new title, and by the same pointer
  // that the store returns.
  auto events = f.Events("title_states");
  ASSERT_EQ(events.size(), 1u);
  auto list = std::any_cast<RefList<data::TitleState>>(events[0]);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], first);
  // The send fails without a server, yet the state above was still created: the failure is logged
  // and does not undo the visit.
  EXPECT_EQ(f.log->Containing(Level::kError, "failed to send visit-title: ").size(), 1u);

  // Moves the wall time by 30 s, so the next visit is stamped 1700000000 + 30.
  f.clock.StepWall(std::chrono::seconds(30));
  f.c->Parts().user_data->VisitTitle("t1");
  auto second = f.c->Parts().user_data->GetTitleState("t1");
  EXPECT_EQ(second->visited_at(), 1700000030);
  EXPECT_EQ(first->visited_at(), 1700000000);  // the record others hold is never changed
  // The second visit swaps in a changed copy, so a reader holding the first record needs no lock.
  // The event count below stays at one, as a visit to a known title emits nothing.
  EXPECT_NE(first, second);
  EXPECT_EQ(f.Events("title_states").size(), 1u);
}

TEST(TitleState, SaveNeedsAStateAndIsQueuedWhileTheServerIsUnreachable) {
  TitlesFixture f(true);
  // Asserted rather than expected, because the queue length is read through this pointer further
  // down.
  ASSERT_NE(f.c->Parts().offline_queue->Store(), nullptr);
  // The null state is refused before anything is queued; the length checked below counts the valid
  // save alone.
  EXPECT_EQ(f.c->Parts().user_data->SaveTitleState(nullptr).Text(), "title state is nil");
  // The send fails, but a queued save is reported as success. The state is applied locally at
  // once, one entry waits in the store and one warning is logged.
  EXPECT_FALSE(f.c->Parts().user_data->SaveTitleState(TitleState("t1", true)));
  EXPECT_TRUE(f.c->Parts().user_data->GetTitleState("t1")->active());
  EXPECT_EQ(f.c->Parts().offline_queue->Store()->Len(), 1u);
  EXPECT_EQ(f.log->Containing(Level::kWarn, "queued offline sync for SAVE_TITLE_STATE: ").size(), 1u);

  // The same save with nowhere to queue it returns the failure to the caller.
  TitlesFixture bare;  // no queue: the send's failure
  EXPECT_TRUE(bare.c->Parts().user_data->SaveTitleState(TitleState("t1", true)));
}

TEST(UserData, EmptyTitleMapStillEmitsAndAppliesHeldStates) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "map fields do not parse under ThreadSanitizer here";
#endif
  TitlesFixture f;
  // Held before the push arrives. The empty title map must not remove it, which the lookup of t1
  // further down confirms.
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t1", true)));
  // A known starting watermark of 5 s makes it visible that a push without an update time leaves
  // it alone.
  f.c->Parts().catalog->Marks().StoreWatermark(data::UPDATE_TYPE_USER_DATA, runtime::WallTime(std::chrono::seconds(5)));
  data::UserData user;  // no states, no update
  data::SMCMessage m;
  m.set_type(data::CMD_USER_DATA);
  m.set_payload(user.SerializeAsString());
  ASSERT_FALSE(f.c->Parts().user_data->HandleUserData(m));
  auto titles = f.Events("title_states");
  ASSERT_EQ(titles.size(), 1u);
  // Under this event name a push of user data carries a map, while a visit carries a list. A
  // listener must cast to the matching type, since any_cast throws on the wrong one.
  EXPECT_TRUE(std::any_cast<RefMap<data::TitleState>>(titles[0]).empty());
  EXPECT_EQ(f.Events("client_info").size(), 1u);
  EXPECT_EQ(f.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_USER_DATA),
            runtime::WallTime(std::chrono::seconds(5)));
  EXPECT_NE(f.c->Parts().user_data->GetTitleState("t1"), nullptr);

  // 9999-12-31, beyond what the clock holds: the watermark stays.
  user.mutable_update()->mutable_last_update_at()->set_seconds(253402300799);
  m.set_payload(user.SerializeAsString());
  // A time out of range is not an error; the push is handled and only the watermark is left as it
  // was.
  ASSERT_FALSE(f.c->Parts().user_data->HandleUserData(m));
  EXPECT_EQ(f.c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_USER_DATA),
            runtime::WallTime(std::chrono::seconds(5)));

  // Both bytes have the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  m.set_payload("\xff\xff");
  EXPECT_EQ(f.c->Parts().user_data->HandleUserData(m).Text(), "unmarshal user data");
}

// Three views of one profile state are compared: the emitted one, the user's own one and the
// effective one. Only the effective one may carry the title's routing.
TEST(UserData, PushedProfileStateEmitsAsReceivedAndAppliesTheMerged) {
  TitlesFixture f;
  auto title = TitleState("t1", true);
  auto routed = std::make_shared<data::TitleState>(*title);
  routed->set_mode(data::ROUTING_MODE_COUNTRY);
  routed->add_countries("DE");
  // The title has to be held before the profile state arrives, so that the merge finds its country
  // mode.
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(routed));
  data::ProfileState ps;
  ps.set_profileid("p1");
  ps.set_titleid("t1");
  ps.set_active(true);
  data::SMCMessage m;
  m.set_type(data::CMD_USER_PROFILE_STATE);
  m.set_payload(ps.SerializeAsString());
  ASSERT_FALSE(f.c->Parts().user_data->HandleUserProfileState(m));
  auto events = f.Events("profile_states");
  ASSERT_EQ(events.size(), 1u);
  auto list = std::any_cast<RefList<data::ProfileState>>(events[0]);
  ASSERT_EQ(list.size(), 1u);
  // The event carries the state as the server sent it, without the title's mode.
  EXPECT_FALSE(list[0]->has_mode());
  ASSERT_NE(f.c->Data().GetProfileState("p1"), nullptr);
  // The pushed state had no mode, so COUNTRY can only have come from title t1. The own state
  // checked next still has none.
  EXPECT_EQ(f.c->Data().GetProfileState("p1")->mode(), data::ROUTING_MODE_COUNTRY);
  EXPECT_FALSE(f.c->User().GetProfileStates().at("p1")->has_mode());
  // The profile is not in the catalogue: logged, not returned.
  EXPECT_EQ(f.log->Containing(Level::kError, "apply profile state: ").size(), 1u);

  // A title change re-derives the effective state from the own one.
  auto moved = std::make_shared<data::TitleState>(*routed);
  // The change is made on a copy, because routed was handed to the coordinator and records held
  // there are not edited in place.
  moved->set_countries(0, "NL");
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(moved));
  // No profile state was pushed again; applying the title alone turned DE into NL.
  EXPECT_EQ(f.c->Data().GetProfileState("p1")->countries(0), "NL");
}

// A profile the server moved to another title takes the user's saved state
// along: the own state moves to the new title, and the effective one takes
// that title's settings.
TEST(UserData, AProfileThatMovedTitleTakesItsStateAlong) {
  TitlesFixture f;
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(TitleState("t0", true)));
  // Only t1 sets an interface, so wlan0 in the last check shows which title the effective state
  // was merged from.
  auto t1 = std::make_shared<data::TitleState>(*TitleState("t1", true));
  t1->set_default_interface("wlan0");
  ASSERT_FALSE(f.c->Parts().user_data->ApplyTitleState(t1));
  // Wraps a record as a successful server reply and passes it to the given catalogue handler, so
  // the test can fill the catalogue without a connection.
  auto push = [&](Error (Catalog::*handle)(const data::SMCMessage&), const google::protobuf::Message& r) {
    data::SMCMessage m;
    m.set_success(true);
    m.set_payload(r.SerializeAsString());
    EXPECT_FALSE(((*f.c->Parts().catalog).*handle)(m));
  };
  for (const char* id : {"t0", "t1"}) {
    data::Title t;
    t.set_id(id);
    t.set_enabled(true);
    push(&Catalog::HandleTitleUpdate, t);
  }
  data::ProfileState ps;
  ps.set_profileid("p1");
  ps.set_titleid("t0");
  ps.set_active(true);
  data::SMCMessage m;
  m.set_type(data::CMD_USER_PROFILE_STATE);
  m.set_payload(ps.SerializeAsString());
  ASSERT_FALSE(f.c->Parts().user_data->HandleUserProfileState(m));
  // The profile is not in the catalogue yet, so the own state still carries the title it was
  // pushed with.
  ASSERT_EQ(f.c->Parts().user_data->GetProfileOwn("p1")->titleid(), "t0");
  data::Profile profile;
  profile.set_id("p1");
  profile.set_title_id("t1");
  // From here the catalogue places p1 under t1 while the own state still says t0; applying that
  // state is what has to settle the mismatch.
  push(&Catalog::HandleProfileUpdate, profile);
  (void)f.c->Data().ApplyProfileState(f.c->Parts().user_data->GetProfileOwn("p1"));
  EXPECT_TRUE(Eventually([&] { return f.c->RunningTasks() == 0; }));
  EXPECT_EQ(f.c->Parts().user_data->GetProfileOwn("p1")->titleid(), "t1");
  ASSERT_NE(f.c->Data().GetProfileState("p1"), nullptr);
  EXPECT_EQ(f.c->Data().GetProfileState("p1")->titleid(), "t1");
  EXPECT_EQ(f.c->Data().GetProfileState("p1")->default_interface(), "wlan0");
}

}  // namespace
}  // namespace velkor::coordinator
