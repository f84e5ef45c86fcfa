/*
 * Drives the network manager through fake monitors and a fake clock, and checks what it calls,
 * logs, pauses, closes and binds. The fixture puts the clock, pause manager, connection tracker
 * and component lists into one context, and hands the manager factories that return its own fakes.
 * A test then pushes a default interface through Emit or delivers a power event, and reads the
 * effects back from the shared journal, the captured log lines, the pause state and the close
 * counters. Reading the journal or the log with Take also empties it, so the order of those checks
 * matters. The socket tests at the end open real sockets and bind them to the loopback link, while
 * IsLocalDestination is checked by a plain table.
 */
#include "route/network/manager.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/adapter_testing.h"
#include "common/exceptions/exceptions.h"
#include "common/winerror/winerror.h"
#include "service/registry.h"

namespace velkor::route::network {
namespace {

namespace netip = common::netip;
namespace list = common::x::list;
namespace winpowrprof = common::winpowrprof;
namespace io = common::io;
using adapter::testing::Journal;

// Keeps log messages in arrival order, so that tests can compare both the text and the sequence.
// LogContext ignores its context and goes through Log, which makes the two entry points
// indistinguishable to a test.
class Lines final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(Prefix(level) + message);
  }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Log(level, std::move(message));
  }
  // Hands over the collected lines and leaves an empty list behind, so the next call returns just
  // what was logged in between.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // Levels other than error, warn and info all come out as "D ", so a test cannot tell those apart
  // by prefix.
  static std::string Prefix(common::logger::Level level) {
    switch (level) {
      case common::logger::Level::kError: return "E ";
      case common::logger::Level::kWarn: return "W ";
      case common::logger::Level::kInfo: return "I ";
      default: return "D ";
    }
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Records Start and Close in the shared journal and returns whatever error the test has set. It
// drops registered callbacks, so nothing reaches the manager through this fake on its own.
class FakeNetworkMonitor final : public monitor::NetworkUpdateMonitor {
 public:
  explicit FakeNetworkMonitor(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  Error Close() override {
    journal->Add("network.close");
    return close_err;
  }
  Error Start() override {
    journal->Add("network.start");
    // The hook runs before start_err is read, so it can advance the clock during the start or even
    // change the result.
    if (on_start) on_start();
    return start_err;
  }
  list::ElementRef<monitor::NetworkUpdateCallback> RegisterCallback(monitor::NetworkUpdateCallback) override {
    return nullptr;
  }
  void UnregisterCallback(const list::ElementRef<monitor::NetworkUpdateCallback>&) override {}

  std::shared_ptr<Journal> journal;
  Error start_err, close_err;
  std::function<void()> on_start;
};

// The default interface is whatever the test emits; listeners are called on
// the caller's thread, as the real monitor calls them on its check task.
class FakeInterfaceMonitor final : public monitor::DefaultInterfaceMonitor {
 public:
  explicit FakeInterfaceMonitor(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override {
    journal->Add("interface.close");
    return close_err;
  }
  std::shared_ptr<const control::Interface> DefaultInterface() override {
    std::lock_guard lock(mu);
    return current;
  }
  std::string MyInterface() override { return ""; }
  bool OverrideAndroidVPN() override { return false; }
  // Callbacks are really kept here, unlike in the network fake, because Emit has to call them.
  list::ElementRef<monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      monitor::DefaultInterfaceUpdateCallback cb) override {
    std::lock_guard lock(mu);
    return callbacks.PushBack(std::move(cb));
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override {
    journal->Add("interface.start");
    return start_err;
  }
  // Does nothing: a callback stays in the list for as long as this fake lives, whatever its owner
  // does.
  void UnregisterCallback(const list::ElementRef<monitor::DefaultInterfaceUpdateCallback>&) override {}

  // Makes iface the current default and then tells the listeners; null means that there is no
  // default interface. The value is stored first, so a callback that asks DefaultInterface sees
  // the new one.
  void Emit(std::shared_ptr<const control::Interface> iface) {
    std::vector<monitor::DefaultInterfaceUpdateCallback> copy;
    {
      std::lock_guard lock(mu);
      current = iface;
      // The callbacks are copied under the lock and run after its release. The mutex is not
      // recursive, so a callback that calls DefaultInterface would deadlock if it ran while the
      // lock was held.
      copy = callbacks.Array();
    }
    for (auto& cb : copy) cb(iface, 0);
  }

  std::shared_ptr<Journal> journal;
  Error start_err, close_err;
  std::mutex mu;
  std::shared_ptr<const control::Interface> current;
  list::List<monitor::DefaultInterfaceUpdateCallback> callbacks;
};

// Components that record InterfaceUpdated, and one that does not offer it.
class UpdatingInbound final : public adapter::testing::FakeInbound, public adapter::InterfaceUpdateListener {
 public:
  // The base class is initialised first and gets a copy of tag; the move into tag_ comes after
  // that, so both end up with the full name.
  UpdatingInbound(std::string tag, std::shared_ptr<Journal> j)
      : FakeInbound("fake", tag, {}), tag_(std::move(tag)), journal_(std::move(j)) {}
  void InterfaceUpdated() override { journal_->Add(tag_ + ".updated"); }

 private:
  std::string tag_;
  std::shared_ptr<Journal> journal_;
};
class UpdatingOutbound final : public adapter::testing::FakeOutbound, public adapter::InterfaceUpdateListener {
 public:
  UpdatingOutbound(std::string tag, std::shared_ptr<Journal> j)
      : FakeOutbound("fake", tag), journal_(std::move(j)) {}
  // This class has no tag_ of its own, unlike the inbound and endpoint versions, and uses the one
  // inherited from FakeOutbound.
  void InterfaceUpdated() override { journal_->Add(tag_ + ".updated"); }

 private:
  std::shared_ptr<Journal> journal_;
};
class UpdatingEndpoint final : public adapter::testing::FakeEndpoint, public adapter::InterfaceUpdateListener {
 public:
  UpdatingEndpoint(std::string tag, std::shared_ptr<Journal> j)
      : FakeEndpoint("wireguard", tag), tag_(std::move(tag)), journal_(std::move(j)) {}
  void InterfaceUpdated() override { journal_->Add(tag_ + ".updated"); }

 private:
  std::string tag_;
  std::shared_ptr<Journal> journal_;
};

// Gives the manager a list that the test fills directly through items. Lookups by tag find nothing
// and the other calls succeed without effect, so these tests can exercise just the walk over the
// whole list; the outbound and endpoint versions work the same way.
class ListedInbounds final : public adapter::InboundManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return {};
  }
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::Inbound> Get(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Inbound>> Inbounds() override { return items; }
  std::vector<std::shared_ptr<adapter::Inbound>> items;
};
class ListedOutbounds final : public adapter::OutboundManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return {};
  }
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return items; }
  std::shared_ptr<adapter::Outbound> Default() override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Outbound>> items;
};
class ListedEndpoints final : public adapter::EndpointManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return {};
  }
  Error Remove(std::string_view) override { return {}; }
  std::shared_ptr<adapter::Endpoint> Get(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<adapter::Endpoint>> Endpoints() override { return items; }
  std::vector<std::shared_ptr<adapter::Endpoint>> items;
};

// A tracked stream: only its close matters here.
class CountedConn final : public common::network::Conn {
 public:
  // Ends the stream at once, while Write claims that all bytes were taken; neither moves data or
  // blocks.
  io::IoResult Read(io::Bytes) override { return {0, common::exceptions::ErrEOF()}; }
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), {}}; }
  common::network::Socksaddr LocalAddr() const override { return {}; }
  common::network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  Error Close() override {
    // Counts calls instead of setting a flag, so a test that expects 1 also notices a second
    // close.
    closes++;
    return {};
  }
  std::atomic<int> closes{0};
};

// Builds an interface that is up and running, with an optional list of prefixes. The prefixes must
// parse, because the parse result is dereferenced without a check; the result is const and can be
// shared between the monitor and the tests.
std::shared_ptr<const control::Interface> If(std::string name, int index, std::vector<const char*> prefixes = {}) {
  control::Interface i;
  i.Name = std::move(name);
  i.Index = index;
  i.MTU = 1500;
  i.Flags = control::kFlagUp | control::kFlagRunning;
  for (const char* p : prefixes) i.Addresses.push_back(*netip::ParsePrefix(p));
  return std::make_shared<const control::Interface>(std::move(i));
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No system bus, on any host: the sleep notices' warning is always there.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velkor-test-bus", 1);
    // Each step wraps the context made by the one before, so ctx_ has to be reassigned; a value
    // stored in a discarded context would not be found by the manager.
    ctx_ = runtime::WithClock(runtime::Background(), clock_);
    ctx_ = service::pause::WithDefaultManager(ctx_);
    common::conntrack::TrackerOptions tracker;
    // The tracker takes its clock through its own options, so it gets the same fake clock
    // explicitly.
    tracker.Clock = &clock_;
    ctx_ = service::ContextWith<common::conntrack::Tracker>(
        ctx_, std::shared_ptr<common::conntrack::Tracker>(common::conntrack::DefaultTracker::New(tracker)));
    ctx_ = service::ContextWith<adapter::EndpointManager>(ctx_, endpoints_);
    ctx_ = service::ContextWith<adapter::InboundManager>(ctx_, inbounds_);
    ctx_ = service::ContextWith<adapter::OutboundManager>(ctx_, outbounds_);
    // The context already holds these list objects by shared pointer, so filling them now, or
    // later in a test, is visible to the manager.
    endpoints_->items = {std::make_shared<UpdatingEndpoint>("wg", journal_)};
    // Inbounds and outbounds each mix one component that listens for interface updates with one
    // that does not, so a reset has to pick out the listeners and skip the rest.
    inbounds_->items = {std::make_shared<adapter::testing::FakeInbound>("tun", "tun-in", adapter::testing::Script{}),
                        std::make_shared<UpdatingInbound>("in", journal_)};
    outbounds_->items = {std::make_shared<UpdatingOutbound>("vrn", journal_),
                         std::make_shared<adapter::testing::FakeOutbound>("direct", "direct")};
  }

  // Returns factories that hand out the fixture's own fakes. Managers built one after another in a
  // test therefore share network_ and monitor_, and an error or hook set on a fake stays in force
  // until it is cleared.
  Parts Fakes() {
    Parts p;
    p.NewNetworkMonitor = [this](auto) { return network_; };
    p.NewInterfaceMonitor = [this](auto, auto, monitor::DefaultInterfaceMonitorOptions o) {
      // Keeps the options the manager passed, for tests to inspect; a later Build overwrites them.
      monitor_options_ = o;
      return monitor_;
    };
    return p;
  }
  // Failure is reported but does not stop the test, and comes back as null, so a caller that might
  // fail should assert on the pointer before using it.
  std::shared_ptr<Manager> Build(option::RouteOptions options = {}, std::optional<Parts> parts = {}) {
    auto m = NewNetworkManager(ctx_, lines_, options, parts ? *parts : Fakes());
    EXPECT_TRUE(m.Ok()) << (m.Ok() ? "" : m.Err().String());
    return m.Ok() ? *m : nullptr;
  }
  // Registers a connection with the tracker and returns the inner one, whose counter shows whether
  // a close got through. The tracker's wrapper is kept in tracked_, so it outlives this call.
  std::shared_ptr<CountedConn> Track() {
    auto conn = std::make_shared<CountedConn>();
    auto tracked = service::FromContext<common::conntrack::Tracker>(ctx_)->NewConn(conn);
    EXPECT_TRUE(tracked.Ok());
    tracked_.push_back(*tracked);
    return conn;
  }
  std::shared_ptr<service::pause::Manager> Pause() { return service::FromContext<service::pause::Manager>(ctx_); }

  // Declared before ctx_ and so destroyed after it, because the tracker held by the context was
  // given a pointer to this clock.
  runtime::FakeClock clock_;
  runtime::Context ctx_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<FakeNetworkMonitor> network_ = std::make_shared<FakeNetworkMonitor>(journal_);
  std::shared_ptr<FakeInterfaceMonitor> monitor_ = std::make_shared<FakeInterfaceMonitor>(journal_);
  monitor::DefaultInterfaceMonitorOptions monitor_options_;
  std::shared_ptr<ListedEndpoints> endpoints_ = std::make_shared<ListedEndpoints>();
  std::shared_ptr<ListedInbounds> inbounds_ = std::make_shared<ListedInbounds>();
  std::shared_ptr<ListedOutbounds> outbounds_ = std::make_shared<ListedOutbounds>();
  std::vector<std::shared_ptr<common::network::Conn>> tracked_;
};

TEST_F(ManagerTest, ConstructionRefusesConflictingOptionsInOrder) {
  option::NetworkStrategy strategy{constant::NetworkStrategyHybrid};
  // A null error marks options that must be accepted. Two rows break two rules at once to pin
  // which one is reported: the first sets both the Android option and a mark and expects the
  // Android message, and the third has a strategy with an interface but no detection and expects
  // the conflict, not the missing detection.
  struct Case {
    const char* name;
    std::function<void(option::RouteOptions&)> set;
    const char* error;
  } cases[] = {
      {"android vpn", [](auto& o) { o.OverrideAndroidVPN = true, o.DefaultMark.value = 1; },
       "`override_android_vpn` is only supported on Android"},
      {"mark", [](auto& o) { o.DefaultMark.value = 0x20; }, "`default_mark` is only supported on linux"},
      {"strategy with interface and no detection",
       [&](auto& o) { o.DefaultNetworkStrategy = strategy, o.DefaultInterface = "eth0"; },
       "`default_network_strategy` is conflict with `default_interface`"},
      {"strategy without detection", [&](auto& o) { o.DefaultNetworkStrategy = strategy; },
       "`auto_detect_interface` is required by `default_network_strategy`"},
      {"strategy with detection", [&](auto& o) { o.DefaultNetworkStrategy = strategy, o.AutoDetectInterface = true; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::RouteOptions o;
    c.set(o);
    int made = 0;
    Parts parts = Fakes();
    // The original factory has to be copied out before the member is replaced, or the wrapper
    // would have nothing to forward to.
    auto inner = parts.NewNetworkMonitor;
    parts.NewNetworkMonitor = [&](auto logger) {
      made++;
      return inner(logger);
    };
    auto m = NewNetworkManager(ctx_, lines_, o, parts);
    auto engine = NewForEngine(ctx_, lines_, o);  // the real monitors, made but not started
    if (c.error) {
      ASSERT_FALSE(m.Ok());
      EXPECT_EQ(m.Err().String(), c.error);
      EXPECT_EQ(engine.Err().String(), c.error);
      // Options are checked before any monitor is made, so a refused configuration has nothing to
      // clean up.
      EXPECT_EQ(made, 0);
    } else {
      ASSERT_TRUE(m.Ok());
      EXPECT_TRUE(engine.Ok() && (*engine)->InterfaceMonitor());
      EXPECT_EQ(made, 1);
    }
  }
  EXPECT_TRUE(journal_->Calls().empty());  // nothing started
}

TEST_F(ManagerTest, DefaultOptionsCopyTheRouteOptions) {
  option::RouteOptions o;
  o.AutoDetectInterface = true;
  o.DefaultInterface = "eth1";
  o.DefaultDomainResolver = option::DomainResolveOptions{};
  o.DefaultDomainResolver->Server = "local";
  o.DefaultDomainResolver->Strategy.value = 3;
  o.DefaultDomainResolver->DisableCache = true;
  o.DefaultDomainResolver->RewriteTTL = 60;
  o.DefaultDomainResolver->ClientSubnet = json::badoption::Prefixable{*netip::ParsePrefix("10.0.0.0/8")};
  o.DefaultNetworkType = option::Listable<option::InterfaceType>({{constant::InterfaceTypeEthernet}});
  o.DefaultFallbackNetworkType = option::Listable<option::InterfaceType>({{constant::InterfaceTypeCellular}});
  // The option counts nanoseconds: 300'000'000 ns is the 300 ms expected below.
  o.DefaultFallbackDelay.ns = 300'000'000;
  auto m = Build(o);
  ASSERT_TRUE(m);
  auto d = m->DefaultOptions();
  EXPECT_EQ(d.BindInterface, "eth1");
  EXPECT_EQ(d.DomainResolver, "local");
  EXPECT_EQ(d.DomainResolveOptions.Strategy, 3);
  EXPECT_TRUE(d.DomainResolveOptions.DisableCache);
  EXPECT_EQ(d.DomainResolveOptions.RewriteTTL, 60u);
  EXPECT_EQ(d.DomainResolveOptions.ClientSubnet.String(), "10.0.0.0/8");
  // The resolver stays a name, "local", in DomainResolver; copying the options does not look up a
  // transport for it.
  EXPECT_FALSE(d.DomainResolveOptions.Transport);
  EXPECT_FALSE(d.NetworkStrategy);
  EXPECT_EQ(d.NetworkType, (std::vector<constant::InterfaceType>{constant::InterfaceTypeEthernet}));
  EXPECT_EQ(d.FallbackNetworkType, (std::vector<constant::InterfaceType>{constant::InterfaceTypeCellular}));
  EXPECT_EQ(d.FallbackDelay, std::chrono::milliseconds(300));
  EXPECT_TRUE(m->AutoDetectInterface());
  // The monitor shares the manager's finder.
  EXPECT_EQ(monitor_options_.InterfaceFinder, m->InterfaceFinder());
  // The address is compared, not the time: the monitor must run on the very clock stored in the
  // context, or advancing it in a test would not reach the monitor.
  EXPECT_EQ(monitor_options_.Clock, &clock_);

  // Built after the checks on monitor_options_, which this call replaces. Without a default
  // resolver the client subnet must come back invalid, so that it cannot be mistaken for a
  // configured one.
  auto empty = Build();
  EXPECT_FALSE(empty->DefaultOptions().DomainResolveOptions.ClientSubnet.IsValid());
  EXPECT_TRUE(empty->DefaultOptions().BindInterface.empty());
}

TEST_F(ManagerTest, DefaultInterfaceChangesResetOnlyAfterPostStart) {
  auto m = Build();
  auto conn = Track();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // demands success.
  ASSERT_FALSE(m->Start(adapter::StartStateInitialize));
  ASSERT_FALSE(m->Start(adapter::StartStateStart));
  EXPECT_EQ(journal_->Take(), (std::vector<std::string>{"network.start", "interface.start"}));

  // Before post-start: pause and wake, but nothing is closed or told.
  monitor_->Emit(nullptr);
  EXPECT_TRUE(Pause()->IsNetworkPaused());
  monitor_->Emit(If("eth0", 2));
  EXPECT_FALSE(Pause()->IsNetworkPaused());
  EXPECT_EQ(conn->closes, 0);
  EXPECT_TRUE(journal_->Take().empty());
  // The first line comes from starting the power listener against the bus path that SetUp points
  // nowhere. The comparison covers the whole list, so an extra or reordered message fails it too.
  EXPECT_EQ(lines_->Take(), (std::vector<std::string>{"W power listener: no sleep notices: system bus: No such file or directory",
                                                      "E missing default interface",
                                                      "I updated default interface eth0, index 2"}));

  // From this stage on, a new default interface also resets connections and components; the same
  // Emit calls above merely changed the pause state.
  ASSERT_FALSE(m->Start(adapter::StartStatePostStart));
  ASSERT_FALSE(m->Start(adapter::StartStateStarted));
  // Losing the route pauses and closes nothing.
  monitor_->Emit(nullptr);
  EXPECT_TRUE(Pause()->IsNetworkPaused());
  EXPECT_EQ(conn->closes, 0);
  EXPECT_TRUE(journal_->Take().empty());
  // A new interface wakes and resets: tracked connections closed, then the
  // endpoints, inbounds and outbounds that listen, in that order.
  monitor_->Emit(If("wlan0", 3));
  EXPECT_FALSE(Pause()->IsNetworkPaused());
  EXPECT_EQ(conn->closes, 1);
  // A closed connection must also leave the tracker, not just have its Close called.
  EXPECT_EQ(service::FromContext<common::conntrack::Tracker>(ctx_)->Count(), 0);
  EXPECT_EQ(journal_->Take(), (std::vector<std::string>{"wg.updated", "in.updated", "vrn.updated"}));
  EXPECT_EQ(lines_->Take(), (std::vector<std::string>{"E missing default interface",
                                                      "I updated default interface wlan0, index 3"}));
  EXPECT_FALSE(m->Close());
}

TEST_F(ManagerTest, PowerEventsPauseWakeAndReset) {
  auto m = Build();
  ASSERT_FALSE(m->Start(adapter::StartStateInitialize));
  ASSERT_FALSE(m->Start(adapter::StartStateStart));
  // Drops the entries from starting, so that the counts below belong to the steps alone.
  journal_->Take();
  // Counts resets since the last call by the endpoint's entry: there is one endpoint and it is
  // told once per reset, so one entry stands for one reset.
  auto resets = [&] {
    int n = 0;
    for (const auto& call : journal_->Take()) n += call == "wg.updated";
    return n;
  };
  // The rows form one sequence, and each relies on the state the previous one left. After the
  // suspend in row two the device stays paused through the status change; the first resume wakes
  // it and resets, and an identical second resume does nothing because the device is already
  // awake. The manager has not reached post-start here, so resets caused by power events do not
  // wait for that stage, unlike those caused by interface changes.
  struct Step {
    uint32_t type;  // what the system reports
    bool paused;    // the device afterwards
    int resets;
  } steps[] = {
      {winpowrprof::kPbtApmResumeSuspend, false, 0},  // resume without suspend: nothing
      {winpowrprof::kPbtApmSuspend, true, 1},
      {winpowrprof::kPbtApmPowerStatusChange, true, 0},
      {winpowrprof::kPbtApmResumeSuspend, false, 1},
      {winpowrprof::kPbtApmResumeSuspend, false, 0},
      {winpowrprof::kPbtApmResumeAutomatic, false, 1},  // wakes and resets even when awake
      {winpowrprof::kPbtApmSuspend, true, 1},
      {winpowrprof::kPbtApmResumeAutomatic, false, 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // Adds a live connection before every event, so that a reset has something to close.
    Track();
    // The state is checked straight after this call, so the event must have been handled in full
    // by the time it returns.
    winpowrprof::SysDeliverPowerEvent(s.type);
    EXPECT_EQ(Pause()->IsDevicePaused(), s.paused);
    EXPECT_EQ(resets(), s.resets);
  }
  // Goes to the manager directly, with the device awake after the last row, and must not cause a
  // reset.
  m->OnPowerEvent(7);
  EXPECT_EQ(resets(), 0);
  EXPECT_FALSE(m->Close());
  winpowrprof::SysDeliverPowerEvent(winpowrprof::kPbtApmSuspend);  // closed: nobody listens
  EXPECT_FALSE(Pause()->IsDevicePaused());
}

// Refuses the registration and leaves the handle untouched, which gives a listener that can be
// made but not started. The signature has to match the register_fn slot.
uint32_t RefuseRegister(uint32_t, const winpowrprof::DeviceNotifySubscribeParameters*, void**) {
  return common::winerror::kErrorNotFound;
}

TEST_F(ManagerTest, StartAndCloseErrors) {
  {
    // A power listener that cannot be made is a warning; one that cannot start fails the stage.
    Parts parts = Fakes();
    parts.PowerCalls.register_fn = nullptr;
    auto m = Build({}, parts);
    ASSERT_FALSE(m->Start(adapter::StartStateStart));
    auto lines = lines_->Take();
    // Exactly one line: without a listener there is no second warning about the missing system
    // bus.
    ASSERT_EQ(lines.size(), 1u);
    // A search from the end limited to position 0 is a starts-with test; the rest of the text is
    // left open and printed if the check fails.
    EXPECT_EQ(lines[0].rfind("W initialize power listener: ", 0), 0u) << lines[0];
    parts.PowerCalls.register_fn = RefuseRegister;
    m = Build({}, parts);
    Error err = m->Start(adapter::StartStateStart);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String().rfind("start power listener: ", 0), 0u) << err.String();
  }
  journal_->Take();
  {
    // Initialize: errors come back unchanged and end the stage; a slow step warns.
    network_->start_err = common::exceptions::New("netlink refused");
    auto m = Build();
    EXPECT_EQ(m->Start(adapter::StartStateInitialize).String(), "netlink refused");
    EXPECT_EQ(journal_->Take(), (std::vector<std::string>{"network.start"}));
    network_->start_err = {};
    // Moves the fake clock 11 seconds inside the start, so the step looks slow to the manager
    // without any real waiting.
    network_->on_start = [&] { clock_.Advance(std::chrono::seconds(11)); };
    monitor_->start_err = common::exceptions::New("no routes");
    // Runs the same stage again on the same manager: the network monitor now succeeds slowly,
    // which earns the warning, and the interface monitor's error is the one returned.
    EXPECT_EQ(m->Start(adapter::StartStateInitialize).String(), "no routes");
    // The log was last emptied in the first block, so this exact match also shows that the refused
    // power listener and the refused network monitor logged nothing.
    EXPECT_EQ(lines_->Take(),
              (std::vector<std::string>{"W initialize network monitor take too much time to finish!"}));
  }
  journal_->Take();
  {
    // Close closes every part and joins the failures.
    network_->close_err = common::exceptions::New("n");
    monitor_->close_err = common::exceptions::New("i");
    auto m = Build();
    // Both parts are closed even though the first one fails, and the messages are joined in
    // closing order: interface monitor, then network monitor, the reverse of starting.
    EXPECT_EQ(m->Close().String(), "close interface monitor: i | close network monitor: n");
    EXPECT_EQ(journal_->Take(), (std::vector<std::string>{"interface.close", "network.close"}));
  }
}

TEST_F(ManagerTest, SmallAccessors) {
  auto m = Build();
  EXPECT_FALSE(m->DefaultNetworkInterface());
  // Works without Start, because the manager asks the monitor for its current default.
  monitor_->Emit(If("eth0", 7, {"192.168.1.10/24"}));
  auto d = m->DefaultNetworkInterface();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "eth0");
  EXPECT_EQ(d->Index, 7);
  EXPECT_EQ(d->Addresses.size(), 1u);
  EXPECT_EQ(d->Type, constant::InterfaceTypeWIFI);
  EXPECT_FALSE(d->Expensive || d->Constrained || !d->DNSServers.empty());
  // The list of network interfaces is separate: a default reported by the monitor does not add an
  // entry to it.
  EXPECT_TRUE(m->NetworkInterfaces().empty());

  // The result tells whether the value changed: setting "eth1" a second time gives false, and an
  // empty name clears the override.
  EXPECT_TRUE(m->SetDefaultInterfaceOverride("eth1"));
  EXPECT_FALSE(m->SetDefaultInterfaceOverride("eth1"));
  EXPECT_EQ(m->DefaultInterfaceOverride(), "eth1");
  EXPECT_TRUE(m->SetDefaultInterfaceOverride(""));
  EXPECT_EQ(m->DefaultInterfaceOverride(), "");

  EXPECT_FALSE(m->RegisterAutoRedirectOutputMark(0x2024));
  // A second registration is refused and must not disturb the first, so the mark read next is
  // still 0x2024.
  EXPECT_EQ(m->RegisterAutoRedirectOutputMark(0x2025).String(), "only one auto-redirect can be configured");
  EXPECT_EQ(m->AutoRedirectOutputMark(), 0x2024u);
  EXPECT_FALSE(m->ProtectFunc());
  EXPECT_FALSE(m->PackageManager());
  EXPECT_EQ(m->WIFIState(), adapter::WIFIState{});
  EXPECT_FALSE(m->TunCapture());
  m->SetTunCapture(true);
  EXPECT_TRUE(m->TunCapture());
  m->OnPackagesUpdated(3, 1);
  EXPECT_EQ(lines_->Take().back(), "I updated packages list: 3 packages, 1 shared users");
}

TEST(LocalDestination, Table) {
  std::vector<control::Interface> ifs = {*If("eth0", 2, {"192.168.1.10/24", "fd00::10/64"}),
                                         *If("wan", 3, {"10.20.0.5/16", "100.64.7.1/31", "198.51.100.9/32"})};
  struct Case {
    const char* addr;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},          {"::1", true},
      {"169.254.3.4", true},        {"fe80::1", true},
      {"224.0.0.251", true},        {"ff02::fb", true},
      {"0.0.0.0", true},            {"::", true},
      {"255.255.255.255", true},    {"::ffff:255.255.255.255", true},
      {"192.168.1.255", true},      {"::ffff:192.168.1.255", true},
      {"10.20.255.255", true},      {"192.168.1.20", false},  // a host of the subnet, not a broadcast
      {"10.20.0.255", false},       // inside the /16, an ordinary host
      {"203.0.113.255", false},     // a public .255 unicast address
      {"8.8.8.8", false},           {"100.64.7.1", false},    // /31: no broadcast
      {"198.51.100.9", false},      {"2001:db8::ff", false},
      {"192.168.2.255", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalDestination(*netip::ParseAddr(c.addr), ifs), c.local) << c.addr;
  }
  EXPECT_FALSE(IsLocalDestination(netip::Addr(), ifs));
  EXPECT_FALSE(IsLocalDestination(*netip::ParseAddr("192.168.1.255"), {}));
}

// A real socket, to see which interface a control function bound it to.
class SocketConn final : public common::network::RawConn {
 public:
  SocketConn() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~SocketConn() override { close(fd_); }
  // Runs fn on the descriptor right away, and this object keeps ownership of it. Read and Write
  // come here too and ignore fn's result, so fn runs once and there is no waiting for readiness.
  Error Control(const std::function<void(int)>& fn) override {
    fn(fd_);
    return {};
  }
  Error Read(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }
  Error Write(const std::function<bool(int)>& fn) override { return Control([&](int fd) { fn(fd); }); }
  // Returns the index of the interface the socket is bound to, 0 when it is not bound, and -1 when
  // the system call fails.
  int BoundIndex() const {
    int index = 0;
    socklen_t len = sizeof index;
    if (getsockopt(fd_, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) return -1;
    return index;
  }

 private:
  int fd_;
};

TEST_F(ManagerTest, OverrideBindsAllButLocalDestinations) {
  // The loopback link stands in for the uplink: binding to it needs no privileges.
  int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  auto m = Build();
  // The cast reaches the concrete finder, which lets the test set the interface list by hand
  // instead of reading the host's.
  auto finder = std::dynamic_pointer_cast<control::DefaultInterfaceFinder>(m->InterfaceFinder());
  ASSERT_TRUE(finder);
  finder->UpdateInterfaces({*If("lo", lo, {"192.168.1.10/24"}), *If("eth9", 999, {"10.5.0.2/16"})});
  monitor_->Emit(If("lo", lo));
  // Fetched once and used to the end of the test, so it must read capture, override and default
  // interface at the time of each call.
  control::Func f = m->OverrideInterfaceFunc();
  // Uses a fresh socket per address, since a binding would carry over to the next check. Nothing
  // is connected, so an IPv4 socket and "tcp4" serve the IPv6 addresses as well.
  auto bound = [&](const char* address) {
    SocketConn conn;
    Error err = f("tcp4", address, conn);
    EXPECT_FALSE(err) << address << ": " << err.String();
    return conn.BoundIndex() == lo;
  };
  EXPECT_FALSE(bound("203.0.113.7:443"));  // no capture, no override: the routing table decides
  m->SetTunCapture(true);
  struct Case {
    const char* address;
    bool bound;
  } cases[] = {
      {"203.0.113.7:443", true},      {"203.0.113.255:443", true},  {"[2001:db8::1]:443", true},
      {"127.0.0.1:80", false},        {"224.0.0.251:5353", false},  {"255.255.255.255:67", false},
      {"192.168.1.255:9", false},     {"192.168.1.20:80", false},   {"10.5.3.4:80", false},
      {"[::ffff:127.0.0.1]:80", false}, {"[fe80::1%lo]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bound(c.address), c.bound) << c.address;
  // An override wins over the default interface; one that no interface has binds nothing.
  m->SetTunCapture(false);
  EXPECT_TRUE(m->SetDefaultInterfaceOverride("lo"));
  EXPECT_TRUE(bound("203.0.113.7:443"));
  EXPECT_TRUE(m->SetDefaultInterfaceOverride("vk-none"));
  EXPECT_FALSE(bound("203.0.113.7:443"));
  // While capturing, a socket with no interface to leave by would go into
  // the TUN: the dial fails, except to local destinations. So with an
  // override that no interface has, and with no default interface.
  auto refused = [&](const char* address) {
    SocketConn conn;
    Error err = f("tcp4", address, conn);
    // Checks the socket as well as the error: a refused dial must not leave a binding behind.
    return common::exceptions::Is(err, monitor::ErrNoInternetRoute()) && conn.BoundIndex() == 0;
  };
  m->SetTunCapture(true);
  // The override is still "vk-none" here and the monitor still reports lo, so this also shows that
  // an override that matches nothing does not fall back to the default.
  EXPECT_TRUE(refused("203.0.113.7:443"));
  m->SetDefaultInterfaceOverride("");
  monitor_->Emit(nullptr);
  for (const char* address : {"203.0.113.7:443", "[2001:db8::1]:443"}) EXPECT_TRUE(refused(address)) << address;
  for (const char* address : {"127.0.0.1:80", "192.168.1.20:80", "10.5.3.4:80"}) {
    EXPECT_FALSE(bound(address)) << address;
  }
  m->SetTunCapture(false);
  // With capture off, a missing default is no error: bound itself checks that the call succeeds,
  // and the socket stays unbound.
  EXPECT_FALSE(bound("203.0.113.7:443"));
}

TEST_F(ManagerTest, AutoDetectBindsTheDefaultOrFails) {
  int lo = static_cast<int>(if_nametoindex("lo"));
  auto m = Build();
  auto finder = std::dynamic_pointer_cast<control::DefaultInterfaceFinder>(m->InterfaceFinder());
  finder->UpdateInterfaces({*If("lo", lo, {"10.77.0.1/24"})});
  // Also fetched once: it fails below while there is no default, and the same function binds after
  // the Emit.
  control::Func f = m->AutoDetectInterfaceFunc();
  ASSERT_TRUE(f);
  {
    SocketConn conn;
    // Unlike the override function without capture, this one refuses a destination it has no
    // interface for, instead of leaving the choice to the routing table.
    EXPECT_TRUE(common::exceptions::Is(f("tcp4", "203.0.113.7:443", conn), monitor::ErrNoInternetRoute()));
  }
  {
    SocketConn conn;  // an address of a known interface: that interface, without a default
    EXPECT_FALSE(f("tcp4", "10.77.0.9:80", conn));
    EXPECT_EQ(conn.BoundIndex(), lo);
  }
  monitor_->Emit(If("lo", lo));
  SocketConn conn;
  EXPECT_FALSE(f("tcp4", "203.0.113.7:443", conn));
  EXPECT_EQ(conn.BoundIndex(), lo);
}

}  // namespace
}  // namespace velkor::route::network
