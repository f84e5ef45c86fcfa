// The driver client against the in-process driver over two TAP/veth pairs in
// a namespace of its own, with the servers at the veths' peers in a second
// one. Needs root and ping, curl, python3, tcpdump and ethtool; skipped
// otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "filterapi/driver/queued_filter.h"
#include "filterapi/driver/static_filters.h"
#include "filterapi/filterapi.h"
#include "lwf/host/host.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::filterapi::driver {
namespace {

using tools::netns::Out;
using tools::netns::Sh;

// Shell output ends in a newline. Stripping it lets a pid go into a later kill command and a sysfs
// value compare equal to a plain string.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Walks the capture by its record headers: 24 bytes of file header, then 16 bytes per record with
// the captured length at offset 8. One 98-byte frame moves off from 24 to 138, the end of the
// file, and gives 1. A missing or empty file gives 0.
size_t PcapFrames(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t n = 0;
  for (size_t off = 24; off + 16 <= b.size() && n < 100000; n++) {
    uint32_t len;
    std::memcpy(&len, &b[off + 8], 4);
    off += 16 + len;
    // A record cut off at the end of the file is not counted, because the break skips n++.
    if (off > b.size()) break;
  }
  return n;
}

// Polls for at least five seconds, 1 ms apart, with one last try at the end. For state that the
// driver reaches on its own threads.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class ClientNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* t : {"ping", "curl", "python3", "tcpdump", "ethtool"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    // The pid keeps concurrent runs apart: pid 4242 gives namespaces vkdc4242c and vkdc4242s and
    // the directory /tmp/vkdc4242.
    id_ = "vkdc" + std::to_string(getpid());
    c_ = id_ + "c";
    s_ = id_ + "s";
    dir_ = "/tmp/" + id_;
    std::filesystem::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/index.html") << "through the client\n";
    tun::internal::winipcfg::registry::SetRoot(dir_ + "/registry");
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    const std::string off = " tx off tso off gso off gro off";
    ASSERT_TRUE(Sh("ip netns add " + c_) && Sh("ip netns add " + s_));
    for (const char* i : {"0", "1"}) {
      const std::string n = i;
      // IPv6 is turned off before the links come up, so the TAPs send no autoconfiguration frames
      // that would upset the exact queue count below. The third octet is 7 followed by 7 or 8,
      // hence 10.77 for pair 0 and 10.78 for pair 1.
      ASSERT_TRUE(Sh(C + "tuntap add dev vkt" + n + " mode tap") &&
                  Sh("ip link add vkw" + n + " netns " + c_ + " type veth peer name vks" + n + " netns " + s_) &&
                  Sh(Exec(c_) + "sysctl -qw net.ipv6.conf.vkt" + n + ".disable_ipv6=1") &&
                  Sh(Exec(s_) + "sysctl -qw net.ipv6.conf.vks" + n + ".disable_ipv6=1") &&
                  Sh(Exec(s_) + "ethtool -K vks" + n + off) &&
                  Sh(C + "addr add 10.7" + std::to_string(7 + (n == "1")) + ".0.1/24 dev vkt" + n) &&
                  Sh(S + "addr add 10.7" + std::to_string(7 + (n == "1")) + ".0.2/24 dev vks" + n) &&
                  Sh(C + "link set vkt" + n + " up") && Sh(C + "link set vkw" + n + " up") &&
                  Sh(S + "link set vks" + n + " up"));
    }
    // Only the veth ends of pair 1 get 1400. The TAP vkt1 keeps its own MTU, so the adapter list
    // check can tell which of the two devices the driver reports.
    ASSERT_TRUE(Sh(C + "link set vkw1 mtu 1400") && Sh(S + "link set vks1 mtu 1400") && Sh(C + "link set lo up") &&
                Sh(S + "link set lo up"));
    ASSERT_TRUE(tools::netns::InNetns(c_, [&] {
      auto l = lwf::host::Loader::Start({{"vkt0", "vkw0"}, {"vkt1", "vkw1"}});
      ASSERT_TRUE(l.Ok()) << l.Err().Text();
      loader_ = std::move(l).Value();
    }));
    // An ASSERT inside the lambda returns from the lambda only, so SetUp has to check the result
    // for itself.
    ASSERT_NE(loader_, nullptr);
    for (const char* port : {"80", "8080"}) {
      // The redirection keeps the server's output out of the captured text, which must hold
      // nothing but the pid.
      pids_.push_back(Trim(Out(Exec(s_) + "python3 -m http.server " + port + " --bind 10.77.0.2 --directory " + dir_ +
                               "/www >/dev/null 2>&1 & echo $!")));
    }
    ASSERT_TRUE(WaitListening(80) && WaitListening(8080));
    auto a = FilterApi::NewFilterApi();
    ASSERT_TRUE(a.Ok()) << a.Err().String();
    api_ = *a;
  }

  // The filter goes first, as its destructor closes a running filter through the API and needs the
  // driver still loaded. The namespaces go only after the loader and the servers that use them.
  void TearDown() override {
    filter_.reset();
    table_.reset();
    api_.reset();
    for (auto& p : tcpdumps_) StopPid(p);
    loader_.reset();
    for (auto& p : pids_) Sh("kill " + p);
    Sh("ip netns del " + c_);
    Sh("ip netns del " + s_);
    std::filesystem::remove_all(dir_);
  }

  // The prefix covers one simple command. Whatever follows an & or && runs in the caller's
  // namespace unless it is prefixed again.
  static std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }
  // ss -H prints no header, so empty output means that nothing listens yet. Gives up after 100
  // tries, about five seconds.
  bool WaitListening(int port) {
    for (int i = 0; i < 100; i++) {
      if (!Out(Exec(s_) + "ss -Hltn 'sport = :" + std::to_string(port) + "'").empty()) return true;
      Sh("sleep 0.05");
    }
    return false;
  }
  // SIGINT lets tcpdump finish its file. kill -0 sends nothing and only tests whether the process
  // still exists.
  static void StopPid(const std::string& pid) {
    Sh("kill -INT " + pid);
    for (int i = 0; i < 100 && Sh("kill -0 " + pid); i++) Sh("sleep 0.05");
  }
  // Returns once the 24-byte pcap header is on disk, so traffic sent afterwards finds tcpdump
  // started. -U writes packets out as they come.
  void Capture(const std::string& dev, const std::string& file) {
    tcpdumps_.push_back(Trim(Out(Exec(s_) + "tcpdump -i " + dev + " -U -w " + file + " icmp >/dev/null 2>&1 & echo $!")));
    for (int i = 0; i < 100 && !(std::filesystem::exists(file) && std::filesystem::file_size(file) >= 24); i++) {
      Sh("sleep 0.05");
    }
  }
  // One reply out of two is enough for success, so a false result means that both were lost.
  bool Ping() { return Sh(Exec(c_) + "ping -c 2 -i 0.2 -W 1 10.77.0.2"); }
  // A blocked or timed-out request yields an empty string, which the tests compare against.
  std::string Curl(int port) {
    return Out(Exec(c_) + "curl -s -m 3 http://10.77.0.2:" + std::to_string(port) + "/index.html");
  }
  std::string Sysfs(const std::string& dev, const char* file) {
    return Trim(Out(Exec(c_) + "cat /sys/class/net/" + dev + "/" + file));
  }
  // The 99 shows up in the result if the call leaves Flags unwritten, so it cannot pass for mode 0
  // or 3.
  uint32_t ModeOf(const std::string& tap) {
    AdapterMode m{loader_->Handle(tap), 99};
    EXPECT_FALSE(api_->GetAdapterMode(&m));
    return m.Flags;
  }

  std::string id_, c_, s_, dir_;
  std::unique_ptr<lwf::host::Loader> loader_;
  std::shared_ptr<FilterApi> api_;
  std::unique_ptr<StaticFilters> table_;
  std::unique_ptr<QueuedMultiInterfacePacketFilter> filter_;
  std::vector<std::string> pids_, tcpdumps_;
};

TEST_F(ClientNetns, ControlDeviceAgainstTheSystem) {
  auto [version, err] = api_->GetVersion();
  ASSERT_FALSE(err);
  EXPECT_EQ(version, 0x06013000u);
  auto list = api_->GetTcpipBoundAdaptersInfo();
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->AdapterCount, 2u);
  // The adapter list says what the system says of the pairs.
  for (uint32_t i = 0; i < 2; i++) {
    const std::string tap = i == 0 ? "vkt1" : "vkt0", veth = i == 0 ? "vkw1" : "vkw0";  // newest first
    // The string takes the whole fixed-size field. Comparing through c_str() stops at the first
    // zero byte, while the name conversion below gets the full field, as it does in BuildAdapters.
    std::string name(list->AdapterNameList[i].begin(), list->AdapterNameList[i].end());
    EXPECT_EQ(std::string(name.c_str()), lwf::host::Loader::MiniportName(tap));
    EXPECT_EQ(list->AdapterHandle[i], loader_->Handle(tap));
    char mac[18];
    const auto& m = list->CurrentAddress[i];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    EXPECT_EQ(mac, Sysfs(tap, "address")) << tap;
    EXPECT_EQ(std::to_string(list->MTU[i]), Sysfs(veth, "mtu")) << veth;
    EXPECT_EQ(list->AdapterMediumList[i], 0u);
    EXPECT_EQ(ConvertWindows2000AdapterName(name), tap);
  }

  // Three datagrams the host sends, diverted and read into 512 records.
  const Handle h = loader_->Handle("vkt0");
  // Only the send direction is diverted, so received frames cannot add to the count of three.
  ASSERT_FALSE(api_->SetAdapterMode({h, kModeSendRedirect}));
  // No host owns 10.77.0.9. Without the fixed neighbour entry the kernel would send ARP requests
  // instead of the datagrams.
  ASSERT_TRUE(Sh(Exec(c_) + "ip neigh replace 10.77.0.9 lladdr 02:00:00:00:00:09 dev vkt0 nud permanent"));
  ASSERT_TRUE(Sh(Exec(c_) + "python3 -c \"import socket; s = socket.socket(2, 2); "
                            "[s.sendto(b'q', ('10.77.0.9', 9)) for _ in range(3)]\""));
  uint32_t queued = 0;
  ASSERT_TRUE(Eventually([&] { return !api_->GetAdapterPacketQueueSize(h, &queued) && queued == 3; })) << queued;
  std::vector<IntermediateBuffer> recs(512);
  system::CallerMemory mem(recs.data(), recs.size() * sizeof(IntermediateBuffer));
  std::vector<IntermediateBuffer*> ptrs;
  for (auto& r : recs) ptrs.push_back(&r);
  uint32_t n = 0;
  ASSERT_TRUE(api_->ReadPacketsUnsorted(ptrs.data(), 512, &n));
  ASSERT_EQ(n, 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(recs[i].GetAdapter(), h);
    EXPECT_EQ(recs[i].DeviceFlags(), kPacketFlagOnSend);
    // Byte 12 follows the two 6-byte MAC addresses and starts the EtherType, 0x0800 for IPv4.
    EXPECT_EQ(recs[i].Buffer()[12], 0x08);
  }
  EXPECT_EQ(recs[3].Length(), 0u);
  // A send naming no adapter passes nothing on and says so.
  recs[0].SetAdapter(h ^ 0xFFFF0000);
  EXPECT_TRUE(api_->SendPacketsToAdaptersUnsorted(ptrs.data(), 1, &n));
  // n still held 3 from the read, so the 0 shows that the call wrote it.
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(api_->SetAdapterMode({h, 0}));
}

TEST_F(ClientNetns, QueuedFilterWithStaticFilters) {
  const Handle other = loader_->Handle("vkt1");
  // Set by the test thread and read by the filter's processing thread, hence atomic.
  std::atomic<bool> redirect{false};
  std::atomic<uint64_t> seen{0};
  auto pass = [&](Handle, IntermediateBuffer&) -> std::pair<uint32_t, std::optional<Handle>> {
    seen++;
    return {kVerdictPass, std::nullopt};
  };
  auto out = [&](Handle, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    seen++;
    const uint8_t* f = r.Buffer();
    // Past the 14-byte Ethernet header, the IPv4 protocol field is at offset 9, so at byte 23; 1
    // is ICMP.
    bool icmp = f[12] == 0x08 && f[13] == 0x00 && f[23] == 1;
    if (redirect && icmp) return {kVerdictPass, other};
    return {kVerdictPass, std::nullopt};
  };
  auto list = api_->GetTcpipBoundAdaptersInfo();
  ASSERT_TRUE(list.Ok());
  auto f = QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(runtime::Background(), api_, *list,
                                                                                 pass, out);
  ASSERT_TRUE(f.Ok());
  filter_ = std::move(f).Value();
  // With no positions given, both adapters are filtered, and two packet functions make both
  // directions divert.
  ASSERT_FALSE(filter_->StartFilter({}));
  EXPECT_EQ(ModeOf("vkt0"), 3u);
  EXPECT_EQ(ModeOf("vkt1"), 3u);
  EXPECT_TRUE(Ping());
  EXPECT_EQ(Curl(80), "through the client\n");
  // Two answered pings account for four records; the TCP exchange has to bring the rest.
  EXPECT_GT(seen.load(), 8u);

  auto t = StaticFilters::NewStaticFilters(api_, true, true);
  ASSERT_TRUE(t.Ok());
  table_ = std::move(t).Value();
  Filter drop;
  drop.DestinationAddress = IPNet{{10, 77, 0, 2}, {255, 255, 255, 255}};
  drop.Protocol = 1;
  drop.Direction = DirectionOutgoing;
  drop.Action = kActionDrop;
  ASSERT_TRUE(table_->AddFilterBack(drop));
  // The echo requests are dropped on their way out while the queued filter is still running.
  EXPECT_FALSE(Ping());
  EXPECT_EQ(Curl(8080), "through the client\n");  // only ICMP was named
  ASSERT_TRUE(table_->RemoveFilter(0));
  EXPECT_TRUE(Ping());

  Filter web;
  web.DestinationPort = {80, 80};
  web.Protocol = 6;
  web.Direction = DirectionOutgoing;
  web.Action = kActionDrop;
  ASSERT_TRUE(table_->AddFilterBack(web));
  EXPECT_EQ(Curl(80), "");
  EXPECT_EQ(Curl(8080), "through the client\n");
  // Closing the table lifts the port 80 rule without removing it by hand.
  table_->Close();
  EXPECT_EQ(Curl(80), "through the client\n");

  // A returned handle sends the record out through the other pair.
  Capture("vks1", dir_ + "/other.pcap");
  redirect = true;
  // The requests leave on pair 1 still addressed to the MAC of vks0, so the peer ignores them and
  // no reply comes. The capture sees them all the same.
  EXPECT_FALSE(Ping());
  redirect = false;
  Sh("sleep 0.2");
  for (auto& p : tcpdumps_) StopPid(p);
  // Cleared so that TearDown does not signal these pids a second time.
  tcpdumps_.clear();
  EXPECT_GE(PcapFrames(dir_ + "/other.pcap"), 2u);

  ASSERT_FALSE(filter_->Close());
  EXPECT_EQ(ModeOf("vkt0"), 0u);
  EXPECT_EQ(ModeOf("vkt1"), 0u);
  uint32_t queued = 99;
  EXPECT_FALSE(api_->GetAdapterPacketQueueSize(loader_->Handle("vkt0"), &queued));
  EXPECT_EQ(queued, 0u);
  // With the filter closed, traffic passes through the driver without being diverted.
  EXPECT_TRUE(Ping());
}

}  // namespace
}  // namespace velkor::filterapi::driver
