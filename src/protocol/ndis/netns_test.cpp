// The capture stack on real traffic: the driver on two TAP/veth pairs, the
// packet filter service with a rule naming curl and iperf3 by path, the owner
// search over /proc and sock_diag, and a handler that dials every captured
// connection and flow from this process. On the gateway's wire the named
// programs' flows show only as this process's dials; wget goes out on its
// own; DNS of any program is captured; ping passes by the static ICMP rule.
// Needs root, tcpdump, ethtool, iperf3, curl, wget, dig, dnsmasq, python3.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "adapter/filterapi/packet_filter.h"
#include "common/conntrack/tracker.h"
#include "filterapi/driver/pairs_testing.h"
#include "process/owner_searcher.h"
#include "protocol/ndis/inbound.h"
#include "protocol/ndis/stack.h"
#include "tun/netns_peers_test.h"

namespace velkor::protocol::ndis {
namespace {

using filterapi::driver::testing::ReadPcap;
using filterapi::driver::testing::Trim;

// The client ports of the frames the host sent (source 10.77.0.1) in a capture.
std::set<uint16_t> ClientPorts(const std::string& pcap) {
  std::set<uint16_t> ports;
  for (const auto& f : ReadPcap(pcap)) {
    const uint8_t* b = f.bytes.data();
    if (f.bytes.size() < 38 || b[12] != 0x08 || b[13] != 0x00) continue;
    if (!(b[26] == 10 && b[27] == 77 && b[28] == 0 && b[29] == 1)) continue;
    const size_t l4 = 14 + (b[14] & 0x0F) * 4;
    if (f.bytes.size() < l4 + 4) continue;
    ports.insert(uint16_t(b[l4] << 8 | b[l4 + 1]));
  }
  return ports;
}

// Counts what reaches the router's side by destination port, then dials it.
class CountingHandler final : public tun::Handler {
 public:
  explicit CountingHandler(std::shared_ptr<tun::netnstest::DialingHandler> inner) : inner_(std::move(inner)) {}
  Error PrepareConnection(std::string_view n, const tun::Socksaddr& s, const tun::Socksaddr& d) override {
    return inner_->PrepareConnection(n, s, d);
  }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::Conn> c, const tun::Socksaddr& s,
                       const tun::Socksaddr& d, common::network::CloseHandler h) override {
    Count("tcp", s, d);
    inner_->NewConnectionEx(ctx, std::move(c), s, d, std::move(h));
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<common::network::PacketConn> c,
                             const tun::Socksaddr& s, const tun::Socksaddr& d,
                             common::network::CloseHandler h) override {
    Count("udp", s, d);
    inner_->NewPacketConnectionEx(ctx, std::move(c), s, d, std::move(h));
  }
  std::multiset<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::set<uint16_t> Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  void Count(const char* network, const tun::Socksaddr& s, const tun::Socksaddr& d) {
    std::lock_guard lock(mu_);
    seen_.insert(std::string(network) + ":" + std::to_string(d.Port));
    sources_.insert(s.Port);
  }
  std::shared_ptr<tun::netnstest::DialingHandler> inner_;
  std::mutex mu_;
  std::multiset<std::string> seen_;
  std::set<uint16_t> sources_;
};

class CaptureNetns : public filterapi::driver::testing::TwoPairs {
 protected:
  void SetUp() override {
    Up("vknd", 1500);
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* t : {"curl", "wget", "dig", "dnsmasq", "python3"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    ASSERT_TRUE(Sh(S + "addr add 198.51.100.1/32 dev lo") && Sh(C + "route add 198.51.100.0/24 via 10.77.0.2 dev vkt0"));
    std::ofstream(dir_ + "/index.html") << "captured-page\n";
    Background(s_, "/usr/bin/python3 -m http.server 8080 --bind 198.51.100.1 --directory " + dir_);
    Background(s_, "iperf3 -s -p 5201 -B 198.51.100.1");  // answers from the address asked
    Background(s_, "dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 "
                   "--address=/vk.test/192.0.2.7 --pid-file= --user=root");
    ASSERT_TRUE(Listening(s_, 8080) && Listening(s_, 5201) && Listening(s_, 53));
    for (const char* p : {"curl", "iperf3"}) paths_.push_back(Trim(Out(std::string("readlink -f \"$(command -v ") + p + ")\"")));
  }
  void TearDown() override {
    if (stack_) (void)stack_->Close();
    handler_->CloseAll();
    stack_.reset();
    if (pf_) (void)pf_->Close();
    pf_.reset();
    TwoPairs::TearDown();
  }
  // Stops the captures, leaving the servers.
  void StopCaptures() {
    Sh("sleep 0.3");
    for (auto& p : bg_) {
      if (Out("cat /proc/" + p + "/comm").find("tcpdump") != std::string::npos) Stop(p);
    }
  }

  std::vector<std::string> paths_;
  std::shared_ptr<adapter::filterapi::PacketFilter> pf_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<tun::netnstest::DialingHandler> handler_ = std::make_shared<tun::netnstest::DialingHandler>();
  std::shared_ptr<CountingHandler> counting_ = std::make_shared<CountingHandler>(handler_);
};

TEST_F(CaptureNetns, NamedProgramsCarriedOthersUntouched) {
  tools::netns::Visit in;
  ASSERT_TRUE(in.Enter(c_));  // the driver's workers, the dials and the owner tables are the host's
  auto pf = adapter::filterapi::PacketFilter::New(runtime::Background());
  ASSERT_TRUE(pf.Ok()) << pf.Err().Text();
  pf_ = pf.Value();
  pf_->SetProfileRule("p1", {}, paths_, {}, {}, false);
  ASSERT_TRUE(pf_->StaticFilters()->AddFilterBack(ICMPPassFilter()));

  StackConfig cfg;
  cfg.ctx = runtime::Background();
  cfg.trackerIn = common::conntrack::DefaultTracker::New({});
  cfg.trackerOut = common::conntrack::DefaultTracker::New({});
  cfg.packetFilter = pf_;
  cfg.processSearcher = std::make_shared<process::OwnerSearcher>();
  cfg.processID = uint32_t(getpid());
  stack_ = Stack::New(std::move(cfg));
  stack_->SetHandler(counting_);
  ASSERT_FALSE(stack_->Start());
  ASSERT_EQ(stack_->EndpointCount(), 2u);

  const std::string tcp = dir_ + "/tcp.pcap", udp = dir_ + "/udp.pcap";
  Capture(s_, "vks0", tcp, "tcp port 8080 or tcp port 5201");
  Capture(s_, "vks0", udp, "udp");
  const std::string host = dir_ + "/host.pcap";  // what the host sends and is handed, for failures
  Capture(c_, "vkt0", host, "udp port 5201");

  std::string page = Out(Exec(c_) + "curl -sS --max-time 10 --local-port 45001 http://198.51.100.1:8080/index.html 2>&1");
  EXPECT_EQ(Trim(page), "captured-page");
  std::string got = Out(Exec(c_) + "wget -q -T 10 -O - http://198.51.100.1:8080/index.html 2>&1");
  EXPECT_EQ(Trim(got), "captured-page");
  std::string run = Out(Exec(c_) + "timeout 20 iperf3 -c 198.51.100.1 -p 5201 --cport 45201 -t 1 2>&1");
  EXPECT_NE(run.find("iperf Done"), std::string::npos) << run;
  std::string runu = Out(Exec(c_) + "timeout 20 iperf3 -u -b 2M -c 198.51.100.1 -p 5201 --cport 45202 -t 1 2>&1");
  EXPECT_NE(runu.find("iperf Done"), std::string::npos)
      << runu << Out("tcpdump -nn -c 20 -r " + host + " 2>&1") << Out("tcpdump -nn -c 20 -r " + udp + " 2>&1");
  std::string answer = Out(Exec(c_) + "dig +short +time=3 +tries=1 -b 10.77.0.1#45053 @10.77.0.2 www.vk.test");
  EXPECT_EQ(Trim(answer), "192.0.2.7");
  // Ping never reaches the packet functions: no echo frame (98 bytes) is
  // counted while it runs, at most an address resolution.
  auto uploaded = [&] {
    int64_t n = 0;
    for (const auto& t : stack_->snapshotTraffic()) n += t.Upload;
    return n;
  };
  const int64_t before = uploaded();
  EXPECT_TRUE(Sh(Exec(c_) + "ping -c 2 -i 0.2 -W 2 198.51.100.1"));
  EXPECT_LT(uploaded() - before, 98);
  StopCaptures();

  std::set<uint16_t> tcpPorts = ClientPorts(tcp), udpPorts = ClientPorts(udp);
  for (uint16_t own : {45001, 45201}) EXPECT_FALSE(tcpPorts.contains(own)) << own << " reached the wire";
  for (uint16_t own : {45202, 45053}) EXPECT_FALSE(udpPorts.contains(own)) << own << " reached the wire";
  // curl's, iperf3's two and wget's own connection, each from a port of its
  // own; iperf3's UDP flow and dig's query from the dials.
  EXPECT_GE(tcpPorts.size(), 4u);
  EXPECT_GE(udpPorts.size(), 2u);

  // Only curl's connection to the web server reached the handler: wget's
  // went out on its own.
  auto seen = counting_->Seen();
  EXPECT_EQ(seen.count("tcp:8080"), 1u);
  EXPECT_GE(seen.count("tcp:5201"), 3u);  // iperf3's control and data connections
  EXPECT_EQ(seen.count("udp:5201"), 1u);
  EXPECT_EQ(seen.count("udp:53"), 1u);
  for (uint16_t own : {45001, 45201, 45202, 45053}) EXPECT_TRUE(counting_->Sources().contains(own)) << own;

  // The stack counted what it captured and wrote back.
  uint64_t up = 0, down = 0;
  for (const auto& t : stack_->snapshotTraffic()) up += t.Upload, down += t.Download;
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);
}

}  // namespace
}  // namespace velkor::protocol::ndis
