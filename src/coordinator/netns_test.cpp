// The coordinator's dials in namespaces of their own: a client with two
// uplinks, "eth0" (the default route) and "wlan0", and a server on a
// documentation-range address reached over both. Dials bound to an
// interface leave on it (packet counters), and a name whose answer holds a
// private then a public address is dialled at the public one. With the
// server's programs running (dnsmasq as the "bootstrap" DNS server, the
// test coordination server behind nginx, tinyproxy), the engine's own
// dialer and DNS router reach the server on the bind interface, a name the
// DNS server does not answer goes to the system resolver on a bound socket,
// the HTTP sync goes through the proxy and the WebSocket link does not, and
// a moved default route moves the link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "adapter/router.h"
#include "common/control/finder.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "coordinator/coordinator.h"
#include "coordinator/engine.h"
#include "coordinator/link.h"
#include "dns/include/registry.h"
#include "dns/router.h"
#include "dns/transport_manager.h"
#include "impair/path.h"
#include "impair/relay_process.h"
#include "netns/netns.h"
#include "option/dns_server.h"
#include "service/registry.h"
#include "tun/monitor/monitor.h"

namespace velkor::coordinator {
namespace {

namespace netns = tools::netns;
namespace ex = common::exceptions;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace control = common::control;

const std::string kClient = "vkcc-c" + std::to_string(getpid());
const std::string kServer = "vkcc-s" + std::to_string(getpid());

class CoordinatorNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !netns::Have("ip")) return;
    Clean();
    const std::string C = "ip -n " + kClient + " ", S = "ip -n " + kServer + " ";
    ready_ = netns::Sh("ip netns add " + kClient) && netns::Sh("ip netns add " + kServer) &&
             netns::Sh("ip link add eth0 netns " + kClient + " type veth peer name se0 netns " + kServer) &&
             netns::Sh("ip link add wlan0 netns " + kClient + " type veth peer name sw0 netns " + kServer) &&
             netns::Sh("ip netns exec " + kClient + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
             netns::Sh("ip netns exec " + kServer + " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
             netns::Sh(C + "addr add 10.31.0.1/24 dev eth0") && netns::Sh(C + "addr add 10.32.0.1/24 dev wlan0") &&
             netns::Sh(S + "addr add 10.31.0.2/24 dev se0") && netns::Sh(S + "addr add 10.32.0.2/24 dev sw0") &&
             netns::Sh(S + "addr add 198.51.100.10/32 dev lo") && netns::Sh(C + "link set lo up") &&
             netns::Sh(C + "link set eth0 up") && netns::Sh(C + "link set wlan0 up") &&
             netns::Sh(S + "link set lo up") && netns::Sh(S + "link set se0 up") && netns::Sh(S + "link set sw0 up") &&
             netns::Sh(C + "route add default via 10.31.0.2 dev eth0 metric 10") &&
             netns::Sh(C + "route add default via 10.32.0.2 dev wlan0 metric 20") &&
             // Replies go back over the link they came in on.
             netns::Sh("ip netns exec " + kServer + " sysctl -q -w net.ipv4.conf.all.rp_filter=0") &&
             netns::Sh("ip netns exec " + kClient + " ping -c1 -W2 -I eth0 10.31.0.2") &&
             netns::Sh("ip netns exec " + kClient + " ping -c1 -W2 -I wlan0 10.32.0.2");
  }
  static void TearDownTestSuite() { Clean(); }
  static void Clean() {
    netns::Sh("ip netns del " + kClient + " 2>/dev/null");
    netns::Sh("ip netns del " + kServer + " 2>/dev/null");
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root and ip (namespaces)";
  }

  // A listener on the server's address; dials run in the client.
  template <class Fn>
  void WithServer(Fn fn) {
    std::shared_ptr<common::socket::TCPListener> listener;
    ASSERT_TRUE(netns::InNetns(kServer, [&] {
      auto l = common::socket::ListenTCP(*common::socket::Address::Parse("198.51.100.10", 0));
      if (l.Ok()) listener = *l;
    }));
    ASSERT_NE(listener, nullptr);
    std::string address = "198.51.100.10:" + std::to_string(listener->LocalAddress().Port());
    ASSERT_TRUE(netns::InNetns(kClient, [&] { fn(address); }));
    (void)listener->Close();
  }

  static inline bool ready_ = false;
};

TEST_F(CoordinatorNetns, BoundDialLeavesOnItsInterface) {
  WithServer([](const std::string& address) {
    for (const std::string iface : {"wlan0", "eth0"}) {
      const std::string other = iface == "wlan0" ? "eth0" : "wlan0";
      uint64_t mine = netns::TxPackets(iface), theirs = netns::TxPackets(other);
      auto conn = SystemDialBound(runtime::Background(), iface, address);
      ASSERT_TRUE(conn.Ok()) << iface << ": " << conn.Err().Text();
      (void)(*conn)->Close();
      EXPECT_GE(netns::TxPackets(iface) - mine, 2u) << iface;
      EXPECT_EQ(netns::TxPackets(other) - theirs, 0u) << iface;
    }
  });
}

// The DNS router's answer names a private address first: the dial goes to
// the public one, on the bind interface, not the default route's.
TEST_F(CoordinatorNetns, NameDialledAtItsPublicAddressOnTheBindInterface) {
  WithServer([](const std::string& address) {
    std::string port = address.substr(address.rfind(':') + 1);
    std::vector<std::string> dialed;
    ServerDialing d;
    d.dialer_for = [&](const std::string& iface) -> Result<DialFunc> {
      return DialFunc([&, iface](const runtime::Context& ctx, const std::string& a) {
        dialed.push_back(a);
        return SystemDialBound(ctx, iface, a);
      });
    };
    d.lookup_ipv4 = [](const runtime::Context&, const std::string& name) -> Result<std::vector<common::netip::Addr>> {
      if (name != "coord.example") return ex::New("no answer");
      return std::vector<common::netip::Addr>{common::metadata::ParseAddr("10.31.0.2"),
                                              common::metadata::ParseAddr("198.51.100.10")};
    };
    uint64_t wlan = netns::TxPackets("wlan0"), eth = netns::TxPackets("eth0");
    auto conn = DialVia(runtime::Background(), d, "wlan0", "coord.example:" + port);
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    (void)(*conn)->Close();
    EXPECT_EQ(dialed, std::vector<std::string>{address});
    EXPECT_GE(netns::TxPackets("wlan0") - wlan, 2u);
    EXPECT_EQ(netns::TxPackets("eth0") - eth, 0u);
  });
}

// The internet ping's probe over a path of 10 ms each way (tools/impair): a
// real echo through the interface named, timed in whole milliseconds; an
// address nothing answers gives 0 after the 3 s time-out.
TEST(CoordinatorPing, InternetPingProbeThroughTheInterface) {
  if (geteuid() != 0 || !netns::Have("ip")) GTEST_SKIP() << "needs root and ip (namespaces)";
  auto path = tools::impair::Path::Create("vkcp", 10);
  ASSERT_TRUE(path.Ok()) << path.Err().Text();
  (*path)->RunInA([&] {
    auto finder = control::NewDefaultInterfaceFinder();
    ASSERT_FALSE(finder->Update());
    auto va = finder->ByName("va");
    ASSERT_TRUE(va.Ok()) << va.Err().Text();
    uint64_t frames = (*path)->BridgedFrames();
    float ms = PingDNSTarget(tools::impair::Path::kAddrB, &*va, finder);
    // An answer, timed: no host makes it shorter than the path; an answer
    // later than the 3 s time-out would have given 0.
    EXPECT_GE(ms, 20);
    EXPECT_GE((*path)->BridgedFrames() - frames, 2u);
    EXPECT_EQ(PingDNSTarget("10.200.0.99", &*va, finder), 0);
  });
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits up to 20 s for pred.
template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The network manager of the client's namespace: the system's interface
// finder and default-interface monitor. The monitor's debounce runs on a
// fake clock that the test moves from inside the namespace: the system
// clock's timer thread may live in another namespace, where the check would
// read that namespace's routes.
class NamespaceNetwork final : public adapter::NetworkManager {
 public:
  NamespaceNetwork() {
    (void)finder->Update();
    updates = tun::monitor::NewNetworkUpdateMonitor(nullptr);
    tun::monitor::DefaultInterfaceMonitorOptions o;
    o.InterfaceFinder = finder;
    o.Clock = &clock;
    monitor = tun::monitor::NewDefaultInterfaceMonitor(updates, nullptr, o);
  }
  Error Begin() {
    if (Error err = updates->Start()) return err;
    return monitor->Start();
  }
  void End() {
    (void)monitor->Close();
    (void)updates->Close();
  }
  std::shared_ptr<control::InterfaceFinder> InterfaceFinder() override { return finder; }
  Error UpdateInterfaces() override { return finder->Update(); }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() override { return std::nullopt; }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override { return {}; }
  bool AutoDetectInterface() override { return false; }
  control::Func AutoDetectInterfaceFunc() override { return nullptr; }
  control::Func ProtectFunc() override { return nullptr; }
  adapter::NetworkOptions DefaultOptions() override { return {}; }
  Error RegisterAutoRedirectOutputMark(uint32_t) override { return {}; }
  uint32_t AutoRedirectOutputMark() override { return 0; }
  control::Func AutoRedirectOutputMarkFunc() override { return nullptr; }
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return monitor; }
  std::shared_ptr<tun::monitor::NetworkUpdateMonitor> NetworkMonitor() override { return updates; }
  std::shared_ptr<process::PackageManager> PackageManager() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return {}; }
  void ResetNetwork() override {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

  runtime::FakeClock clock;
  std::shared_ptr<control::InterfaceFinder> finder = control::NewDefaultInterfaceFinder();
  std::shared_ptr<tun::monitor::NetworkUpdateMonitor> updates;
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> monitor;
};

// What the engine gives the coordinator inside the client's namespace: the
// network manager, a DNS transport manager whose "bootstrap" server is
// dnsmasq, and the DNS router over it. Built on the calling thread.
struct EngineSide {
  EngineSide() {
    ctx = service::ContextWith<adapter::NetworkManager>(runtime::Background(), network);
    transports = std::make_shared<dns::TransportManager>(nullptr, dns::include::DNSTransportRegistry(), "bootstrap");
    ctx = service::ContextWith<adapter::DNSTransportManager>(ctx, transports);
    auto o = std::make_shared<option::RemoteDNSServerOptions>();
    o->Server = "10.31.0.2";
    error = transports->Create(ctx, nullptr, "bootstrap", "udp", adapter::OptionsValue(o));
    for (auto stage : adapter::kListStartStages) {
      if (!error) error = transports->Start(stage);
    }
    router = std::make_shared<dns::Router>(ctx, nullptr, dns::RouterOptions{});
    ctx = service::ContextWith<adapter::DNSRouter>(ctx, router);
    if (!error) error = network->Begin();
    dialing = ServerDialingForEngine(ctx);
  }
  ~EngineSide() {
    network->End();
    (void)transports->Close();
    // The registry keeps the router, which keeps the context: break the ring.
    auto registry = service::RegistryFromContext(ctx);
    for (const auto& key : {service::Key(typeid(adapter::NetworkManager)),
                            service::Key(typeid(adapter::DNSTransportManager)),
                            service::Key(typeid(adapter::DNSRouter))}) {
      registry->Register(key, std::any());
    }
  }

  std::shared_ptr<NamespaceNetwork> network = std::make_shared<NamespaceNetwork>();
  std::shared_ptr<dns::TransportManager> transports;
  std::shared_ptr<dns::Router> router;
  runtime::Context ctx;
  ServerDialing dialing;
  Error error;
};

class Lines final : public common::logger::Logger {
 public:
  void Log(common::logger::Level, std::string text) override {
    std::lock_guard lock(mu_);
    text_ += text + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The server's programs on 198.51.100.10: nginx (TLS, a certificate for
// "coord.test" from a test CA) in front of the test coordination server,
// dnsmasq on both links answering "coord.test" with a private and then the
// public address and nothing else under ".test", and tinyproxy, which
// finds "coord.test" in the namespace's own hosts file.
class CoordinatorServerNetns : public CoordinatorNetns {
 protected:
  static void SetUpTestSuite() {
    CoordinatorNetns::SetUpTestSuite();
    if (!ready_) return;
    for (const char* tool : {"dnsmasq", "nginx", "openssl", "tinyproxy"}) {
      if (!netns::Have(tool)) {
        missing_ = tool;
        return;
      }
    }
    dir_ = fs::temp_directory_path() / ("velkor-coordns-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    etc_ = "/etc/netns/" + kServer;
    fs::create_directories(etc_);
    std::ofstream(etc_ / "hosts") << "127.0.0.1 localhost\n198.51.100.10 coord.test\n";

    servers_.push_back(std::make_unique<tools::impair::NetnsProcess>(
        kServer,
        std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=10.31.0.2", "--listen-address=10.32.0.2",
                                 "--host-record=coord.test,10.9.9.9", "--host-record=coord.test,198.51.100.10",
                                 "--local=/test/", "--log-queries", "--log-facility=" + d + "/dnsmasq.log",
                                 "--pid-file=" + d + "/dnsmasq.pid", "--user=root"},
        dir_ / "dnsmasq.err"));
    // The coordination server's stdin stays open while this end does.
    if (::mkfifo((dir_ / "in").c_str(), 0600) != 0) return;
    fifo_ = ::open((dir_ / "in").c_str(), O_RDWR | O_CLOEXEC);
    servers_.push_back(std::make_unique<tools::impair::NetnsProcess>(
        kServer,
        std::vector<std::string>{"/bin/sh", "-c",
                                 "COORDSERVER_HOST=127.0.0.1 exec " VELKOR_PYTHON " " VELKOR_COORDSERVER
                                 " --proto-dir " VELKOR_COORDSERVER_PROTO " <" + d + "/in >" + d + "/ports"},
        dir_ / "server.log"));
    if (!WaitFor([] { return ReadAll(dir_ / "ports").find("control ") != std::string::npos; })) return;
    std::istringstream ports(ReadAll(dir_ / "ports"));
    std::string word;
    unsigned port;
    uint16_t ws = 0, sync = 0;
    while (ports >> word >> port) {
      if (word == "ws") ws = static_cast<uint16_t>(port);
      if (word == "http") sync = static_cast<uint16_t>(port);
    }
    servers_.push_back(std::make_unique<tools::impair::NetnsProcess>(
        kServer,
        std::vector<std::string>{VELKOR_SOURCE_DIR "/tools/coordserver/front.sh", d + "/front", "DNS:coord.test",
                                 "198.51.100.10:8443", "127.0.0.1:" + std::to_string(ws),
                                 "127.0.0.1:" + std::to_string(sync)},
        dir_ / "front.log"));
    std::ofstream(dir_ / "tinyproxy.conf") << "Port 3128\nListen 198.51.100.10\nTimeout 30\nMaxClients 20\n"
                                           << "LogLevel Info\nLogFile \"" << d << "/tinyproxy.log\"\n";
    servers_.push_back(std::make_unique<tools::impair::NetnsProcess>(
        kServer, std::vector<std::string>{"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, dir_ / "tinyproxy.err"));
    started_ =
        WaitFor([] { return fs::exists(dir_ / "front/nginx.pid"); }) &&
        WaitFor([] { return ReadAll(dir_ / "tinyproxy.log").find("Accepting connections") != std::string::npos; }) &&
        WaitFor([] {
          return netns::Out("ip netns exec " + kClient + " dig +short +time=1 +tries=1 @10.31.0.2 coord.test")
                     .find("198.51.100.10") != std::string::npos;
        });
  }
  static void TearDownTestSuite() {
    servers_.clear();
    if (fifo_ >= 0) ::close(fifo_);
    fifo_ = -1;
    if (!etc_.empty()) fs::remove_all(etc_);
    if (!dir_.empty()) fs::remove_all(dir_);
    CoordinatorNetns::TearDownTestSuite();
  }
  void SetUp() override {
    CoordinatorNetns::SetUp();
    if (IsSkipped()) return;
    if (!missing_.empty()) GTEST_SKIP() << missing_ << " missing";
    ASSERT_TRUE(started_) << ReadAll(dir_ / "server.log") << ReadAll(dir_ / "front.log")
                          << ReadAll(dir_ / "dnsmasq.err") << ReadAll(dir_ / "tinyproxy.err");
  }

  static std::string Connection(const ConnPtr& c) {
    return c->LocalAddr().Addr.String() + " -> " + c->RemoteAddr().Addr.String() + ":" +
           std::to_string(c->RemoteAddr().Port);
  }

  static inline fs::path dir_, etc_;
  static inline std::vector<std::unique_ptr<tools::impair::NetnsProcess>> servers_;
  static inline int fifo_ = -1;
  static inline bool started_ = false;
  static inline std::string missing_;
};

// The engine's dialer with the "bootstrap" server: the name's private
// address is passed over, the public one dialled, on the interface named.
TEST_F(CoordinatorServerNetns, BootstrapAnswerIsDialledOnTheBindInterface) {
  ASSERT_TRUE(netns::InNetns(kClient, [] {
    EngineSide engine;
    ASSERT_FALSE(engine.error) << engine.error.Text();
    for (const std::string iface : {"wlan0", "eth0"}) {
      uint64_t sent = netns::TxPackets(iface);
      auto conn = DialVia(runtime::Background(), engine.dialing, iface, "coord.test:8443");
      ASSERT_TRUE(conn.Ok()) << iface << ": " << conn.Err().Text();
      std::string local = iface == "wlan0" ? "10.32.0.1" : "10.31.0.1";
      EXPECT_EQ(Connection(*conn), local + " -> 198.51.100.10:8443");
      (void)(*conn)->Close();
      EXPECT_GE(netns::TxPackets(iface) - sent, 2u) << iface;
    }
  }));
  EXPECT_GE(Count(ReadAll(dir_ / "dnsmasq.log"), "query[A] coord.test from 10.31.0.1"), 2u);
}

// A name the DNS server leaves unanswered: the operating system's resolver
// (here this thread's own hosts file) on a socket bound to the interface.
TEST_F(CoordinatorServerNetns, UnansweredNameGoesToTheSystemResolverOnABoundSocket) {
  std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n198.51.100.10 noanswer.test\n";
  ASSERT_TRUE(netns::InNetns(kClient, [] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EngineSide engine;
    ASSERT_FALSE(engine.error) << engine.error.Text();
    uint64_t sent = netns::TxPackets("wlan0");
    auto conn = DialVia(runtime::Background(), engine.dialing, "wlan0", "noanswer.test:8443");
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    EXPECT_EQ(Connection(*conn), "10.32.0.1 -> 198.51.100.10:8443");
    (void)(*conn)->Close();
    EXPECT_GE(netns::TxPackets("wlan0") - sent, 2u);
  }));
  EXPECT_NE(ReadAll(dir_ / "dnsmasq.log").find("query[A] noanswer.test"), std::string::npos);
}

// The whole coordinator on the engine's dialing: the HTTP sync through
// tinyproxy (HTTPS_PROXY) and the WebSocket link straight to the server;
// then the default route moves from eth0 to wlan0, and the link follows.
TEST_F(CoordinatorServerNetns, ProxyForTheSyncOnlyAndTheLinkFollowsTheDefaultRoute) {
  ASSERT_TRUE(netns::InNetns(kClient, [] {
    EngineSide engine;
    ASSERT_FALSE(engine.error) << engine.error.Text();
    auto lines = std::make_shared<Lines>();
    std::mutex mu;
    std::string override_name;
    bool capture = false;
    std::vector<adapter::DefaultInterfaceFallback> fallbacks;
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    o.logger = lines;
    o.dialer.roots = {ReadAll(dir_ / "front/ca.pem")};
    o.server_dialing = engine.dialing;
    o.network = engine.network;
    // The account load's JSON requests would take the proxy too; only the
    // link's are counted here.
    o.api_exchange = [](const runtime::Context&, const std::string& host, common::http::Request, runtime::Duration,
                        bool* dial_failed) -> Result<common::http::Response> {
      if (dial_failed) *dial_failed = true;
      return common::exceptions::New("dial ", host, ": no JSON interface in this test");
    };
    o.proxy_env = [](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HTTPS_PROXY") return std::string("http://198.51.100.10:3128");
      return std::nullopt;
    };
    o.set_default_interface_override = [&](std::string name) {
      std::lock_guard lock(mu);
      bool changed = name != override_name;
      override_name = std::move(name);
      return changed;
    };
    o.tun_capture = [&] {
      std::lock_guard lock(mu);
      return capture;
    };
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    auto c = Coordinator::New(ctx, o);
    c->Messages().Listen([&](std::string_view event, const std::any& value) {
      if (event != "default-interface-fallback") return;
      std::lock_guard lock(mu);
      fallbacks.push_back(std::any_cast<adapter::DefaultInterfaceFallback>(value));
    });
    ASSERT_FALSE(c->Start({1}));
    ASSERT_FALSE(c->Start({2}));
    auto eth0 = engine.network->finder->ByName("eth0");
    auto wlan0 = engine.network->finder->ByName("wlan0");
    ASSERT_TRUE(eth0.Ok() && wlan0.Ok());
    c->Parts().interfaces->SetAvailableInterfaces({*eth0, *wlan0}, {});
    c->Parts().interfaces->RefreshDefaultInterface();
    ASSERT_EQ(c->Parts().interfaces->BindInterfaceName(), "eth0");
    c->Parts().session->AppendDiscoveredEndpoints({"coord.test:8443"});
    c->Parts().session->SetToken("netns-token");

    c->Parts().session->SetSyncTransportMode(kTransportHTTP);
    Error err = c->Parts().session->ConnectHTTP();
    ASSERT_FALSE(err) << err.Text();
    size_t tunnels = Count(ReadAll(dir_ / "tinyproxy.log"), "CONNECT coord.test:8443 HTTP/1.1");
    EXPECT_GE(tunnels, 10u);  // the session check and the nine steps
    ASSERT_TRUE(WaitFor([&] { return c->RunningTasks() == 0; }));

    c->Parts().session->SetSyncTransportMode(kTransportWebSocket);
    tunnels = Count(ReadAll(dir_ / "tinyproxy.log"), "CONNECT coord.test:8443 HTTP/1.1");
    err = c->Parts().session->Connect();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(c->Parts().handler->IsConnected());
    EXPECT_EQ(Count(ReadAll(dir_ / "tinyproxy.log"), "CONNECT coord.test:8443 HTTP/1.1"), tunnels);
    EXPECT_EQ(c->Parts().session->Dialing().EnsureHTTPClient()->iface, "eth0");

    // The default route leaves eth0; eth0 itself stays up.
    uint64_t sent = netns::TxPackets("wlan0");
    ASSERT_TRUE(netns::Sh("ip -n " + kClient + " route del default dev eth0"));
    EXPECT_TRUE(WaitFor([&] {
      engine.network->clock.Advance(tun::monitor::kCheckUpdateDelay);
      return lines->Text().find("coordinator connection moves from eth0 to wlan0") != std::string::npos;
    })) << lines->Text();
    EXPECT_TRUE(WaitFor([&] { return c->Parts().handler->IsConnected(); }));
    EXPECT_EQ(c->Parts().interfaces->BindInterfaceName(), "wlan0");
    EXPECT_GE(netns::TxPackets("wlan0") - sent, 5u);  // the redial's handshakes and sync
    EXPECT_EQ(c->Parts().session->Dialing().EnsureHTTPClient()->iface, "wlan0");
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !fallbacks.empty() && fallbacks.back().Using == "wlan0" && fallbacks.back().Wanted == "wlan0" &&
             !fallbacks.back().Active;
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(override_name, "");  // no capture, and the system default is the one in use
      capture = true;
    }
    c->Parts().interfaces->RefreshDefaultInterface();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(override_name, "wlan0");
    }
    EXPECT_NE(lines->Text().find("direct traffic and DNS leave the virtual adapter on wlan0"), std::string::npos);

    cancel();
    (void)c->Close();
    EXPECT_TRUE(WaitFor([&] { return c->RunningTasks() == 0; }));
    (void)netns::Sh("ip -n " + kClient + " route add default via 10.31.0.2 dev eth0 metric 10");
  }));
}

}  // namespace
}  // namespace velkor::coordinator
