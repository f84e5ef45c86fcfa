// Real peers through the TUN device and the "userspace" stack: curl,
// iperf3, dig and a UDP probe in a client namespace whose route to the
// server subnet is the device; the test handler dials out from a second
// namespace over a veth pair to the servers in a third. Needs root;
// skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/monitor/monitor.h"
#include "tun/native_tun.h"
#include "tun/netns_peers_test.h"
#include "tun/tun_stack.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
namespace netip = common::netip;
namespace network = common::network;
namespace exceptions = common::exceptions;
namespace socket = common::socket;
using namespace netnstest;

class ForwardNetns : public PeerNamespaces<::testing::Test> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(MakeNamespaces("vk-fw"));
    ASSERT_TRUE(Sh("ip -n " + c_ + " link set lo up"));
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    internal::winipcfg::SetDNSStatePath(dir_ + "/dns");

    options::Options o;
    o.Name = "velkor";
    o.Inet4Address = {*netip::ParsePrefix("172.18.0.1/30")};
    o.MTU = 1500;
    o.AutoRoute = true;
    o.Inet4RouteAddress = {*netip::ParsePrefix("10.99.0.0/24")};
    o.EXP_DisableDNSHijack = true;
    o.InterfaceMonitor = std::make_shared<NoMonitor>();
    // The device lives in the client namespace; the stack and the
    // handler's dials in the handler namespace.
    Enter(c_);
    auto t = NativeTun::New(o);
    ASSERT_TRUE(t.Ok()) << t.Err().Text();
    tun_ = t.Value();
    Enter(h_);
    StackSettings st;
    st.Device = tun_;
    st.DeviceOptions = o;
    st.Handler = handler_;
    auto s = NewStack("userspace", st);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    stack_ = s.Value();
    ASSERT_FALSE(stack_->Start());
    Enter(c_);
    ASSERT_FALSE(tun_->Start());
    Enter(h_);
  }
};

TEST_F(ForwardNetns, CurlDownloadIsByteExact) {
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  ASSERT_TRUE(RandomFile(dir_ + "/big", 100000000));
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind 10.99.0.2 --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS --max-time 60 http://10.99.0.2:8000/big | sha256sum'");
  std::string want = Out("sha256sum < " + dir_ + "/big");
  EXPECT_EQ(got.substr(0, 64), want.substr(0, 64)) << got;
}

// With the device's offloads the client's TCP sends merged segments into
// the stack, and the stack's large segments are cut by the kernel.
TEST_F(ForwardNetns, UploadAndDownloadThroughTheDevicesOffloads) {
  if (!Have("socat") || !Have("curl")) GTEST_SKIP() << "no socat or curl";
  ASSERT_TRUE(tun_->Offload());
  ASSERT_TRUE(RandomFile(dir_ + "/up", 30000000));
  Serve("socat -u TCP-LISTEN:8001,bind=10.99.0.2,reuseaddr CREATE:" + dir_ + "/got", "8001");
  std::string r = InClient("sh -c 'socat -u FILE:" + dir_ + "/up TCP:10.99.0.2:8001; echo rc=$?'");
  EXPECT_NE(r.find("rc=0"), std::string::npos) << r;
  for (int i = 0; i < 100 && Bound(s_, "8001"); i++)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Out("sha256sum < " + dir_ + "/got").substr(0, 64), Out("sha256sum < " + dir_ + "/up").substr(0, 64));
  EXPECT_GT(tun_->SegmentedRead(), 0u);
  Serve(VELKOR_PYTHON " -m http.server 8000 --bind 10.99.0.2 --directory " + dir_, "8000");
  std::string got = InClient("sh -c 'curl -sS --max-time 30 http://10.99.0.2:8000/up | sha256sum'");
  EXPECT_EQ(got.substr(0, 64), Out("sha256sum < " + dir_ + "/up").substr(0, 64)) << got;
  EXPECT_GT(tun_->SegmentedWritten(), 0u);
}

TEST_F(ForwardNetns, SynAckOnlyAfterTheHandlersSuccessAndRefusals) {
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  Serve(VELKOR_PYTHON " -m http.server 7001 --bind 10.99.0.2 --directory " + dir_, "7001");
  // The handler waits 400 ms before it dials: the client's connect takes
  // at least that long, so the SYN-ACK came only after the dial.
  // tcpdump on the device sees the same: the SYN-ACK follows the SYN only
  // after the handler's dial.
  std::string cap = dir_ + "/syn.pcap";
  bool dump = Have("tcpdump");
  if (dump) {
    Sh("ip netns exec " + c_ + " sh -c 'echo $$ > " + dir_ + "/td.pid; exec tcpdump -i velkor -nn -U --immediate-mode -w " + cap +
       " tcp port 7001' >/dev/null 2>&1 &");
    for (int i = 0; i < 50 && !Sh("test -s " + cap); i++) std::this_thread::sleep_for(50ms);
  }
  std::string t = InClient("curl -sS -o /dev/null --max-time 10 -w '%{time_connect}' http://10.99.0.2:7001/");
  EXPECT_GE(std::atof(t.c_str()), 0.35) << t;
  if (dump) {
    std::this_thread::sleep_for(200ms);
    Sh("kill -INT $(cat " + dir_ + "/td.pid)");
    std::this_thread::sleep_for(200ms);
    std::string lines = Out("tcpdump -r " + cap + " -nn -tt");
    double syn = 0, synack = 0;
    for (size_t p = 0; p < lines.size();) {
      size_t e = lines.find('\n', p);
      std::string line = lines.substr(p, e == std::string::npos ? std::string::npos : e - p);
      if (syn == 0 && line.find("Flags [S],") != std::string::npos) syn = std::atof(line.c_str());
      if (synack == 0 && line.find("Flags [S.],") != std::string::npos) synack = std::atof(line.c_str());
      p = e == std::string::npos ? lines.size() : e + 1;
    }
    ASSERT_GT(syn, 0) << lines;
    ASSERT_GT(synack, 0) << lines;
    EXPECT_GE(synack - syn, 0.35) << lines;
  }
  // Nothing listens on 7002: the dial fails and the client gets a reset.
  std::string r = InClient("sh -c 'curl -sS --max-time 5 http://10.99.0.2:7002/; echo rc=$?'");
  EXPECT_NE(r.find("rc=7"), std::string::npos) << r;  // couldn't connect (refused)
  // An ordinary refusal by the handler: a reset; a drop by rule: silence.
  r = InClient("sh -c 'curl -sS --max-time 5 http://10.99.0.2:9/; echo rc=$?'");
  EXPECT_NE(r.find("rc=7"), std::string::npos) << r;
  r = InClient("sh -c 'curl -sS --connect-timeout 1 http://10.99.0.2:10/; echo rc=$?'");
  EXPECT_NE(r.find("rc=28"), std::string::npos) << r;  // timed out
}

TEST_F(ForwardNetns, DigAndUdpRefusals) {
  if (!Have("dig") || !Have("dnsmasq")) GTEST_SKIP() << "no dig or dnsmasq";
  Serve("dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=10.99.0.2 --port=53 "
        "--pid-file= --address=/probe.velkor.test/10.1.2.3",
        "53", true);
  std::string a = InClient("dig +short +time=2 +tries=2 @10.99.0.2 probe.velkor.test A");
  EXPECT_EQ(a, "10.1.2.3\n");
  // A connected UDP socket sees the port-unreachable as "refused"; the
  // drop by rule leaves it waiting.
  const char* probe =
      VELKOR_PYTHON " -c \"import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(1); "
      "s.connect(('10.99.0.2',int(sys.argv[1]))); s.send(b'x');\n"
      "try:\n s.recv(10); print('reply')\n"
      "except ConnectionRefusedError: print('refused')\n"
      "except socket.timeout: print('silent')\" ";
  EXPECT_EQ(InClient(std::string(probe) + "9"), "refused\n");
  EXPECT_EQ(InClient(std::string(probe) + "10"), "silent\n");
}

// Forged SYNs from addresses that never answer their SYN-ACK: each holds an
// attempt, and with it a connection at the target, until given up for a
// newer one. The target sees at most the stack's bound of them at once, and
// a real client still gets through.
TEST_F(ForwardNetns, ForgedSynFloodOpensAtMostTheBoundAtTheTarget) {
  if (!Have("curl") || !Have(VELKOR_PYTHON)) GTEST_SKIP() << "no curl or python3";
  constexpr int kForged = 1000;
  const size_t bound = StackSettings{}.TCPPendingLimit;
  ASSERT_LT(bound, size_t{kForged});
  // The target holds every connection and writes "open max" after each change.
  const std::string counts = dir_ + "/counts";
  {
    std::ofstream(dir_ + "/hold.py") << "import selectors, socket\n"
                                        "l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                        "l.bind(('10.99.0.2', 7100)); l.listen(4096)\n"
                                        "sel = selectors.DefaultSelector(); sel.register(l, selectors.EVENT_READ)\n"
                                        "open_, top = 0, 0\n"
                                        "while True:\n"
                                        "  for key, _ in sel.select():\n"
                                        "    if key.fileobj is l:\n"
                                        "      c, _ = l.accept(); sel.register(c, selectors.EVENT_READ); open_ += 1\n"
                                        "    else:\n"
                                        "      c = key.fileobj\n"
                                        "      try: data = c.recv(4096)\n"
                                        "      except OSError: data = b''\n"
                                        "      if data: continue\n"
                                        "      sel.unregister(c); c.close(); open_ -= 1\n"
                                        // Counted once a round's events are all in: a reset
                                        // connection's end and the next one's arrival come together.
                                        "  top = max(top, open_)\n"
                                        "  with open('" + counts + ".tmp', 'w') as f: f.write('%d %d' % (open_, top))\n"
                                        "  import os; os.replace('" + counts + ".tmp', '" + counts + "')\n";
    // Raw SYNs with forged sources in 10.98.0.0/16, routed into the device.
    std::ofstream(dir_ + "/forge.py")
        << "import random, socket, struct\n"
           "def csum(b):\n"
           "  if len(b) % 2: b += b'\\0'\n"
           "  s = sum(struct.unpack('!%dH' % (len(b) // 2), b)); s = (s >> 16) + (s & 0xffff); s += s >> 16\n"
           "  return ~s & 0xffff\n"
           "r = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)\n"
           "dst = socket.inet_aton('10.99.0.2')\n"
           "for i in range(" + std::to_string(kForged) + "):\n"
           "  src = socket.inet_aton('10.98.%d.%d' % (i // 250, i % 250 + 1))\n"
           "  tcp = struct.pack('!HHIIBBHHH', random.randint(1024, 65535), 7100, random.getrandbits(32), 0, 5 << 4, 2, 64240, 0, 0)\n"
           "  tcp = tcp[:16] + struct.pack('!H', csum(src + dst + struct.pack('!BBH', 0, 6, len(tcp)) + tcp)) + tcp[18:]\n"
           "  ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), i & 0xffff, 0, 64, 6, 0, src, dst)\n"
           "  ip = ip[:10] + struct.pack('!H', csum(ip)) + ip[12:]\n"
           "  r.sendto(ip + tcp, ('10.99.0.2', 0))\n"
           "print('sent')\n";
  }
  Serve(VELKOR_PYTHON " " + dir_ + "/hold.py", "7100");
  Serve(VELKOR_PYTHON " -m http.server 7001 --bind 10.99.0.2 --directory " + dir_, "7001");
  ASSERT_EQ(InClient(VELKOR_PYTHON " " + dir_ + "/forge.py"), "sent\n");
  // Until the stack has taken them all in: the target's count stays put.
  auto read_counts = [&] {
    std::ifstream f(counts);
    int open = 0, top = 0;
    f >> open >> top;
    return std::pair{open, top};
  };
  std::pair<int, int> last{-1, -1};
  for (int i = 0, still = 0; i < 150 && still < 5; i++) {
    std::this_thread::sleep_for(200ms);
    auto now = read_counts();
    still = now == last && now.second > 0 ? still + 1 : 0;
    last = now;
  }
  auto [open, top] = read_counts();
  std::printf("forged SYNs %d: at most %d open at the target (bound %zu), %d open now\n", kForged, top, bound, open);
  EXPECT_GT(top, 0);
  // Settled, the target holds what the stack keeps. On the way a given-up
  // attempt's close can reach the target after its successor's connect
  // (the cancel ends the dial on the dial's own task), so the peak may
  // pass the bound by those in flight; without a bound it would near the
  // forged count.
  EXPECT_LE(static_cast<size_t>(open), bound);
  EXPECT_LT(top, kForged / 2);
  // A real client still gets its connection and its answer.
  std::string r = InClient("sh -c 'curl -sS -o /dev/null --max-time 20 -w %{http_code} http://10.99.0.2:7001/'");
  EXPECT_EQ(r, "200") << r;
}

TEST_F(ForwardNetns, Iperf3BothWays) {
  if (!Have("iperf3")) GTEST_SKIP() << "no iperf3";
  Serve("iperf3 -s -B 10.99.0.2 -p 5201", "5201");
  for (std::string args : {"", " -R", " -u -b 50M", " -u -b 50M -R"}) {
    std::string r = InClient("sh -c 'iperf3 -c 10.99.0.2 -p 5201 -t 2 -J" + args + " > " + dir_ +
                             "/ip.json; echo rc=$?'");
    EXPECT_NE(r.find("rc=0"), std::string::npos) << args << ": " << Out("cat " + dir_ + "/ip.json");
    std::string j = Out("cat " + dir_ + "/ip.json");
    EXPECT_EQ(j.find("\"error\""), std::string::npos) << args << ": " << j;
  }
}

}  // namespace
}  // namespace velkor::tun
