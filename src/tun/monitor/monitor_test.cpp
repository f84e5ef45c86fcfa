/*
 * Checks which default route wins, how a burst of notices becomes one check, and what is reported
 * or only logged. Fixture puts the real monitor over a fake system table, finder, network monitor
 * and clock. A test sets the uplinks, fires a notice and advances the clock; the check then runs
 * on a task in real time, so the helpers poll the finder's update count and the recorded emits.
 * The last test covers the network monitor alone over the same kind of fake system.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "tun/internal/winipcfg/fake_system_test.h"
#include "tun/monitor/monitor.h"

namespace velkor::tun::monitor {
namespace {

namespace winipcfg = internal::winipcfg;
namespace netip = common::netip;

// Only ByIndex finds anything. Update just counts, and as each check starts with one Update, the
// count is the number of checks begun.
class FakeFinder final : public control::InterfaceFinder {
 public:
  Result<control::Interface> ByAddr(const netip::Addr&) override { return control::InterfaceNotFound(); }
  Result<control::Interface> ByIndex(int index) override {
    std::lock_guard lock(mu);
    auto it = interfaces.find(index);
    if (it == interfaces.end()) return control::InterfaceNotFound();
    return it->second;
  }
  Result<control::Interface> ByName(std::string_view) override { return control::InterfaceNotFound(); }
  control::InterfaceList Interfaces() override { return nullptr; }
  Error Update() override {
    updates++;
    return {};
  }
  void Put(int index, int mtu) {
    std::lock_guard lock(mu);
    control::Interface i;
    i.Index = index;
    i.MTU = mtu;
    i.Name = "if" + std::to_string(index);
    interfaces[index] = i;
  }
  std::mutex mu;
  std::map<int, control::Interface> interfaces;  // guarded by mu
  std::atomic<int> updates{0};
};

class FakeNetwork final : public NetworkUpdateMonitor {
 public:
  Error Close() override { return {}; }
  Error Start() override { return {}; }
  list::ElementRef<NetworkUpdateCallback> RegisterCallback(NetworkUpdateCallback cb) override {
    std::lock_guard lock(mu);
    return callbacks.PushBack(std::move(cb));
  }
  void UnregisterCallback(const list::ElementRef<NetworkUpdateCallback>& e) override {
    std::lock_guard lock(mu);
    if (e && e->GetList() == &callbacks) callbacks.Remove(e.get());
  }
  // Calls back on the caller's thread, so the debounce timer is armed when Fire returns and the
  // clock can be advanced at once.
  void Fire() {
    std::vector<NetworkUpdateCallback> copy;
    {
      std::lock_guard lock(mu);
      copy = callbacks.Array();
    }
    for (auto& cb : copy) cb();
  }
  std::mutex mu;
  list::List<NetworkUpdateCallback> callbacks;
};

// Keeps log lines for the tests; the lock is needed because checks log from a task.
class Captured final : public common::logger::Logger {
 public:
  void Log(common::logger::Level, std::string m) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(m));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// One route with its interface. The cases fill it by position: {1, 6, 30, 5} is index 1, type 6,
// route metric 30 and interface metric 5.
struct Uplink {
  uint32_t index;
  winipcfg::IfType type = winipcfg::IfTypeEthernetCSMACD;
  uint32_t routeMetric = 0;
  uint32_t ifMetric = 0;
  bool up = true;
  bool connected = true;
  int prefixLength = 0;
};

class Fixture {
 public:
  Fixture() : scoped(&sys) {}
  void Set(const std::vector<Uplink>& uplinks) {
    std::lock_guard lock(sys.mu);
    // Only the routes are cleared. Interface rows of earlier calls stay but are not reached
    // without a route, and the finder keeps its old entries.
    sys.routes.clear();
    for (const auto& u : uplinks) {
      winipcfg::LUID luid = winipcfg::LUID::FromIndex(u.index, u.type);
      winipcfg::MibIPforwardRow2 r;
      r.InterfaceLUID = luid;
      r.InterfaceIndex = u.index;
      (void)r.DestinationPrefix.SetPrefix(netip::Prefix(netip::Addr::V4(10, 0, 0, 0), u.prefixLength));
      (void)r.NextHop.SetAddr(netip::Addr::V4(10, 0, 0, 1));
      r.Metric = u.routeMetric;
      sys.routes.push_back(r);
      winipcfg::MibIfRow2 row;
      row.InterfaceLUID = luid;
      row.InterfaceIndex = u.index;
      row.Type = u.type;
      row.OperStatus = u.up ? winipcfg::IfOperStatusUp : winipcfg::IfOperStatusDown;
      row.SetAlias("if" + std::to_string(u.index));
      sys.ifRows[luid.Value] = row;
      winipcfg::MibIPInterfaceRow ip;
      ip.Metric = u.ifMetric;
      ip.Connected = u.connected;
      sys.ipRows[luid.Value] = ip;
      finder->Put(static_cast<int>(u.index), 1500);
    }
  }
  std::shared_ptr<DefaultInterfaceMonitor> Start() {
    monitor = NewDefaultInterfaceMonitor(network, logger, {finder, false, false, &clock});
    // Registered before the monitor starts, because its first check emits inside Start and that
    // report would otherwise be missed.
    monitor->RegisterCallback([this](std::shared_ptr<const control::Interface> i, int) {
      std::lock_guard lock(mu);
      emits.push_back(std::move(i));
    });
    EXPECT_FALSE(monitor->Start());
    return monitor;
  }
  size_t Emits() {
    std::lock_guard lock(mu);
    return emits.size();
  }
  std::shared_ptr<const control::Interface> Last() {
    std::lock_guard lock(mu);
    return emits.back();
  }
  // Fires the timer and waits for the check it starts on a task, and for
  // the emits that check should give.
  void Check(size_t emitsAfter) {
    // Read before the clock moves, as the task may raise the count at once.
    int before = finder->updates.load();
    clock.Advance(kCheckUpdateDelay);
    WaitChecks(before + 1, emitsAfter);
  }
  // n is the exact number of checks since the fixture was made, the one in Start included. A
  // failed ASSERT here leaves only this function; the calling test goes on.
  void WaitChecks(int n, size_t emitsAfter) {
    for (int i = 0; i < 5000 && finder->updates.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(finder->updates.load(), n);
    for (int i = 0; i < 5000 && Emits() < emitsAfter; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Where no emit is due, give a wrong one the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Emits(), emitsAfter);
  }

  winipcfg::FakeSystem sys;
  winipcfg::ScopedSystem scoped;
  runtime::FakeClock clock;
  std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<Captured> logger = std::make_shared<Captured>();
  std::shared_ptr<DefaultInterfaceMonitor> monitor;
  std::mutex mu;
  std::vector<std::shared_ptr<const control::Interface>> emits;
};

TEST(DefaultInterface, ChoiceRules) {
  struct Case {
    const char* name;
    std::vector<Uplink> uplinks;
    int want;  // 0: no route
  };
  // The winner is given by index: sums 35 and 25 choose 2, 25 and 25 keep 1, and 0xFFFFFFF0 + 0x20
  // wraps to 16, below 25.
  Case cases[] = {
      {"lower sum wins", {{1, 6, 30, 5}, {2, 6, 20, 5}}, 2},
      {"equal sums keep the first", {{1, 6, 20, 5}, {2, 6, 5, 20}}, 1},
      {"loopback and TUN never", {{1, 24, 0, 0}, {2, 53, 0, 0}, {3, 6, 90, 0}}, 3},
      {"down or disconnected never", {{1, 6, 0, 0, false}, {2, 6, 0, 0, true, false}, {3, 6, 90, 0}}, 3},
      {"only default routes", {{1, 6, 0, 0, true, true, 8}, {2, 6, 90, 0}}, 2},
      {"the sum wraps at 32 bits", {{1, 6, 25, 0}, {2, 6, 0xFFFFFFF0u, 0x20}}, 2},
      {"nothing usable", {{1, 53, 0, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Set(c.uplinks);
    auto m = f.Start();
    // The first check ran inside Start, so no wait is needed. A missing route also gives one emit,
    // a null one.
    ASSERT_EQ(f.Emits(), 1u);
    if (c.want == 0) {
      EXPECT_EQ(f.Last(), nullptr);
      EXPECT_EQ(m->DefaultInterface(), nullptr);
    } else {
      ASSERT_TRUE(f.Last());
      EXPECT_EQ(f.Last()->Index, c.want);
      EXPECT_EQ(m->DefaultInterface()->Index, c.want);
    }
    (void)m->Close();
  }
}

TEST(DefaultInterface, DebounceAndReports) {
  Fixture f;
  f.Set({{1, 6, 35, 0}, {2, 6, 25, 0}});
  auto m = f.Start();
  ASSERT_EQ(f.Emits(), 1u);

  // Ten notifications within 0.5 s: one check, 1 s after the last.
  for (int i = 0; i < 10; i++) {
    f.network->Fire();
    f.clock.Advance(std::chrono::milliseconds(50));
  }
  // The last notice came at 450 ms and the clock stands at 500, so the check is due at 1450. This
  // step ends at 1449; the 1 ms below reaches it.
  f.clock.Advance(kCheckUpdateDelay - std::chrono::milliseconds(51));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.finder->updates.load(), 1);
  f.clock.Advance(std::chrono::milliseconds(1));
  f.WaitChecks(2, 1);  // unchanged: no emit

  f.finder->Put(2, 1400);  // the chosen interface's MTU changes
  f.network->Fire();
  f.Check(2);
  EXPECT_EQ(f.Last()->Index, 2);
  EXPECT_EQ(f.Last()->MTU, 1400);

  f.Set({});
  f.network->Fire();
  f.Check(3);
  // The loss has been reported by now, so this notice leads to a check without an emit.
  f.network->Fire();
  f.Check(3);  // one no-route report
  EXPECT_EQ(f.Last(), nullptr);

  // A lookup failure is logged and leaves the state alone.
  f.Set({{7, 6, 1, 0}});
  {
    std::lock_guard lock(f.finder->mu);
    // Set also gave the finder interface 7. Without it the route is still chosen, but the lookup
    // by index fails.
    f.finder->interfaces.erase(7);
  }
  f.network->Fire();
  f.Check(3);
  // The failure is logged after the lookup that the check counts.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard lock(f.logger->mu);
      if (!f.logger->lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(f.logger->mu);
    ASSERT_FALSE(f.logger->lines.empty());
    EXPECT_EQ(f.logger->lines.back().rfind("check interface: find updated interface: if7: ", 0), 0u) << f.logger->lines.back();
  }

  // Interface 2 was the last one reported before the loss, yet it is emitted again, since the
  // no-route check cleared the published one.
  f.Set({{2, 6, 25, 0}});
  f.network->Fire();
  f.Check(4);
  EXPECT_EQ(f.Last()->Index, 2);

  // After Close no notification reaches the monitor.
  ASSERT_FALSE(m->Close());
  f.network->Fire();
  // The timer fired in the last Check; had this notice arrived, it would be armed again and count
  // as pending.
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(DefaultInterface, MyInterfaceAndFlags) {
  Fixture f;
  // Start is not called, so no check runs and the default interface stays null. A null logger is
  // accepted.
  auto m = NewDefaultInterfaceMonitor(f.network, nullptr, {f.finder, true, false, &f.clock});
  m->RegisterMyInterface("tun0");
  EXPECT_EQ(m->MyInterface(), "tun0");
  EXPECT_TRUE(m->OverrideAndroidVPN());
  EXPECT_FALSE(m->AndroidVPNEnabled());
  EXPECT_EQ(m->DefaultInterface(), nullptr);
}

TEST(NetworkUpdateMonitor, FailedRegistrationLeavesNothing) {
  winipcfg::FakeSystem sys;
  winipcfg::ScopedSystem scoped(&sys);
  // Makes registration with the system fail, so the first Start returns an error; clearing the
  // code lets the same monitor start afterwards.
  sys.notifyCode = 5;
  auto n = NewNetworkUpdateMonitor(nullptr);
  EXPECT_TRUE(n->Start());
  sys.notifyCode = 0;
  std::atomic<int> calls{0};
  auto e = n->RegisterCallback([&] { calls++; });
  ASSERT_FALSE(n->Start());
  EXPECT_EQ(sys.notifyRegistrations, 2);
  winipcfg::MibIPforwardRow2 row;
  // Calls the registered route callback by hand, as a route change would. The count is polled,
  // since the listener may run on another thread.
  sys.routeFn(nullptr, &row, winipcfg::MibAddInstance);
  for (int i = 0; i < 5000 && calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, 1);
  n->UnregisterCallback(e);
  ASSERT_FALSE(n->Close());
  EXPECT_EQ(sys.notifyCancels, 2);
}

}  // namespace
}  // namespace velkor::tun::monitor
