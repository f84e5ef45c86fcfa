// The system resolver against dnsmasq in a namespace of the test's own: the
// adapter list (gateways from the routes, the resolver configuration file
// for the default-route interface, the DNS state file), the file's search
// list and options, and queries through the servers found. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/exceptions/exceptions.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/transport/local/local.h"
#include "route/rule/testing.h"
#include "service/registry.h"
#include "tun/monitor/monitor.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "netns/netns.h"

namespace velkor::dns::transport::local {
namespace {

using namespace dns::testing;
namespace winipcfg = tun::internal::winipcfg;

using tools::netns::Sh;

// The network manager of an engine whose own (TUN) interface is `own`.
class OwnInterface final : public tun::monitor::DefaultInterfaceMonitor {
 public:
  explicit OwnInterface(std::string own) : own_(std::move(own)) {}
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return own_; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      tun::monitor::DefaultInterfaceUpdateCallback) override {
    return nullptr;
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback>&) override {}

 private:
  std::string own_;
};

// Wraps OwnInterface in the fake network manager, so that code looking the manager up in a context
// learns which adapter belongs to the program itself.
class Network final : public route::rule::testing::FakeNetworkManager {
 public:
  explicit Network(std::string own) : monitor_(std::make_shared<OwnInterface>(std::move(own))) {}
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return monitor_; }

 private:
  std::shared_ptr<OwnInterface> monitor_;
};

// One namespace and one dnsmasq serve the whole suite, so a test that changes the routes has to
// put them back before it ends.
class SystemResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ns_ = "velkor-dnsl-" + std::to_string(getpid());
    dir_ = "/tmp/" + ns_;
    if (!Sh("ip netns add " + ns_)) return;
    // Set only once the namespace exists, so tear-down deletes nothing that this run did not
    // create.
    made_ = true;
    std::string in = "ip -n " + ns_ + " ";
    Sh("mkdir -p " + dir_);
    Sh(in + "link set lo up");
    // vkl-a has the default route (veth pairs inside the namespace); vkl-b has a server in the DNS state but no gateway.
    for (std::string link : {"vkl-a", "vkl-b"}) {
      Sh(in + "link add " + link + " type veth peer name " + link + "p");
      Sh(in + "link set " + link + "p up");
    }
    Sh(in + "addr add 10.77.1.1/24 dev vkl-a");
    Sh(in + "addr add 10.77.2.1/24 dev vkl-b");
    Sh(in + "link set vkl-a up");
    Sh(in + "link set vkl-b up");
    Sh(in + "route add default via 10.77.1.254 dev vkl-a");
    // --address answers A queries for every name at or below m.s.test, --host-record gives
    // h.s.test an IPv4 address alone, and --local makes other names under s.test an NXDOMAIN
    // instead of a forwarded query.
    Sh("ip netns exec " + ns_ +
       " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.1.1"
       " --port=53 --user=root --pid-file=" + dir_ + "/dnsmasq.pid --address=/m.s.test/192.0.2.1"
       " --host-record=h.s.test,192.0.2.2 --local=/s.test/");
    // Both streams are temporaries, destroyed at the end of their statement, so the files are
    // complete before anything reads them.
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 10.77.1.1\nsearch s.test\noptions attempts:1 timeout:2\n";
    std::ofstream(dir_ + "/state") << winipcfg::GUIDFromName("vkl-b").String() << "\t10.77.2.1\t\t\t1\n";
    winipcfg::SetDNSStatePath(dir_ + "/state");
    winipcfg::SetResolvConfPath(dir_ + "/resolv.conf");
    // Entered last: the commands above address the namespace from outside, while a plain Sh in a
    // test runs inside it.
    entered_ = visit_.Enter(ns_);
  }
  static void TearDownTestSuite() {
    visit_.Return();
    std::ifstream f(dir_ + "/dnsmasq.pid");
    long pid = 0;
    // A missing or empty pid file skips the kill. The bound matters because kill gives 0 and
    // negative numbers a meaning beyond one process, and 1 is init.
    if (f >> pid && pid > 1) {
      kill(pid_t(pid), SIGTERM);
      // Signal 0 only probes whether the process exists; the wait gives up after 40 times 50 ms,
      // about two seconds.
      for (int i = 0; i < 40 && kill(pid_t(pid), 0) == 0; i++) usleep(50 * 1000);
    }
    if (made_) Sh("ip netns del " + ns_);
    // dir_ stays empty in a run without root, which has nothing to remove.
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(entered_) << "namespace set-up failed";
  }

  static inline std::string ns_, dir_;
  static inline bool made_ = false, entered_ = false;
  static inline tools::netns::Visit visit_;
};

TEST_F(SystemResolver, ConfigurationFromTheAdaptersAndTheFile) {
  auto config = ReadConfig(runtime::Background(), dir_ + "/resolv.conf");
  EXPECT_EQ(config->servers, (std::vector<DNSServer>{{"10.77.1.1:53", "vkl-a"}}));
  EXPECT_EQ(config->search, std::vector<std::string>{"s.test"});
  EXPECT_EQ(config->attempts, 1);
  EXPECT_EQ(config->timeout, std::chrono::seconds(2));

  // The program's own interface never contributes servers.
  auto own = service::ContextWith<adapter::NetworkManager>(runtime::Background(), std::make_shared<Network>("vkl-a"));
  // With vkl-a left out and vkl-b lacking a gateway, no server remains and the loopback pair takes
  // over.
  EXPECT_EQ(ReadConfig(own, dir_ + "/resolv.conf")->servers,
            (std::vector<DNSServer>{{"127.0.0.1:53", ""}, {"[::1]:53", ""}}));

  // Without a default route no adapter qualifies: the loopback pair.
  Sh("ip route del default");
  auto none = ReadConfig(runtime::Background(), dir_ + "/resolv.conf");
  // Restored before the check, so the other test finds vkl-a with its route again.
  Sh("ip route add default via 10.77.1.254 dev vkl-a");
  EXPECT_EQ(none->servers, (std::vector<DNSServer>{{"127.0.0.1:53", ""}, {"[::1]:53", ""}}));
}

TEST_F(SystemResolver, QueriesThroughTheServersFound) {
  auto path = dir_ + "/resolv.conf";
  auto shared = std::make_shared<ResolverConfig>([path](const runtime::Context& ctx) { return ReadConfig(ctx, path); });
  auto t = std::make_shared<Transport>(runtime::Background(), TransportAdapter("local", "local", {}), NewPlainDialer(),
                                       nullptr, shared);
  Result<Msg> r = common::exceptions::New("no attempt");
  for (int i = 0; i < 50; i++) {  // dnsmasq may still be starting
    // The one-label name gets the search suffix: h becomes h.s.test, which holds 192.0.2.2.
    r = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first,
                    Query("h", message::TypeA, 7));
    if (r.Ok()) break;
    usleep(100 * 1000);
  }
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(MessageToAddresses(*r), std::vector<common::netip::Addr>{IP("192.0.2.2")});
  // x.m has no record as it stands; x.m.s.test falls under the m.s.test wildcard and gives
  // 192.0.2.1.
  auto m = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first,
                       Query("x.m", message::TypeA));
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(MessageToAddresses(*m), std::vector<common::netip::Addr>{IP("192.0.2.1")});
  // h.s.test exists without an IPv6 address, so the server's reply succeeds but holds no records,
  // which the resolver reports as an error. The suffixed h.s.test.s.test is the NXDOMAIN.
  auto empty = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first,
                           Query("h.s.test", message::TypeAAAA));
  ASSERT_FALSE(empty.Ok());
  // The other candidate, with the search suffix, does not exist.
  auto parts = common::exceptions::Expand(empty.Err());
  ASSERT_EQ(parts.size(), 2u) << empty.Err().Text();
  // A set, so the order in which the two candidates failed does not matter.
  std::set<std::string> texts = {parts[0].Text(), parts[1].Text()};
  EXPECT_EQ(texts, (std::set<std::string>{"h.s.test.: empty result", "NXDOMAIN"}));
}

}  // namespace
}  // namespace velkor::dns::transport::local
