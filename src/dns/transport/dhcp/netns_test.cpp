// The DHCP transport in a client namespace of the test's own, joined by one
// veth link each to three server namespaces: dnsmasq serving DHCP and DNS on
// the first two (the default route switches between them, seen by the real
// interface monitors), and on the third
// a scripted DHCP server (ours) beside a DNS-only dnsmasq. The fetch's time
// limit and the servers' age run on a fake clock. Needs root.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/transport/dhcp/dhcp.h"
#include "dns/transport/dhcp/dhcp_testing.h"
#include "dns/transport/dhcp/dhcpv4.h"
#include "netns/netns.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::dns::transport::dhcp {
namespace {

using namespace dns::testing;
using namespace dhcp::testing;
namespace netns = tools::netns;
using common::metadata::Socksaddr;

// Option 6 carries bare addresses, so the servers are expected on the DNS port.
Socksaddr Server(std::string_view ip) { return Socksaddr{IP(ip), 53, {}}; }

// Answers DISCOVERs on one link of its namespace as told.
class ScriptedServer {
 public:
  // Chooses what each DISCOVER is answered with; a test may switch it while the server runs.
  enum Mode {
    kStrayFirst,  // an OFFER of another exchange and an early ACK, then the OFFER
    kNoServers,   // an OFFER without option 6
    kSilent,
    kJunk,  // five bytes
  };

  // A thread still joinable when destroyed would end the program, so it is always joined here.
  ~ScriptedServer() { Stop(); }

  // Returns once the socket is bound or has failed, so a DISCOVER sent after a true result finds a
  // listener. The work is on a thread of its own because a network namespace belongs to a thread
  // on Linux: the socket is made inside ns while the caller stays where it was. ready can be taken
  // by reference since this call waits for it and the thread does not use it after setting it.
  bool Start(const std::string& ns, const std::string& link) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, link, &ready] {
      int fd = netns::Enter(ns) ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      int one = 1;
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(67);
      bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
                setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), socklen_t(link.size())) == 0 &&
                bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
      ready.set_value(ok);
      if (ok) Serve(fd);
      if (fd >= 0) close(fd);
    });
    return started.get();
  }
  // May be called more than once: the second call finds nothing to join. The thread sees the flag
  // after at most one 50 ms poll when idle.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void SetMode(Mode m) { mode_.store(m); }
  int Discovers() const { return discovers_.load(); }
  // Returns a copy taken under the lock, as the serving thread may store a newer one at any
  // moment.
  Message LastDiscover() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve(int fd) {
    std::vector<uint8_t> in(1500);
    while (!stop_.load()) {  // bounded by Stop
      pollfd p{fd, POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ while no packet comes.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n <= 0) continue;
      auto m = Parse({in.data(), size_t(n)});
      if (!m.Ok() || m->Type() != kTypeDiscover) continue;
      {
        std::lock_guard lock(mu_);
        last_ = *m;
      }
      // Counted after last_ is stored and before the reply goes out. A test that sees the count
      // rise can read the matching message, and a client that has its OFFER is already counted.
      discovers_.fetch_add(1);
      Reply(fd, *m);
    }
  }
  void Reply(int fd, const Message& discover) {
    // Builds a reply that repeats the client's xid unless told otherwise, and its flags and
    // hardware address, so that a case differs from a good OFFER in just the part it changes.
    auto offer = [&](uint32_t xid, uint8_t type, bool servers) {
      Message o;
      o.op = kOpReply;
      o.xid = xid;
      o.flags = discover.flags;
      o.chaddr = discover.chaddr;
      o.yiaddr = {10, 81, 3, 60};
      o.options = {{kOptionMessageType, {type}},
                   {54, {10, 81, 3, 1}},
                   {51, {0, 0, 0x0e, 0x10}},
                   {kOptionSubnetMask, {255, 255, 255, 0}}};
      if (servers) o.options.push_back({kOptionDomainNameServer, {10, 81, 3, 1}});
      return o.Pack();
    };
    std::vector<std::vector<uint8_t>> out;
    switch (mode_.load()) {
      // The good OFFER must be last, or the client would be done before reading the other two. All
      // three name the same server, so the resulting list cannot show that two were skipped; the
      // test looks at the log lines for that.
      case kStrayFirst:
        out = {offer(discover.xid + 1, kTypeOffer, true), offer(discover.xid, kTypeAck, true),
               offer(discover.xid, kTypeOffer, true)};
        break;
      case kNoServers:
        out = {offer(discover.xid, kTypeOffer, false)};
        break;
      // out stays empty and the loop below sends nothing.
      case kSilent:
        break;
      case kJunk:
        // Far below the 240 bytes of header and cookie, so Parse refuses it on length.
        out = {{1, 2, 3, 4, 5}};
        break;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    // Broadcast, as the DISCOVER's flag asks, to the DHCP client port.
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (const auto& b : out) sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Atomic because the test's thread sets it while the serving thread reads it; mu_ guards last_
  // alone.
  std::atomic<int> mode_{kStrayFirst};
  std::atomic<int> discovers_{0};
  std::mutex mu_;
  Message last_;
};

// Waits (bounded) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; i++) {
    if (done()) return true;
    usleep(25 * 1000);
  }
  return done();
}

// The namespaces, the DNS servers and the scripted server are set up once for all tests and are
// static. The clock, network manager, context and logger are new for each test, so log lines and
// fake time start fresh, while the scripted server's DISCOVER count runs on from test to test.
class DHCP : public ::testing::Test {
 protected:
  // An early return leaves entered_ false. SetUp then skips the test without root and fails it
  // otherwise.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // The process id keeps names apart from those of another run on the same machine.
    std::string id = std::to_string(getpid());
    client_ = "vkdh-c-" + id;
    dir_ = "/tmp/" + client_;
    netns::Sh("mkdir -p " + dir_);
    if (!netns::Sh("ip netns add " + client_)) return;
    made_.push_back(client_);
    netns::Sh("ip -n " + client_ + " link set lo up");
    for (int i = 1; i <= 3; i++) {
      // Link i uses 10.81.i.0/24, with the client at .50 and the server at .1; for i = 2 the
      // client's end is vdh2 and the server's vdh2s.
      std::string s = "vkdh-s" + std::to_string(i) + "-" + id, n = std::to_string(i);
      servers_[i - 1] = s;
      if (!netns::Sh("ip netns add " + s)) return;
      // Noted only after it was created, so the teardown deletes what this run made, even when
      // set-up stopped halfway.
      made_.push_back(s);
      std::string c = "ip -n " + client_ + " ", S = "ip -n " + s + " ";
      if (!netns::Sh(c + "link add vdh" + n + " type veth peer name vdh" + n + "s netns " + s)) return;
      netns::Sh(c + "addr add 10.81." + n + ".50/24 dev vdh" + n);
      netns::Sh(c + "link set vdh" + n + " up");
      netns::Sh(S + "link set lo up");
      netns::Sh(S + "addr add 10.81." + n + ".1/24 dev vdh" + n + "s");
      netns::Sh(S + "link set vdh" + n + "s up");
    }
    // Nothing listens on 10.81.1.2: the first offered server refuses.
    netns::Sh("ip -n " + servers_[0] + " addr add 10.81.1.2/24 dev vdh1s");
    // Link 1 is the default at first; the test that follows the default interface moves it and
    // moves it back for the others.
    netns::Sh("ip -n " + client_ + " route add default via 10.81.1.1 dev vdh1");
    const std::string dnsmasq =
        " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --port=53 --user=root --no-ping";
    netns::Sh("ip netns exec " + servers_[0] + dnsmasq + " --listen-address=10.81.1.1 --pid-file=" + dir_ +
              "/1.pid --dhcp-leasefile=" + dir_ + "/1.leases --dhcp-range=10.81.1.100,10.81.1.150,255.255.255.0,1h"
              " --dhcp-option=option:dns-server,10.81.1.2,10.81.1.1 --address=/d.test/192.0.2.1");
    netns::Sh("ip netns exec " + servers_[1] + dnsmasq + " --listen-address=10.81.2.1 --pid-file=" + dir_ +
              "/2.pid --dhcp-leasefile=" + dir_ + "/2.leases --dhcp-range=10.81.2.100,10.81.2.150,255.255.255.0,1h"
              " --dhcp-option=option:dns-server,10.81.2.1 --address=/d.test/192.0.2.2");
    // No --dhcp-range here: DHCP on this link is left to the scripted server.
    netns::Sh("ip netns exec " + servers_[2] + dnsmasq + " --listen-address=10.81.3.1 --pid-file=" + dir_ +
              "/3.pid --address=/d.test/192.0.2.3");
    scripted_ = std::make_unique<ScriptedServer>();
    if (!scripted_->Start(servers_[2], "vdh3s")) return;
    // Last, so that entered_ is true only when every checked step before it worked. From here on
    // the tests' thread opens its sockets in the client namespace.
    entered_ = visit_.Enter(client_);
  }
  static void TearDownTestSuite() {
    // Leaves the client namespace and stops the scripted server before the namespaces are deleted.
    visit_.Return();
    scripted_.reset();
    for (int i = 1; i <= 3; i++) {
      std::ifstream f(dir_ + "/" + std::to_string(i) + ".pid");
      long pid = 0;
      // Values up to 1 are refused because kill would take 0 as the own process group and 1 is the
      // init process. A missing pid file leaves pid at 0.
      if (f >> pid && pid > 1) {
        kill(pid_t(pid), SIGTERM);
        // Signal 0 only asks whether the process exists; the wait for its end is at most 40 times
        // 50 ms, 2 s.
        for (int k = 0; k < 40 && kill(pid_t(pid), 0) == 0; k++) usleep(50 * 1000);
      }
    }
    for (const auto& ns : made_) netns::Sh("ip netns del " + ns);
    made_.clear();
    if (!dir_.empty()) netns::Sh("rm -rf " + dir_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(entered_) << "namespace set-up failed";
    // The server is shared, so the mode an earlier test left must be put back.
    scripted_->SetMode(ScriptedServer::kStrayFirst);
    network_ = std::make_shared<Network>(true);
    // The context carries the fake clock, so the hour of a server list and the 60 s of a fetch
    // pass when a test calls Advance and not before.
    ctx_ = service::ContextWith<adapter::NetworkManager>(runtime::WithClock(runtime::Background(), clock_), network_);
    lines_ = std::make_shared<Lines>();
  }

  std::shared_ptr<Transport> Make(const std::string& interface_name) {
    return std::make_shared<Transport>(ctx_, lines_, TransportAdapter("dhcp", "dhcp", {}), network_,
                                       interface_name);
  }
  // The start on a task of its own (in this namespace); a fetch still waiting
  // after 10 s is ended by moving the fake clock past its time limit.
  Error StartWithin(const std::shared_ptr<Transport>& t) {
    // Shared with the task, so the promise lives until set_value has returned even if the caller
    // already has the result.
    auto done = std::make_shared<std::promise<Error>>();
    auto result = done->get_future();
    runtime::Go([t, done] { done->set_value(t->Start(adapter::StartStateStart)); });
    // A healthy start ends well within the 10 s of real time and leaves the fake clock alone; get
    // then waits for the Start that the Advance has ended.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) clock_.Advance(kFetchTimeout);
    return result.get();
  }
  Result<std::vector<std::string>> Ask(const std::shared_ptr<Transport>& t) {
    // The query's own limit runs on the system clock: it ends after 5 s of real time even though
    // the fake clock stands still, and moving the fake clock does not cut it short.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(5), &runtime::SystemClock());
    auto r = t->Exchange(ctx, Query("d.test", message::TypeA));
    cancel();
    if (!r.Ok()) return r.Err();
    std::vector<std::string> out;
    for (const auto& a : MessageToAddresses(*r)) out.push_back(a.String());
    return out;
  }

  static inline std::string client_, dir_;
  static inline std::array<std::string, 3> servers_;
  static inline std::vector<std::string> made_;
  static inline bool entered_ = false;
  static inline tools::netns::Visit visit_;
  static inline std::unique_ptr<ScriptedServer> scripted_;

  // Declared first, so it is destroyed after the context made with it.
  runtime::FakeClock clock_;
  std::shared_ptr<Network> network_;
  runtime::Context ctx_;
  std::shared_ptr<Lines> lines_;
};

using Addrs = std::vector<std::string>;

// Waits until route notifications of a change stopped coming.
void Settle(const std::atomic<int>& notices) {
  // No count is -1, so there is at least one pause. With a steady count of 3 the first look stores
  // 3, and the second, 100 ms later, finds it unchanged and ends the loop; after about 10 s it
  // gives up.
  int last = -1;
  for (int i = 0; i < 100 && notices.load() != last; i++) {
    last = notices.load();
    usleep(100 * 1000);
  }
}

TEST_F(DHCP, OfferedServersInOrderAndTheDefaultInterfaceFollowed) {
  // The real monitors, reading this namespace's routes; the debounce on the fake clock.
  auto notices = std::make_shared<std::atomic<int>>(0);
  auto updates = tun::monitor::NewNetworkUpdateMonitor(nullptr);
  updates->RegisterCallback([notices] { notices->fetch_add(1); });
  // Uses the same finder as the network manager and the fake clock, so a route change is acted on
  // when the test advances the delay.
  auto monitor =
      tun::monitor::NewDefaultInterfaceMonitor(updates, nullptr, {network_->InterfaceFinder(), false, false, &clock_});
  ASSERT_FALSE(updates->Start());
  ASSERT_FALSE(monitor->Start());
  ASSERT_TRUE(monitor->DefaultInterface());
  ASSERT_EQ(monitor->DefaultInterface()->Name, "vdh1");
  // What the monitor reports, read here without racing its checks.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto seen = std::make_shared<Seen>();
  monitor->RegisterCallback([seen](std::shared_ptr<const common::control::Interface> iface, int) {
    std::lock_guard lock(seen->mu);
    seen->names.push_back(iface ? iface->Name : "");
  });
  network_->UseMonitor(monitor);
  // The order matters: the kernel's notices arrive in real time, and one that came after the
  // Advance could wait for a delay that nothing else would let pass.
  auto switch_to = [&](const std::string& route) {
    ASSERT_TRUE(netns::Sh("ip route replace default " + route));
    Settle(*notices);
    clock_.Advance(tun::monitor::kCheckUpdateDelay);
  };

  // Without a name the transport asks on the monitor's default interface and registers for its
  // changes.
  auto t = Make("");
  ASSERT_FALSE(StartWithin(t)) << lines_->All();
  // The refusing server stays first: the list shows what was offered, not what works.
  EXPECT_EQ(t->Servers(), (std::vector<Socksaddr>{Server("10.81.1.2"), Server("10.81.1.1")}));
  EXPECT_TRUE(lines_->Has("dhcp: query DNS servers on vdh1"));
  EXPECT_TRUE(lines_->Has("dhcp: updated DNS servers from vdh1: [10.81.1.2:53,10.81.1.1:53]")) << lines_->All();
  // The first refuses, the second answers.
  auto first = Ask(t);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(*first, Addrs{"192.0.2.1"});

  // The default route moves to the second link: asked there at once.
  switch_to("via 10.81.2.1 dev vdh2");
  // No query is made between the switch and this wait, so the new list comes from the interface
  // callback and not from a refresh a query started.
  EXPECT_TRUE(Eventually([&] { return t->Servers() == std::vector<Socksaddr>{Server("10.81.2.1")}; }))
      << lines_->All();
  EXPECT_TRUE(lines_->Has("dhcp: query DNS servers on vdh2")) << lines_->All();
  auto second = Ask(t);
  ASSERT_TRUE(second.Ok()) << second.Err().Text();
  EXPECT_EQ(*second, Addrs{"192.0.2.2"});

  // After Close the transport no longer follows, and still answers.
  EXPECT_FALSE(t->Close());
  switch_to("via 10.81.1.1 dev vdh1");
  // Waits until the monitor has reported the change to this test's own callback. Without that, an
  // unchanged list might only mean that nothing had happened yet.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return !seen->names.empty() && seen->names.back() == "vdh1";
  }));
  // Time for an unwanted fetch to show itself before the list is checked.
  usleep(300 * 1000);
  EXPECT_EQ(t->Servers(), std::vector<Socksaddr>{Server("10.81.2.1")});
  // One for vdh1 at the start and one for vdh2 after the first switch; following after Close would
  // make a third.
  EXPECT_EQ(lines_->Starting("dhcp: query DNS servers on").size(), 2u) << lines_->All();
  auto after = Ask(t);
  ASSERT_TRUE(after.Ok()) << after.Err().Text();
  // Link 2 is still up and its subnet directly attached, so its server answers although the
  // default route has left it.
  EXPECT_EQ(*after, Addrs{"192.0.2.2"});
  (void)monitor->Close();
  (void)updates->Close();
}

TEST_F(DHCP, StrayOfferAndEarlyAckSkipped) {
  std::string dump = dir_ + "/discover.txt";
  netns::Sh("rm -f " + dump);
  bool tcpdump = netns::Have("tcpdump");
  if (tcpdump) {
    // The shell is started from this thread and so captures in the client namespace. It ends after
    // one packet, or after 20 s if none comes.
    std::system(("timeout 20 tcpdump -i vdh3 -n -vv -c 1 -l 'udp dst port 67' >" + dump + " 2>&1 &").c_str());
    // A DISCOVER sent before tcpdump listens would be missed, so the start waits for its ready
    // line.
    Eventually([&] { return netns::Out("cat " + dump).find("listening on") != std::string::npos; });
  }
  // Compared as a difference, since earlier tests have already raised the count.
  int before = scripted_->Discovers();
  auto t = Make("vdh3");
  ASSERT_FALSE(StartWithin(t)) << lines_->All();
  // The stray replies are read past within the same exchange; they do not cause a second DISCOVER.
  EXPECT_EQ(scripted_->Discovers(), before + 1);
  EXPECT_EQ(t->Servers(), std::vector<Socksaddr>{Server("10.81.3.1")});
  uint32_t xid = scripted_->LastDiscover().xid;
  // The server's first reply carries xid + 1, so both numbers in the line are known.
  EXPECT_TRUE(lines_->Has("dhcp: expected transaction ID " + TransactionIDText(xid) + ", but got " +
                          TransactionIDText(xid + 1)))
      << lines_->All();
  EXPECT_TRUE(lines_->Has("dhcp: expected OFFER response, but got ACK")) << lines_->All();
  auto r = Ask(t);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(*r, Addrs{"192.0.2.3"});
  // A named interface is not followed.
  EXPECT_EQ(network_->monitor()->Callbacks(), 0);

  // The DISCOVER as sent, and as a stock decoder reads it.
  Message d = scripted_->LastDiscover();
  auto link = network_->InterfaceFinder()->ByName("vdh3");
  ASSERT_TRUE(link.Ok());
  ASSERT_EQ(link->HardwareAddr.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(d.chaddr.begin(), d.chaddr.begin() + 6), link->HardwareAddr);
  EXPECT_EQ(d.hlen, 6);
  EXPECT_EQ(d.flags, kFlagBroadcast);
  ASSERT_NE(d.Find(kOptionParameterRequestList), nullptr);
  EXPECT_EQ(d.Find(kOptionParameterRequestList)->data, (std::vector<uint8_t>{1, 3, 15, 6}));
  // Placed after the checks that need no tcpdump, so those have run even when the rest is skipped.
  if (!tcpdump) GTEST_SKIP() << "no tcpdump";
  // Printed as tcpdump ends, so the decoded packet is in the file by then.
  ASSERT_TRUE(Eventually([&] { return netns::Out("cat " + dump).find("packet captured") != std::string::npos; }));
  std::string text = netns::Out("cat " + dump), mac;
  char xid_text[16];
  std::snprintf(xid_text, sizeof xid_text, "0x%x", xid);  // tcpdump's form: no leading zeros
  for (uint8_t b : link->HardwareAddr) {
    char hex[4];
    // A colon before all but the first byte; with two digits and the closing zero that fills the
    // four characters.
    std::snprintf(hex, sizeof hex, "%s%02x", mac.empty() ? "" : ":", b);
    mac += hex;
  }
  // Ports 68 and 67 follow the addresses after a dot, and length 300 is the padded size Pack
  // gives.
  for (const std::string& want :
       {std::string("10.81.3.50.68 > 255.255.255.255.67"), "BOOTP/DHCP, Request from " + mac + ", length 300",
        "xid " + std::string(xid_text) + ", Flags [Broadcast]", "Client-Ethernet-Address " + mac,
        std::string("DHCP-Message (53), length 1: Discover"), std::string("Parameter-Request (55), length 4:"),
        std::string("Subnet-Mask (1), Default-Gateway (3), Domain-Name (15), Domain-Name-Server (6)")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST_F(DHCP, DueRefreshRunsBesideTheQueries) {
  auto t = Make("vdh3");
  ASSERT_FALSE(StartWithin(t)) << lines_->All();
  int n = scripted_->Discovers();

  // An hour on, the server is silent: queries are answered by the held
  // servers while one refresh waits for its OFFER.
  clock_.Advance(kServerLifetime);
  scripted_->SetMode(ScriptedServer::kSilent);
  for (int i = 0; i < 2; i++) {
    auto r = Ask(t);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(*r, Addrs{"192.0.2.3"});
    // Holds the second query back until the first one's refresh has sent its DISCOVER; the second
    // then runs beside a refresh under way and must not add another.
    ASSERT_TRUE(Eventually([&] { return scripted_->Discovers() == n + 1; }));
  }
  // Still waiting for certain: its limit is on the fake clock, which has not moved since the
  // refresh began.
  EXPECT_TRUE(t->Refreshing());
  EXPECT_EQ(scripted_->Discovers(), n + 1);  // one refresh for both

  // Its time limit passes: logged, servers and age kept.
  clock_.Advance(kFetchTimeout);
  ASSERT_TRUE(Eventually([&] { return !t->Refreshing(); }));
  EXPECT_EQ(lines_->Starting("update servers: ").size(), 1u) << lines_->All();
  EXPECT_EQ(t->Servers(), std::vector<Socksaddr>{Server("10.81.3.1")});

  // The next query tries again; an OFFER without servers keeps them and
  // starts a new hour.
  scripted_->SetMode(ScriptedServer::kNoServers);
  ASSERT_TRUE(Ask(t).Ok());
  // Both are needed: the count rises before the reply has been read, so the flag must have fallen
  // as well.
  ASSERT_TRUE(Eventually([&] { return scripted_->Discovers() == n + 2 && !t->Refreshing(); }));
  EXPECT_EQ(t->Servers(), std::vector<Socksaddr>{Server("10.81.3.1")});
  ASSERT_TRUE(Ask(t).Ok());
  // Time for an unwanted refresh to start. Had the age been kept, the list would now be an hour
  // and a minute old and this query would have begun one.
  usleep(100 * 1000);
  EXPECT_FALSE(t->Refreshing());
  EXPECT_EQ(scripted_->Discovers(), n + 2);
  EXPECT_EQ(lines_->Starting("update servers: ").size(), 1u) << lines_->All();
}

TEST_F(DHCP, FailedFetches) {
  // Nothing held yet: the start fails, and so does a query, which fetches again.
  struct Case {
    ScriptedServer::Mode mode;
    std::string error;
    std::string trace;
  } cases[] = {
      {ScriptedServer::kJunk, "dhcp: message too short: 5 bytes",
       "dhcp: parse DHCP response: dhcp: message too short: 5 bytes"},
      {ScriptedServer::kNoServers, "dhcp: empty DNS servers response", ""},
  };
  for (const auto& c : cases) {
    scripted_->SetMode(c.mode);
    // A new transport for each case, so no servers are held and a query has to wait for its own
    // fetch.
    auto t = Make("vdh3");
    EXPECT_EQ(StartWithin(t).Text(), c.error);
    if (!c.trace.empty()) {
      EXPECT_TRUE(lines_->Has(c.trace)) << lines_->All();
    }
    // The server's mode is unchanged, so the repeated fetch ends in the same error, now handed to
    // the query.
    auto r = Ask(t);
    EXPECT_EQ(r.Ok() ? std::string("answered") : r.Err().Text(), c.error);
    EXPECT_TRUE(t->Servers().empty());
  }
  // Made without a logger, it logs nowhere.
  scripted_->SetMode(ScriptedServer::kJunk);
  auto quiet = std::make_shared<Transport>(ctx_, nullptr, TransportAdapter("dhcp", "q", {}), network_, "vdh3");
  EXPECT_EQ(StartWithin(quiet).Text(), "dhcp: message too short: 5 bytes");

  // No OFFER at all: the time limit's error.
  scripted_->SetMode(ScriptedServer::kSilent);
  int n = scripted_->Discovers();
  auto t = Make("vdh3");
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  runtime::Go([t, done] { done->set_value(t->Start(adapter::StartStateStart)); });
  // Unlike StartWithin, this waits for the DISCOVER before moving the clock: by then the fetch is
  // under way with its limit set, and the Advance is sure to pass it.
  ASSERT_TRUE(Eventually([&] { return scripted_->Discovers() == n + 1; }));
  clock_.Advance(kFetchTimeout);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = result.get();
  // Compared by identity and not by text, so the cause must be the time limit itself.
  EXPECT_TRUE(err.SameAs(common::exceptions::ErrDeadlineExceeded())) << err.Text();
}

}  // namespace
}  // namespace velkor::dns::transport::dhcp
