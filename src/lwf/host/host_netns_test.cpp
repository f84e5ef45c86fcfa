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
#include <thread>

#include "lwf/driver.h"
#include "lwf/host/host.h"
#include "lwf/ndis/event.h"
#include "lwf/records/records.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::host {
namespace {

using tools::netns::Out;
using tools::netns::Sh;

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
  std::atomic<uint64_t> reinjected_{0};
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
                Sh(Exec(c_) + "ethtool -K vkw0" + off) && Sh(Exec(s_) + "ethtool -K vks0" + off) &&
                Sh(C + "addr add 10.77.0.1/24 dev vkt0") && Sh(C + "addr add fd77::1/64 dev vkt0 nodad") &&
                Sh(S + "addr add 10.77.0.2/24 dev vks0") && Sh(S + "addr add fd77::2/64 dev vks0 nodad") &&
                Sh(C + "link set lo up") && Sh(C + "link set vkt0 up") && Sh(C + "link set vkw0 up") &&
                Sh(C + "link set vkt1 up") && Sh(C + "link set vkw1 up") && Sh(S + "link set lo up") &&
                Sh(S + "link set vks0 up"));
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

  void Capture(const std::string& dev, const std::string& file) {
    tcpdumps_.push_back(
        Trim(Out(Exec(c_) + "tcpdump -i " + dev + " -U -w " + file + " icmp >/dev/null 2>&1 & echo $!")));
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

  std::string id_, c_, s_, dir_;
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

}  // namespace
}  // namespace velkor::lwf::host
