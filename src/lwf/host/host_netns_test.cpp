// The driver between a TAP device and a veth end in a namespace of its own,
// with the server at the veth's peer in a second namespace. Needs root and
// ping, curl, python3, iperf3, tcpdump and ethtool; skipped otherwise.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <chrono>
#include <thread>

#include "lwf/driver.h"
#include "lwf/filter_builders_test.h"
#include "lwf/host/host.h"
#include "lwf/ndis/device.h"
#include "lwf/ndis/event.h"
#include "lwf/ndis/registry.h"
#include "lwf/records/le.h"
#include "lwf/records/records.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::host {
namespace {

using tools::netns::Out;
using tools::netns::Sh;

// Checks cond every 20 ms for up to 30 s; its last answer.
template <class F>
bool Eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::vector<uint8_t>> PcapFrames(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 24; off + 16 <= b.size() && out.size() < 100000;) {
    uint32_t len;
    std::memcpy(&len, &b[off + 8], 4);
    off += 16;
    if (off + len > b.size()) break;
    out.emplace_back(b.begin() + off, b.begin() + off + len);
    off += len;
  }
  return out;
}

// Reads every queued record and puts it back on its way, through the
// driver's own read and injection operations.
class Reader {
 public:
  explicit Reader(uint64_t adapter) {
    event_ = ndis::CreateEventHandle();
    FILTER_MODULE* m = FindAdapterByHandle(adapter);
    if (m != nullptr) {
      SetPacketEvent(m, event_);
      ReleaseAdapter(m);
    }
    recs_.resize(64 * records::kIntermediateBufferSize);
    task_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    stop_ = true;
    task_.join();
    ndis::CloseEventHandle(event_);
  }
  uint64_t Reinjected() const { return reinjected_.load(); }
  // Records of IPv4 TCP to or from port 8080, and those of them that carry
  // a static filter's index.
  uint64_t Web() const { return web_.load(); }
  uint64_t WebLabelled() const { return webLabelled_.load(); }

 private:
  void Run() {
    pollfd p{ndis::EventHandleFd(event_), POLLIN, 0};
    while (!stop_) {
      poll(&p, 1, 20);
      ndis::ConsumeEvent(event_);
      for (int batch = 0; batch < 1000; batch++) {
        uint8_t* ptrs[64];
        for (int i = 0; i < 64; i++) ptrs[i] = &recs_[i * records::kIntermediateBufferSize];
        uint32_t read = 0;
        if (ReadPacketsUnsorted(ptrs, 64, &read) != ndis::STATUS_SUCCESS) break;
        const uint8_t *down[64], *up[64];
        uint32_t nd = 0, nu = 0, accepted = 0;
        for (uint32_t i = 0; i < read; i++) {
          const uint8_t* f = ptrs[i] + records::kIbBuffer;
          if (f[12] == 0x08 && f[13] == 0x00 && f[23] == 6) {
            const uint8_t* t = f + 14 + (f[14] & 0x0F) * 4;
            if ((t[0] << 8 | t[1]) == 8080 || (t[2] << 8 | t[3]) == 8080) {
              web_++;
              if (records::Get32(ptrs[i] + records::kIbFilterID) != records::kNoFilter) webLabelled_++;
            }
          }
          uint32_t flags;
          std::memcpy(&flags, ptrs[i] + records::kIbDeviceFlags, 4);
          if (flags == records::kPacketFlagOnSend) down[nd++] = ptrs[i];
          else up[nu++] = ptrs[i];
        }
        if (nd) (void)SendRecordsUnsorted(down, nd, &accepted);
        reinjected_ += accepted;
        if (nu) (void)IndicateRecordsUnsorted(up, nu, &accepted);
        reinjected_ += accepted;
      }
    }
  }
  uint64_t event_;
  std::vector<uint8_t> recs_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reinjected_{0}, web_{0}, webLabelled_{0};
  std::thread task_;
};

class LwfHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* t : {"ping", "curl", "python3", "iperf3", "tcpdump", "ethtool"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    id_ = "vklwf" + std::to_string(getpid());
    c_ = id_ + "c";
    s_ = id_ + "s";
    dir_ = "/tmp/" + id_;
    std::filesystem::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/index.html") << "served through the filter\n";
    tun::internal::winipcfg::registry::SetRoot(dir_ + "/registry");
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    const std::string off = " tx off tso off gso off gro off";
    ASSERT_TRUE(Sh("ip netns add " + c_) && Sh("ip netns add " + s_) && Sh(C + "tuntap add dev vkt0 mode tap") &&
                Sh(C + "tuntap add dev vkt1 mode tap") &&
                Sh("ip link add vkw0 netns " + c_ + " type veth peer name vks0 netns " + s_) &&
                Sh("ip link add vkw1 netns " + c_ + " type veth peer name vks1 netns " + s_) &&
                Sh(Exec(s_) + "ethtool -K vks0" + off) &&
                Sh(C + "addr add 10.77.0.1/24 dev vkt0") && Sh(C + "addr add fd77::1/64 dev vkt0 nodad") &&
                Sh(S + "addr add 10.77.0.2/24 dev vks0") && Sh(S + "addr add fd77::2/64 dev vks0 nodad") &&
                Sh(C + "link set lo up") && Sh(C + "link set vkt0 up") && Sh(C + "link set vkw0 up") &&
                Sh(C + "link set vkt1 up") && Sh(C + "link set vkw1 up") && Sh(S + "link set lo up") &&
                Sh(S + "link set vks0 up"));
    // Offloads of the client side are the driver's to switch off.
    ASSERT_TRUE(Sh(Exec(c_) + "ethtool -K vkw0 tx on tso on gso on"));
    ASSERT_TRUE(ndis::RegistrySetDword("SYSTEM\\CurrentControlSet\\Services\\VELKOR\\Parameters", "MTUDecrement",
                                       kMtuDecrement));
    ASSERT_TRUE(tools::netns::InNetns(c_, [&] {
      auto l = Loader::Start({{"vkt0", "vkw0"}});
      ASSERT_TRUE(l.Ok()) << l.Err().Text();
      loader_ = std::move(l).Value();
    }));
    ASSERT_NE(loader_, nullptr);
    // Servers in the server namespace.
    pids_.push_back(Trim(Out(Exec(s_) + "python3 -m http.server 8080 --bind :: --directory " + dir_ +
                        "/www >/dev/null 2>&1 & echo $!")));
    ASSERT_TRUE(Sh(Exec(s_) + "iperf3 -s -p 5201 -D -I " + dir_ + "/iperf.pid"));
    ASSERT_TRUE(WaitListening(8080) && WaitListening(5201));
  }

  void TearDown() override {
    if (device_ != 0) ndis::CloseHandle(device_);
    for (auto& p : tcpdumps_) StopPid(p);
    reader_.reset();
    loader_.reset();
    for (auto& p : pids_) Sh("kill " + p);
    Sh("kill $(cat " + dir_ + "/iperf.pid)");
    Sh("ip netns del " + c_);
    Sh("ip netns del " + s_);
    std::filesystem::remove_all(dir_);
  }

  static std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

  bool WaitListening(int port) {
    for (int i = 0; i < 100; i++) {
      if (!Out(Exec(s_) + "ss -Hltn 'sport = :" + std::to_string(port) + "'").empty()) return true;
      Sh("sleep 0.05");
    }
    return false;
  }

  static void StopPid(const std::string& pid) {
    Sh("kill -INT " + pid);
    for (int i = 0; i < 100 && Sh("kill -0 " + pid); i++) Sh("sleep 0.05");
  }

  void Capture(const std::string& dev, const std::string& file, const std::string& ns = "",
               const std::string& filter = "icmp") {
    tcpdumps_.push_back(Trim(Out(Exec(ns.empty() ? c_ : ns) + "tcpdump --immediate-mode -i " + dev + " -U -w " + file + " '" + filter +
                                 "' >/dev/null 2>&1 & echo $!")));
    for (int i = 0; i < 100 && !(std::filesystem::exists(file) && std::filesystem::file_size(file) >= 24); i++) {
      Sh("sleep 0.05");
    }
  }

  // The traffic the driver must carry.
  void Traffic() {
    const std::string C = Exec(c_);
    EXPECT_TRUE(Sh(C + "ping -c 3 -i 0.2 -W 2 10.77.0.2"));
    EXPECT_TRUE(Sh(C + "ping -6 -c 3 -i 0.2 -W 2 fd77::2"));
    EXPECT_EQ(Out(C + "curl -s -m 10 http://10.77.0.2:8080/index.html"), "served through the filter\n");
    EXPECT_EQ(Out(C + "curl -s -m 10 'http://[fd77::2]:8080/index.html'"), "served through the filter\n");
    struct Run {
      const char* name;
      std::string args;
    } runs[] = {{"tcp4", "-c 10.77.0.2 -n 4M"},
                {"tcp6", "-c fd77::2 -n 4M"},
                {"udp4", "-c 10.77.0.2 -u -b 20M -n 1M"},
                {"udp6", "-c fd77::2 -u -b 20M -n 1M"}};
    for (const auto& r : runs) {
      std::string out = Out(C + "timeout 30 iperf3 -p 5201 " + r.args + " 2>&1; echo rc=$?");
      EXPECT_NE(out.find("rc=0"), std::string::npos) << r.name << ": " << out;
    }
  }

  // Mode 3 with a reader that re-injects what is queued, and a control
  // device handle for the static filters.
  void Redirect() {
    FILTER_MODULE* m = FindAdapterByHandle(loader_->Handle("vkt0"));
    ASSERT_NE(m, nullptr);
    SetAdapterMode(m, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT);
    ReleaseAdapter(m);
    reader_ = std::make_unique<Reader>(loader_->Handle("vkt0"));
    device_ = ndis::CreateFile(u"\\\\.\\VELKOR");
    ASSERT_NE(device_, ndis::INVALID_HANDLE_VALUE);
  }
  ndis::NTSTATUS Request(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr) {
    uint32_t returned = 0;
    return ndis::DeviceIoControl(device_, code, in.data(), uint32_t(in.size()), out ? out->data() : nullptr,
                                 out ? uint32_t(out->size()) : 0, &returned);
  }
  void AddRule(const testing::Rule& r) {
    ASSERT_EQ(Request(0x8300213C, std::vector<uint8_t>(r.b.begin(), r.b.end())), ndis::STATUS_SUCCESS);
  }
  void SetU32(uint32_t code, uint32_t v) {
    std::vector<uint8_t> b(4);
    records::Put32(b.data(), v);
    ASSERT_EQ(Request(code, b), ndis::STATUS_SUCCESS);
  }
  // A rule's packets in and out.
  std::pair<uint64_t, uint64_t> Counters(uint32_t index) {
    std::vector<uint8_t> t(8 + 184 * 8);
    EXPECT_EQ(Request(0x83002104, {}, &t), ndis::STATUS_SUCCESS);
    const uint8_t* f = &t[8 + 184 * index];
    return {records::Get64(f + records::kSfPacketsIn), records::Get64(f + records::kSfPacketsOut)};
  }
  size_t Frames(const std::string& file) { return PcapFrames(file).size(); }
  void StopCaptures() {
    for (auto& p : tcpdumps_) StopPid(p);
    tcpdumps_.clear();
  }

  static constexpr uint32_t kMtuDecrement = 40;
  std::string id_, c_, s_, dir_;
  ndis::HANDLE device_ = 0;
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<Reader> reader_;
  std::vector<std::string> pids_, tcpdumps_;
};

TEST_F(LwfHost, ModeZeroPassesEverything) {
  Traffic();
  // The adapter is known by its device name, its friendly name in the store.
  records::TcpAdapterList list;
  std::vector<uint8_t> report(records::kTcpAdapterListSize);
  BuildAdapterList(report.data());
  ASSERT_TRUE(records::Decode(report, &list));
  ASSERT_EQ(list.AdapterCount, 1u);
  EXPECT_EQ(std::string(list.AdapterNameList[0].data()), Loader::MiniportName("vkt0"));
  EXPECT_EQ(Loader::MiniportName("vkt0").rfind("\\DEVICE\\{", 0), 0u);
  EXPECT_EQ(list.AdapterHandle[0], loader_->Handle("vkt0"));
  std::string guid = Loader::MiniportName("vkt0").substr(8);
  auto key = tun::internal::winipcfg::registry::Key::Open(
      "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + guid +
          "\\Connection",
      tun::internal::winipcfg::registry::kQueryValue);
  ASSERT_TRUE(key.Ok());
  auto name = key->GetStringValue("Name");
  ASSERT_TRUE(name.Ok());
  EXPECT_EQ(*name, "vkt0");
  EXPECT_EQ(Out(Exec(c_) + "cat /proc/sys/net/ipv6/conf/vkw0/disable_ipv6"), "1\n");

  // A later pair attaches and detaches.
  ASSERT_TRUE(tools::netns::InNetns(c_, [&] { EXPECT_FALSE(loader_->Attach({"vkt1", "vkw1"})); }));
  BuildAdapterList(report.data());
  ASSERT_TRUE(records::Decode(report, &list));
  EXPECT_EQ(list.AdapterCount, 2u);
  EXPECT_FALSE(loader_->Detach("vkt1"));
  BuildAdapterList(report.data());
  ASSERT_TRUE(records::Decode(report, &list));
  EXPECT_EQ(list.AdapterCount, 1u);
  EXPECT_TRUE(loader_->Detach("vkt1"));
}

TEST_F(LwfHost, ModeThreeCarriesTrafficThroughAReader) {
  uint64_t h = loader_->Handle("vkt0");
  FILTER_MODULE* m = FindAdapterByHandle(h);
  ASSERT_NE(m, nullptr);
  SetAdapterMode(m, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT);
  ReleaseAdapter(m);
  reader_ = std::make_unique<Reader>(h);
  Capture("vkt0", dir_ + "/tap.pcap");
  Capture("vkw0", dir_ + "/wire.pcap");
  Traffic();
  for (auto& p : tcpdumps_) StopPid(p);
  tcpdumps_.clear();
  EXPECT_GT(reader_->Reinjected(), 1000u);
  auto tap = PcapFrames(dir_ + "/tap.pcap"), wire = PcapFrames(dir_ + "/wire.pcap");
  EXPECT_GE(tap.size(), 6u);  // three requests and three replies
  std::sort(tap.begin(), tap.end());
  std::sort(wire.begin(), wire.end());
  EXPECT_EQ(tap, wire);
}

TEST_F(LwfHost, OffloadsOffAndTheMtuLowered) {
  for (const char* dev : {"vkw0", "vkt0"}) {
    SCOPED_TRACE(dev);
    std::string k = Out(Exec(c_) + "ethtool -k " + dev);
    for (const char* f : {"tx-checksumming: off", "tcp-segmentation-offload: off",
                          "generic-segmentation-offload: off", "generic-receive-offload: off"}) {
      EXPECT_NE(k.find(f), std::string::npos) << f << "\n" << k;
    }
  }
  EXPECT_NE(Out(Exec(c_) + "ethtool -k vkw0").find("rx-checksumming: off"), std::string::npos);
  EXPECT_EQ(Trim(Out(Exec(c_) + "cat /sys/class/net/vkt0/mtu")), std::to_string(1500 - kMtuDecrement));
  // The adapter report keeps the adapter's own MTU.
  std::vector<uint8_t> report(records::kTcpAdapterListSize);
  BuildAdapterList(report.data());
  EXPECT_EQ(records::Get16(&report[records::kTalMTU]), 1500);
  EXPECT_EQ(Out(Exec(c_) + "curl -s -m 10 http://10.77.0.2:8080/index.html"), "served through the filter\n");
}

TEST_F(LwfHost, StaticFiltersDropPassAndCache) {
  using testing::Rule;
  Redirect();
  const std::string C = Exec(c_);
  ASSERT_TRUE(Sh(C + "ping -c 1 -W 2 10.77.0.2"));

  // A drop rule stops ping.
  AddRule(Rule(2).Proto(1, 1));
  EXPECT_FALSE(Sh(C + "ping -c 2 -i 0.2 -W 1 10.77.0.2"));
  EXPECT_GE(Counters(0).second, 2u);
  ASSERT_EQ(Request(0x830020FC, {}), ndis::STATUS_SUCCESS);
  EXPECT_TRUE(Sh(C + "ping -c 1 -W 2 10.77.0.2"));

  // Pass rules for the web server's flow: curl bypasses the queue.
  AddRule(Rule(1, 1).DstPorts(8080, 8080));
  AddRule(Rule(1, 2).SrcPorts(8080, 8080));
  const uint64_t web = reader_->Web();
  EXPECT_EQ(Out(C + "curl -s -m 10 http://10.77.0.2:8080/index.html"), "served through the filter\n");
  EXPECT_EQ(reader_->Web(), web);
  EXPECT_GE(Counters(0).second, 4u);
  EXPECT_GE(Counters(1).first, 4u);

  // A rule that leaves the flow to the mode, with the flow cache on: only
  // the first packet is counted, every queued record carries the index.
  // The last curl's closing packets go first: on a loaded host its final
  // ACK or a resent FIN could leave after the rules changed and count as a
  // flow of its own.
  ASSERT_TRUE(Eventually([&] {
    return Out(C + "ss -Htn state established state syn-sent state fin-wait-1 state fin-wait-2 "
                   "state close-wait state last-ack state closing '( dport = :8080 )'")
        .empty();
  })) << Out(C + "ss -tn '( dport = :8080 )'");
  ASSERT_EQ(Request(0x830020FC, {}), ndis::STATUS_SUCCESS);
  AddRule(Rule(3, 1).DstPorts(8080, 8080));
  SetU32(0x8300214C, 1);
  EXPECT_EQ(Out(C + "curl -s -m 10 http://10.77.0.2:8080/index.html"), "served through the filter\n");
  // The reader counts a record, then its label: read them once they agree
  // (bounded), since the flow's last packets may still be on their way.
  const bool agreed = Eventually([&] { return reader_->WebLabelled() == reader_->Web() - web; });
  const uint64_t queued = reader_->Web() - web;
  EXPECT_GE(queued, 6u);
  EXPECT_TRUE(agreed) << reader_->WebLabelled() << " of " << queued << " labelled";
  EXPECT_EQ(Counters(0), std::make_pair(uint64_t(0), uint64_t(1)));
}

TEST_F(LwfHost, FragmentsFollowTheirFirst) {
  using testing::Rule;
  Redirect();
  const std::string C = Exec(c_);
  ASSERT_TRUE(Sh(C + "ping -c 1 -W 2 10.77.0.2"));
  AddRule(Rule(2, 1).DstPorts(9999, 9999));
  SetU32(0x83002150, 1);
  auto send = [&](int port) {
    return Sh(C + "python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                  "s.sendto(bytes(4000),('10.77.0.2'," + std::to_string(port) + "))\"");
  };
  // UDP frames at the server, by datagram: the destination port its first
  // fragment names (0 when that fragment never came) and its frame count.
  const std::string file = dir_ + "/frag.pcap";
  auto datagrams = [&] {
    std::map<uint16_t, std::pair<int, size_t>> byId;
    for (const auto& f : PcapFrames(file)) {
      if (f.size() < 34 || f[12] != 0x08 || f[23] != 17) continue;
      auto& d = byId[uint16_t(f[18] << 8 | f[19])];
      d.second++;
      if ((f[20] & 0x1F) == 0 && f[21] == 0 && f.size() >= 38) d.first = f[36] << 8 | f[37];
    }
    std::map<int, size_t> byPort;
    for (const auto& [id, d] : byId) byPort[d.first] += d.second;
    return byPort;
  };
  Capture("vks0", file, s_, "src 10.77.0.1");
  // The capture is live once a ping shows in it.
  // (Without immediate mode a capture hands frames on only once its ring's
  // block times out, a second later: pings on a quiet host all ran by then.)
  for (int i = 0; i < 40 && PcapFrames(file).empty(); i++) {
    Sh(C + "ping -c 1 -W 1 10.77.0.2 >/dev/null");
    Sh("sleep 0.05");
  }
  ASSERT_FALSE(PcapFrames(file).empty());
  ASSERT_TRUE(send(9999));
  ASSERT_TRUE(send(9998));
  for (int i = 0; i < 40 && datagrams()[9998] < 3; i++) Sh("sleep 0.05");
  StopCaptures();
  auto got = datagrams();
  EXPECT_EQ(got[9998], 3u);  // a datagram to another port arrives whole
  EXPECT_EQ(got[9999], 0u);
  EXPECT_EQ(got[0], 0u);  // no later fragment of the dropped one
  EXPECT_EQ(Counters(0).second, 1u);  // the first fragment; the others followed it
}

}  // namespace
}  // namespace velkor::lwf::host
