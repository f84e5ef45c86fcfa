// Two veth uplinks in a namespace of our own with default routes of metrics
// 35 and 25, a TUN device and the loopback with better ones that must never
// be chosen. The debounce runs on a fake clock advanced from the namespace.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "tun/monitor/monitor.h"
#include "netns/netns.h"

namespace velkor::tun::monitor {
namespace {

using tools::netns::Sh;

// Counts the checks (each starts with a refresh of the list).
class CountingFinder final : public control::InterfaceFinder {
 public:
  Result<control::Interface> ByAddr(const common::netip::Addr& a) override { return inner->ByAddr(a); }
  Result<control::Interface> ByIndex(int i) override { return inner->ByIndex(i); }
  Result<control::Interface> ByName(std::string_view n) override { return inner->ByName(n); }
  control::InterfaceList Interfaces() override { return inner->Interfaces(); }
  Error Update() override {
    updates++;
    return inner->Update();
  }
  std::shared_ptr<control::DefaultInterfaceFinder> inner = control::NewDefaultInterfaceFinder();
  std::atomic<int> updates{0};
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const control::Interface>> seen;  // guarded by mu

  void Add(std::shared_ptr<const control::Interface> i) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(i));
    cv.notify_all();
  }
  // Waits until n events arrived; true when they did.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Waits until the notifications of a burst stopped coming: a notice after the
// clock moved would push the debounce past the test's step.
void Settle(std::atomic<int>& notices) {
  int last = -1;
  for (int i = 0; i < 40 && notices.load() != last; i++) {
    last = notices.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST(DefaultInterfaceMonitor, TwoUplinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::string ns = "i25m" + std::to_string(getpid());
  ASSERT_TRUE(Sh("ip netns add " + ns));
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // No IPv6: address detection and router solicitations would send
    // notices seconds after a link comes up.
    ASSERT_TRUE(Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    ASSERT_TRUE(Sh("ip link set lo up"));
    for (const char* l : {"a", "b"}) {
      std::string s(l);
      ASSERT_TRUE(Sh("ip link add u" + s + " type veth peer name p" + s + " && ip link set p" + s + " up && ip link set u" + s + " up"));
    }
    ASSERT_TRUE(Sh("ip addr add 10.201.1.2/24 dev ua && ip addr add 10.201.2.2/24 dev ub"));
    // A TUN device held open (so it is up and running) with the best route.
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "vt0");
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0);
    ASSERT_TRUE(Sh("ip link set vt0 up && ip addr add 10.202.0.1/24 dev vt0"));
    ASSERT_TRUE(Sh("ip route add default dev vt0 metric 5"));
    ASSERT_TRUE(Sh("ip route add default dev lo metric 1"));
    ASSERT_TRUE(Sh("ip route add default via 10.201.1.1 dev ua metric 35"));
    ASSERT_TRUE(Sh("ip route add default via 10.201.2.1 dev ub metric 25"));
    int ua = static_cast<int>(if_nametoindex("ua")), ub = static_cast<int>(if_nametoindex("ub"));

    runtime::FakeClock clock;
    auto finder = std::make_shared<CountingFinder>();
    auto network = NewNetworkUpdateMonitor(nullptr);
    std::atomic<int> notices{0};
    network->RegisterCallback([&] { notices++; });
    auto monitor = NewDefaultInterfaceMonitor(network, nullptr, {finder, false, false, &clock});
    Events events;
    monitor->RegisterCallback([&](std::shared_ptr<const control::Interface> i, int flags) {
      EXPECT_EQ(flags, 0);
      events.Add(std::move(i));
    });
    ASSERT_FALSE(network->Start());
    ASSERT_FALSE(monitor->Start());
    ASSERT_EQ(events.Count(), 1u);
    ASSERT_TRUE(monitor->DefaultInterface());
    EXPECT_EQ(monitor->DefaultInterface()->Index, ub);  // 25 beats 35; TUN and loopback never chosen
    EXPECT_EQ(finder->updates.load(), 1);

    // A burst: the chosen link toggled (taking its route with it), an MTU
    // changed, a route deleted and added back.
    ASSERT_TRUE(Sh("ip link set ub down && ip link set ua mtu 1400 && ip link set ub up"));
    ASSERT_TRUE(Sh("ip route del default dev vt0 && ip route add default dev vt0 metric 5"));
    Settle(notices);
    ASSERT_GT(notices.load(), 3);
    clock.Advance(kCheckUpdateDelay - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(finder->updates.load(), 1);  // not yet
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(finder->updates.load(), 2);  // one check for the whole burst
    EXPECT_EQ(events.seen[1]->Index, ua);
    EXPECT_EQ(events.seen[1]->MTU, 1400);

    // The chosen interface's MTU changes: an emit with the same index.
    ASSERT_TRUE(Sh("ip link set ua mtu 1300"));
    Settle(notices);
    clock.Advance(kCheckUpdateDelay);
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.seen[2]->Index, ua);
    EXPECT_EQ(events.seen[2]->MTU, 1300);

    // No usable default route: one report, however many checks follow.
    ASSERT_TRUE(Sh("ip route del default dev ua"));
    Settle(notices);
    clock.Advance(kCheckUpdateDelay);
    ASSERT_TRUE(events.WaitFor(4));
    EXPECT_EQ(events.seen[3], nullptr);
    EXPECT_EQ(monitor->DefaultInterface(), nullptr);
    int checks = finder->updates.load();
    ASSERT_TRUE(Sh("ip link set ub mtu 1280 && ip route del default dev vt0"));
    Settle(notices);
    clock.Advance(kCheckUpdateDelay);
    for (int i = 0; i < 100 && finder->updates.load() == checks; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finder->updates.load(), checks + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.Count(), 4u);

    // A route again: reported.
    ASSERT_TRUE(Sh("ip route add default via 10.201.2.1 dev ub metric 25"));
    Settle(notices);
    clock.Advance(kCheckUpdateDelay);
    ASSERT_TRUE(events.WaitFor(5));
    EXPECT_EQ(events.seen[4]->Index, ub);

    ASSERT_FALSE(monitor->Close());
    ASSERT_FALSE(network->Close());
    close(tun);
  });
  t.join();
  Sh("ip netns del " + ns);
}

}  // namespace
}  // namespace velkor::tun::monitor
