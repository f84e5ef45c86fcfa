// The service over the real engine from its generated configuration, in a
// client namespace joined by a veth pair to a server namespace with dnsmasq
// and an HTTP server: the TUN capture carries dig (fake-IP answers) and curl;
// the DNS-proxy switch sends other queries to the resolver through the
// tunnel's stand-in; the capture mode switches to the packet filter and
// falls back to it when the TUN adapter cannot be made. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "desktop/service.h"
#include "desktop/service_testing.h"
#include "localproxy/testing.h"
#include "netns/netns.h"

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;
using tools::netns::Out;
using tools::netns::Sh;

bool WaitFor(const std::function<bool()>& ok, int tries = 100) {
  for (int i = 0; i < tries; i++) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class ServiceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    base_ = "vkds" + std::to_string(getpid());
    c_ = base_ + "c";
    s_ = base_ + "s";
    dir_ = "/tmp/" + base_;
    ASSERT_TRUE(Sh("ip netns add " + c_ + " && ip netns add " + s_));
    made_ = true;
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/www && head -c 200000 /dev/urandom > " + dir_ + "/www/blob"));
    ASSERT_TRUE(Sh("ip link add vkdc0 netns " + c_ + " type veth peer name vkds0 netns " + s_));
    ASSERT_TRUE(Sh("ip -n " + c_ + " addr add 10.99.7.1/24 dev vkdc0 && ip -n " + c_ + " link set vkdc0 up && ip -n " +
                   c_ + " link set lo up && ip -n " + c_ + " route add default via 10.99.7.2 metric 100"));
    // The service address sits behind the client's default route, which the
    // TUN adapter's routes take over; the link's own subnet stays direct.
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add 10.99.7.2/24 dev vkds0 && ip -n " + s_ + " link set vkds0 up && ip -n " +
                   s_ + " link set lo up && ip -n " + s_ + " addr add 10.99.8.2/32 dev lo"));
    {
      std::ofstream conf(dir_ + "/dnsmasq.conf");
      conf << "txt-record=asked.velkor.test,\"proxied answer\"\n";
    }
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " dnsmasq --keep-in-foreground --conf-file=" + dir_ +
                   "/dnsmasq.conf --no-resolv --no-hosts --bind-interfaces --listen-address=10.99.7.2 --port=53 "
                   "--user=root --log-queries --log-facility=" + dir_ + "/dnsmasq.log --pid-file= & echo $! > " +
                   dir_ + "/dnsmasq.pid"));
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " python3 -m http.server 8080 --bind 10.99.8.2 --directory " + dir_ +
                   "/www > " + dir_ + "/http.log 2>&1 & echo $! > " + dir_ + "/http.pid"));
    ASSERT_TRUE(WaitFor([&] { return Sh("ip netns exec " + s_ + " bash -c 'exec 3<>/dev/tcp/10.99.8.2/8080'"); }));
    ASSERT_TRUE(WaitFor([&] { return Sh("grep -q 'started, version' " + dir_ + "/dnsmasq.log"); }));
    ASSERT_TRUE(visit_.Enter(c_));
  }
  void TearDown() override {
    service_.reset();
    (void)RunDriverTool(UninstallArguments(), {});
    visit_.Return();
    if (!dir_.empty()) Sh("kill $(cat " + dir_ + "/dnsmasq.pid " + dir_ + "/http.pid 2>/dev/null) 2>/dev/null");
    if (made_) {
      for (const auto& n : {c_, s_}) Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  void MakeService() {
    ServiceOptions o;
    o.deployment.resolver_server = "10.99.7.2";
    o.discovery.domains = {"one.test", "two.test", "three.test"};
    o.discovery.resolver = "10.99.7.2:53";
    o.discovery.use_system_resolver = false;
    o.discovery.probe = [](const std::string&) { return false; };
    o.proxy_listen = "127.0.0.1:9639";
    o.driver.record_path = dir_ + "/driver-installed";
    service_ = Service::New(testing::DirectVrnContext(), app_, o);
  }
  std::string InClient(const std::string& cmd) { return Out("ip netns exec " + c_ + " " + cmd + " 2>&1"); }

  std::string base_, c_, s_, dir_;
  bool made_ = false;
  tools::netns::Visit visit_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceNetns, CapturesThroughTheTunAdapterAndSwitchesModes) {
  MakeService();
  ASSERT_FALSE(service_->InstallDriver());
  Error reloaded = service_->ReloadService();
  ASSERT_FALSE(reloaded) << reloaded.Text();
  EXPECT_TRUE(service_->GetProxyDNSRequests());
  if (getenv("VELKOR_TEST_DEBUG")) service_->logFactory()->SetLevel(log::Level::kDebug);

  // With no adapter pairs for the driver, the default capture is the TUN
  // adapter's: nothing is chosen before the start.
  EXPECT_FALSE(service_->IsProxyRunning());
  Error started = service_->StartProxy();
  ASSERT_FALSE(started) << started.Text();
  EXPECT_TRUE(service_->IsProxyRunning());
  EXPECT_TRUE(Sh("ip -n " + c_ + " link show velkor"));
  // The server's address now leaves by the adapter, so curl's packets enter
  // the engine.
  std::string route = Out("ip -n " + c_ + " route get 10.99.8.2");
  EXPECT_NE(route.find("dev velkor"), std::string::npos) << route;

  // A hijacked A query gets a fake address (nothing listens on port 53 of
  // the address dig asks); curl reaches the server through the adapter.
  std::string fake = InClient("dig +short +time=3 +tries=2 @10.99.8.2 game.example A");
  if (fake.rfind("172.18.1.", 0) != 0) std::cerr << InClient("dig +time=3 +tries=1 @10.99.8.2 game.example A");
  EXPECT_EQ(fake.rfind("172.18.1.", 0), 0u) << fake << Out("cat " + dir_ + "/dnsmasq.log");
  std::string aaaa = InClient("dig +short +time=3 +tries=2 @10.99.8.2 game.example AAAA");
  EXPECT_EQ(aaaa.rfind("fd4c:5a7a:9d3e:f:", 0), 0u) << aaaa;
  ASSERT_TRUE(Sh("ip netns exec " + c_ + " curl -s -m 10 -o " + dir_ + "/got http://10.99.8.2:8080/blob"));
  EXPECT_TRUE(Sh("cmp -s " + dir_ + "/got " + dir_ + "/www/blob"));

  // Another type goes to the final server "remote-velkor", which dials
  // through "vrn" (here direct): dnsmasq sees the engine's own query.
  std::string txt = InClient("dig +short +time=3 +tries=2 @10.99.8.2 asked.velkor.test TXT");
  EXPECT_NE(txt.find("proxied answer"), std::string::npos) << txt;
  EXPECT_TRUE(Sh("grep -q 'query\\[TXT\\] asked.velkor.test from 10.99.7.1' " + dir_ + "/dnsmasq.log"))
      << Out("cat " + dir_ + "/dnsmasq.log");

  // To the packet filter: it has no adapter to attach to, so it refuses
  // and the TUN adapter captures again.
  Error refused = service_->SetVirtualAdapter(false);
  EXPECT_EQ(refused.Text().rfind("start packet filter: packet filter capture: the driver has no adapter", 0), 0u)
      << refused.Text();
  EXPECT_TRUE(service_->IsProxyRunning());
  EXPECT_TRUE(Sh("ip -n " + c_ + " link show velkor"));
  ASSERT_FALSE(service_->StopProxy());
  EXPECT_FALSE(service_->IsProxyRunning());
  ASSERT_FALSE(service_->SetVirtualAdapter(false));  // capture off: only the mode changes
  EXPECT_NE(service_->StartProxy().Text().find("no adapter to attach to"), std::string::npos);
  EXPECT_FALSE(service_->IsProxyRunning());

  // A TUN adapter that cannot be made (a device of that name exists
  // already), and no packet filter to fall back to: both errors, no capture.
  ASSERT_FALSE(service_->SetVirtualAdapter(true));
  ASSERT_TRUE(Sh("ip -n " + c_ + " tuntap add velkor mode tap"));
  Error failed = service_->StartProxy();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(service_->IsProxyRunning());
  ASSERT_TRUE(Sh("ip -n " + c_ + " link del velkor"));

  ASSERT_FALSE(service_->StopService());
  EXPECT_FALSE(service_->IsRunning());
}

}  // namespace
}  // namespace velkor::desktop
