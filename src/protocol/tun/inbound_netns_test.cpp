// The TUN inbound with real peers: the inbound, created through the inbound
// manager and registry, owns the "velkor" adapter in a client namespace whose routes all
// lead into it; a test router dials every connection and flow with the
// direct outbound from a second namespace, over a veth pair to servers in a
// third. Needs root; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "adapter/adapter_testing.h"
#include "adapter/inbound/manager.h"
#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
// After exceptions.h, which it uses without including.
#include "dialer/testing_fakes.h"
#include "common/logger/logger_testing.h"
#include "common/network/handshake.h"
#include "include/registries.h"
#include "protocol/direct/outbound.h"
#include "protocol/tun/inbound.h"
#include "route/connection/manager.h"
#include "service/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/netns_peers_test.h"

namespace velkor::protocol::tun {
namespace {

using namespace std::chrono_literals;
using namespace ::velkor::tun::netnstest;
namespace exceptions = common::exceptions;
namespace netip = common::netip;
namespace network = common::network;
using common::metadata::Socksaddr;

void EnterNamespace(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)setns(fd, CLONE_NEWNET);
    close(fd);
  }
}

// Stands in for the engine's router: refuses port 9 before the stack
// accepts, and carries everything else through the direct outbound, whose
// dials leave from `dial_netns` (each call runs on a task of its own, so
// switching its namespace touches nothing else).
class DialingRouter final : public adapter::testing::NopRouter {
 public:
  Error PreMatch(adapter::InboundContext md) override {
    if (md.Destination.Port == 9) return exceptions::New("rejected by test rule");
    return {};
  }

  void RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext md, adapter::CloseHandler on_close) override {
    EnterNamespace(dial_netns);
    auto out = outbound->DialContext(ctx, "tcp", md.Destination);
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, out.Err());
      return;
    }
    if (Error err = network::ReportConnHandshakeSuccess(conn.get(), out.Value().get())) {
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
      (void)out.Value()->Close();
      return;
    }
    Error err = common::bufio::CopyConn(ctx, conn, out.Value());
    if (on_close) on_close(err);
  }

  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> flow,
                               adapter::InboundContext md, adapter::CloseHandler on_close) override {
    EnterNamespace(dial_netns);
    if (manager) {  // as the engine's router hands a flow to its outbound
      manager->NewPacketConnection(ctx, std::shared_ptr<adapter::Outbound>(outbound), flow, md, on_close);
      return;
    }
    auto made = outbound->ListenPacket(ctx, md.Destination);
    if (!made.Ok()) {
      (void)network::CloseOnHandshakeFailure(flow.get(), on_close, made.Err());
      return;
    }
    auto sock = made.Value();
    (void)network::ReportPacketConnHandshakeSuccess(flow.get(), sock.get());
    // Replies stop when the socket closes or stays silent for 10 s. Detached
    // with a promise to wait on: a flow still open when the process exits
    // must not leave a joinable thread behind.
    auto back_done = std::make_shared<std::promise<void>>();
    auto back_finished = back_done->get_future();
    std::thread([flow, sock, back_done] {
      [&] {
        for (int i = 0; i < 10000; i++) {
          (void)sock->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() + 10s));
          auto b = common::buf::NewSize(65535);
          auto r = sock->ReadFrom(b->FreeBytes());
          if (r.err) return;
          b->Truncate(r.n);
          if (flow->WritePacket(std::move(b), r.addr)) return;
        }
      }();
      back_done->set_value();
    }).detach();
    // Until the stack ends the flow (idle time-out or close).
    for (int i = 0; i < 10000; i++) {
      auto b = common::buf::NewSize(65535);
      auto to = flow->ReadPacket(*b);
      if (!to.Ok()) break;
      if (!sock->WriteTo(b->Bytes(), to.Value()).Ok()) break;
    }
    (void)sock->Close();
    back_finished.wait();
    if (on_close) on_close({});
  }

  std::shared_ptr<direct::Outbound> outbound;
  std::shared_ptr<adapter::ConnectionManager> manager;  // flows go through it when set
  std::string dial_netns;
};

// Socket descriptors of this process (parked task threads keep an eventfd
// of their own for a while; sockets are what a flow holds).
size_t Sockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

class TunInboundNetns : public PeerNamespaces<::testing::Test> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(MakeNamespaces("vk-ti"));
    ASSERT_TRUE(Sh("ip -n " + c_ + " link set lo up"));
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ::velkor::tun::internal::winipcfg::SetDNSStatePath(dir_ + "/dns");
    runtime::Context base = service::ContextWithDefaultRegistry(runtime::Background());
    ctx_ = service::ContextWith<adapter::NetworkManager>(
        base, std::make_shared<dialer::testing::FakeNetworkManager>());
    auto out = direct::Outbound::New(ctx_, router_, logger_, "direct", {});
    ASSERT_TRUE(out.Ok()) << out.Err().Text();
    router_->outbound = out.Value();
    router_->dial_netns = h_;
  }
  void TearDown() override {
    if (manager_) (void)manager_->Close();
    manager_.reset();
    inbound_.reset();
    PeerNamespaces::TearDown();
  }
  // The inbound as the desktop shell asks for it: created at run time
  // through the inbound manager of a started engine, which replays the start
  // stages, in the client namespace.
  void StartInbound(option::TunInboundOptions o) {
    manager_ = adapter::inbound::NewManager(logger_, include::InboundRegistry(), nullptr);
    for (auto stage : adapter::kListStartStages) ASSERT_FALSE(manager_->Start(stage));
    Enter(c_);
    Error err = manager_->Create(ctx_, router_, logger_, "tun", "tun", adapter::OptionsValue(o));
    Enter(h_);
    ASSERT_FALSE(err) << err.Text();
    inbound_ = manager_->Get("tun");
    ASSERT_NE(inbound_, nullptr);
  }
  static option::TunInboundOptions ShellOptions() {
    option::TunInboundOptions o;
    o.InterfaceName = "velkor";
    o.Address = {{*netip::ParsePrefix("172.18.0.1/30")}, {*netip::ParsePrefix("fd4c:5a7a:9d3e::1/126")}};
    o.AutoRoute = true;
    o.Stack = "userspace";
    return o;
  }

  runtime::Context ctx_;
  std::shared_ptr<common::logger::testing::RecordingLogger> logger_ =
      std::make_shared<common::logger::testing::RecordingLogger>();
  std::shared_ptr<DialingRouter> router_ = std::make_shared<DialingRouter>();
  std::shared_ptr<adapter::inbound::Manager> manager_;
  std::shared_ptr<adapter::Inbound> inbound_;
};

TEST_F(TunInboundNetns, CarriesCurlAndUDPEchoAndCloseRemovesTheAdapter) {
  if (!Have("curl") || !Have("socat")) GTEST_SKIP() << "no curl or socat";
  ASSERT_NO_FATAL_FAILURE(StartInbound(ShellOptions()));
  std::string link = InClient("ip addr show dev velkor");
  EXPECT_NE(link.find("172.18.0.1/30"), std::string::npos) << link;
  EXPECT_NE(link.find("fd4c:5a7a:9d3e::1/126"), std::string::npos) << link;
  std::string r4 = InClient("ip route show dev velkor");
  EXPECT_NE(r4.find("via 172.18.0.2"), std::string::npos) << r4;
  EXPECT_FALSE(InClient("ip -6 route show dev velkor").empty());

  ASSERT_TRUE(RandomFile(dir_ + "/page", 3000000));
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind 10.99.0.2 --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS --max-time 30 http://10.99.0.2:8000/page | sha256sum'");
  std::string want = Out("sha256sum < " + dir_ + "/page");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;

  // The same over IPv6: the adapter's IPv6 address and routes carry it.
  ASSERT_TRUE(Sh("ip -n " + h_ + " addr add fd00:99::1/64 dev vkh0 nodad && ip -n " + s_ +
                 " addr add fd00:99::2/64 dev vks0 nodad"));
  Serve(VELKOR_PYTHON " -m http.server 8001 --bind fd00:99::2 --directory " + dir_, "8001");
  got = InClient("sh -c 'curl -gsS --max-time 30 http://[fd00:99::2]:8001/page | sha256sum'");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;

  ASSERT_TRUE(RandomFile(dir_ + "/dgram", 1200));
  Serve("socat UDP4-RECVFROM:7000,bind=10.99.0.2,fork PIPE", "7000", true);
  std::string echo =
      InClient("sh -c 'socat -t 3 -T 5 - UDP4:10.99.0.2:7000 < " + dir_ + "/dgram | sha256sum'");
  EXPECT_EQ(echo.substr(0, 64), Out("sha256sum < " + dir_ + "/dgram").substr(0, 64)) << echo;

  // The router's refusal before the stack accepted: a reset at once.
  std::string refused = InClient("curl -sS --max-time 5 http://10.99.0.2:9/");
  EXPECT_NE(refused.find("Couldn't connect to server"), std::string::npos) << refused;

  auto info = logger_->Messages(common::logger::Level::kInfo);
  EXPECT_NE(std::find(info.begin(), info.end(), "started at velkor"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "inbound connection to 10.99.0.2:8000"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "inbound connection to [fd00:99::2]:8001"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "inbound packet connection to 10.99.0.2:7000"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "outbound connection to 10.99.0.2:8000"), info.end());

  // Stopping the engine closes its inbounds.
  EXPECT_FALSE(manager_->Close());
  manager_.reset();
  inbound_.reset();
  EXPECT_FALSE(Sh("ip netns exec " + c_ + " ip link show velkor"));
  EXPECT_EQ(InClient("ip route show table all").find("velkor"), std::string::npos);
}

// The game path through the engine's connection manager and the direct
// outbound: a burst on a new flow arrives whole and in order, and idle
// flows end at their time-out without new traffic, their tasks and sockets
// with them.
TEST_F(TunInboundNetns, UDPBurstOnANewFlowAndIdleFlowsEnd) {
  if (!Have(VELKOR_PYTHON)) GTEST_SKIP() << "no python3";
  router_->manager = route::connection::NewConnectionManager(logger_);
  auto o = ShellOptions();
  o.UDPTimeout.ns = std::chrono::nanoseconds(5s).count();
  ASSERT_NO_FATAL_FAILURE(StartInbound(o));
  std::ofstream(dir_ + "/echo.py") << "import socket, sys\n"
                                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)\n"
                                      "s.bind(('10.99.0.2', 7100))\n"
                                      "while True:\n"
                                      "    d, a = s.recvfrom(2048)\n"
                                      "    s.sendto(d, a)\n";
  // flows datagrams [each] on as many new sockets, all sent back to back
  // before any echo is read; prints the echoes received and whether each
  // flow's came back complete and in order.
  std::ofstream(dir_ + "/flows.py")
      << "import socket, struct, sys\n"
         "flows, each = int(sys.argv[1]), int(sys.argv[2])\n"
         "socks = []\n"
         "for f in range(flows):\n"
         "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)\n"
         "    s.connect(('10.99.0.2', 7100))\n"
         "    socks.append(s)\n"
         "for s in socks:\n"
         "    for i in range(each):\n"
         "        s.send(struct.pack('!I', i) + b'.' * 92)\n"
         "total, ordered = 0, True\n"
         "for s in socks:\n"
         "    s.settimeout(5)\n"
         "    got = []\n"
         "    try:\n"
         "        while len(got) < each:\n"
         "            got.append(struct.unpack('!I', s.recv(2048)[:4])[0])\n"
         "    except socket.timeout:\n"
         "        pass\n"
         "    total += len(got)\n"
         "    ordered = ordered and got == list(range(each))\n"
         "print(total, 'ordered' if ordered else 'cut')\n";
  Serve(VELKOR_PYTHON " " + dir_ + "/echo.py", "7100", true);

  std::string burst = InClient(VELKOR_PYTHON " " + dir_ + "/flows.py 1 200");
  EXPECT_EQ(burst, "200 ordered\n");

  // The flows' copy tasks are the manager's listed connections (threads
  // themselves park in the runtime's pool for a while after their tasks).
  auto* flows = dynamic_cast<route::connection::ConnectionManager*>(router_->manager.get());
  ASSERT_NE(flows, nullptr);
  const size_t fds = Sockets();
  std::string ten = InClient(VELKOR_PYTHON " " + dir_ + "/flows.py 10 1");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(ten, "10 ordered\n");
  EXPECT_GE(flows->Count(), 10);
  // The burst's flow may reach its time-out while the ten run on a loaded host.
  EXPECT_GE(Sockets(), fds + 9);
  // They end at their 5 s time-out (the burst's flow, older still, goes with
  // them); the limit leaves a slow host's sanitizer build room to get there.
  int64_t open = -1;
  size_t fds_now = 0;
  while (std::chrono::steady_clock::now() < sent + 20s) {
    open = flows->Count();
    fds_now = Sockets();
    if (open == 0 && fds_now <= fds) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 0) << "idle flows kept their tasks";
  EXPECT_LE(fds_now, fds) << "idle flows kept their sockets";
  EXPECT_FALSE(router_->manager->Close());
}

// The device readers write each flow's datagrams to its outbound socket
// themselves: a socket whose send buffer is full (its datagrams held in a
// slow queue on the way out) drops, counted, instead of holding
// the reader, so another flow on the same reader still gets its echoes.
// Many full flows, so that every device queue's reader has one.
TEST_F(TunInboundNetns, FullOutboundSocketDoesNotHoldOtherFlows) {
  if (!Have(VELKOR_PYTHON) || !Have("tc")) GTEST_SKIP() << "no python3 or tc";
  router_->manager = route::connection::NewConnectionManager(logger_);
  ASSERT_NO_FATAL_FAILURE(StartInbound(ShellOptions()));
  // Port 7200 leaves at 8 kbit/s through a queue long enough to hold what
  // every socket sends; the rest goes as it comes.
  const std::string tc = "tc -n " + h_ + " ";
  ASSERT_TRUE(Sh(tc + "qdisc add dev vkh0 root handle 1: htb default 10 && " + tc +
                 "class add dev vkh0 parent 1: classid 1:10 htb rate 10gbit && " + tc +
                 "class add dev vkh0 parent 1: classid 1:30 htb rate 8kbit ceil 8kbit && " + tc +
                 "qdisc add dev vkh0 parent 1:30 handle 30: pfifo limit 100000 && " + tc +
                 "filter add dev vkh0 parent 1: protocol ip u32 match ip dport 7200 0xffff flowid 1:30"));
  std::ofstream(dir_ + "/echo.py") << "import socket, sys\n"
                                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                      "s.bind(('10.99.0.2', int(sys.argv[1])))\n"
                                      "while True:\n"
                                      "    d, a = s.recvfrom(2048)\n"
                                      "    s.sendto(d, a)\n";
  // 32 flows of 1,000 datagrams to the slow port, in rounds so that the
  // device's own queue keeps up; sent again (bounded) until the engine's
  // sockets for them are full and it has dropped some, since a busy host's
  // device queue may drop most of a round.
  std::ofstream(dir_ + "/slow.py") << "import socket, time\n"
                                      "slow = []\n"
                                      "for f in range(32):\n"
                                      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                      "    s.bind(('', 41000 + f))\n"
                                      "    s.connect(('10.99.0.2', 7200))\n"
                                      "    slow.append(s)\n"
                                      "for i in range(1000):\n"
                                      "    for s in slow:\n"
                                      "        s.send(b'.' * 96)\n"
                                      "    if i % 10 == 9:\n"
                                      "        time.sleep(0.005)\n";
  // Then 20 round trips on a new flow to the other port, each sent again
  // after 200 ms without an echo; prints how many were done within 30 s
  // (a reader held by the full sockets would wait hours for their queue).
  std::ofstream(dir_ + "/fast.py") << "import socket, struct, time\n"
                                      "fast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                      "fast.connect(('10.99.0.2', 7100))\n"
                                      "fast.settimeout(0.2)\n"
                                      "end = time.time() + 30\n"
                                      "got = 0\n"
                                      "while got < 20 and time.time() < end:\n"
                                      "    fast.send(struct.pack('!I', got) + b'.' * 92)\n"
                                      "    try:\n"
                                      "        while struct.unpack('!I', fast.recv(2048)[:4])[0] != got:\n"
                                      "            pass\n"
                                      "        got += 1\n"
                                      "    except socket.timeout:\n"
                                      "        pass\n"
                                      "print(got)\n";
  Serve(VELKOR_PYTHON " " + dir_ + "/echo.py 7100", "7100", true);
  Serve(VELKOR_PYTHON " " + dir_ + "/echo.py 7200", "7200", true);
  auto* flows = dynamic_cast<route::connection::ConnectionManager*>(router_->manager.get());
  ASSERT_NE(flows, nullptr);
  for (int round = 0; round < 5 && flows->UploadDrops() == 0; round++) InClient(VELKOR_PYTHON " " + dir_ + "/slow.py");
  EXPECT_GT(flows->UploadDrops(), 0u);
  EXPECT_EQ(InClient(VELKOR_PYTHON " " + dir_ + "/fast.py"), "20\n");
  auto warn = logger_->Messages(common::logger::Level::kWarn);
  EXPECT_TRUE(std::any_of(warn.begin(), warn.end(), [](const std::string& m) {
    return m.rfind("packet upload dropped a datagram: ", 0) == 0;
  })) << "drops are reported";
  EXPECT_FALSE(router_->manager->Close());
}

// A start that fails after the device was opened leaves it for Close; the
// computed name follows the existing tun devices.
TEST_F(TunInboundNetns, UnknownStackFailsAtStartAndCloseReleasesTheDevice) {
  ASSERT_TRUE(Sh("ip -n " + c_ + " tuntap add dev tun0 mode tun && ip -n " + c_ + " tuntap add dev tun3 mode tun"));
  auto o = ShellOptions();
  o.InterfaceName.clear();
  o.Stack = "nope";
  Enter(c_);
  auto made = Inbound::New(ctx_, router_, logger_, "tun", o);
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto in = made.Value();
  Error err = in->Start(adapter::StartStateStart);
  Enter(h_);
  EXPECT_EQ(err.Text(), "unknown stack: nope");
  EXPECT_EQ(in->TunOptions().Name, "tun4");
  EXPECT_TRUE(Sh("ip netns exec " + c_ + " ip link show tun4"));
  EXPECT_FALSE(in->Close());
  EXPECT_FALSE(Sh("ip netns exec " + c_ + " ip link show tun4"));
}

}  // namespace
}  // namespace velkor::protocol::tun
