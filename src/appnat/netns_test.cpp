// The NAT table on real traffic: the queued filter over two TAP/veth pairs
// makes the capture stack's calls (Learn and Outbound for frames the host
// sends, Inbound for arriving ones) with the owner searcher's program path,
// and an exe rule moves iperf3 from pair A to pair B. The servers sit behind
// the gateway namespace on public test addresses. Needs root, iperf3,
// tcpdump, ethtool and nft; skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "appnat/table.h"
#include "filterapi/driver/pairs_testing.h"
#include "process/owner_searcher.h"

namespace velkor::appnat {
namespace {

using filterapi::Handle;
using filterapi::IntermediateBuffer;
using filterapi::driver::kVerdictPass;
using filterapi::driver::testing::ReadPcap;
using filterapi::driver::testing::Trim;

NIC NicOf(Handle h) {
  NIC n;
  std::memcpy(n.data(), &h, sizeof h);
  return n;
}
Handle HandleOf(const NIC& n) {
  Handle h;
  std::memcpy(&h, n.data(), sizeof h);
  return h;
}
std::string MacText(const uint8_t* m) {
  char s[18];
  std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

class NatNetns : public filterapi::driver::testing::TwoPairs {
 protected:
  void SetUp() override {
    Up("vkan", 1280);
    if (IsSkipped() || HasFatalFailure()) return;
    if (!tools::netns::Have("nft")) GTEST_SKIP() << "needs nft";
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    // 198.51.100.1 is reached over A, 203.0.113.1 over B (where the host
    // learns B's address and next hop).
    ASSERT_TRUE(Sh(S + "addr add 198.51.100.1/32 dev lo") && Sh(S + "addr add 203.0.113.1/32 dev lo") &&
                Sh(C + "route add 198.51.100.0/24 via 10.77.0.2 dev vkt0") &&
                Sh(C + "route add 203.0.113.0/24 via 10.78.0.2 dev vkt1"));
    ASSERT_TRUE(Sh(Exec(s_) + "nft add table inet vkanrj") &&
                Sh(Exec(s_) + "nft add chain inet vkanrj in '{ type filter hook input priority 0; }'") &&
                Sh(Exec(s_) +
                   "nft add rule inet vkanrj in ip saddr 10.78.0.1 tcp dport 5202 reject with icmp type "
                   "port-unreachable"));
    Background(s_, "iperf3 -s -p 5201");
    ASSERT_TRUE(Listening(s_, 5201));
    iperf_ = Trim(Out("readlink -f \"$(command -v iperf3)\""));
    ASSERT_FALSE(iperf_.empty());
  }

  std::atomic<int64_t> now_{1000'000'000'000};
  std::mutex mu_;
  std::vector<std::string> logs_;     // guarded by mu_
  std::set<std::string> searched_;    // guarded by mu_
  std::string iperf_;
};

TEST_F(NatNetns, ExeRuleMovesIperfToTheSecondAdapter) {
  tools::netns::Visit in;
  ASSERT_TRUE(in.Enter(c_));  // the filter's threads and the owner tables are the host's
  const Handle ha = loader_->Handle("vkt0");
  const std::string mac_a = Mac(c_, "vkt0"), mac_b = Mac(c_, "vkt1");

  Table table({[&](const std::string& line) {
                 std::lock_guard lock(mu_);
                 logs_.push_back(line);
               },
               [&] { return now_.load(); }});
  auto list = api_->GetTcpipBoundAdaptersInfo();
  ASSERT_TRUE(list.Ok());
  std::vector<Adapter> adapters;
  for (uint32_t i = 0; i < list->AdapterCount; i++) {
    Adapter a;
    a.NIC = NicOf(list->AdapterHandle[i]);
    a.Name = list->AdapterHandle[i] == ha ? "vkt0" : "vkt1";
    std::memcpy(a.MAC.data(), list->CurrentAddress[i].data(), 6);
    a.MTU = int(list->MTU[i]);
    a.Ethernet = list->AdapterMediumList[i] == 0;
    adapters.push_back(a);
  }
  table.SetAdapters(adapters);
  table.SetRules({{"move", "exe", iperf_, "vkt1", true}});

  process::OwnerSearcher searcher;
  PathFunc path = [&](std::string_view network, const common::netip::AddrPort& local,
                      const common::netip::AddrPort&) -> std::string {
    auto found = searcher.Lookup(network, local);
    if (found.err) return {};
    std::lock_guard lock(mu_);
    searched_.insert(found.info.ProcessPath);
    return found.info.ProcessPath;
  };
  auto out = [&](Handle h, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    std::span<uint8_t> frame(r.Buffer(), r.Length());
    table.Learn(NicOf(h), frame);
    auto [to, moved] = table.Outbound(NicOf(h), frame, path);
    if (moved) return {kVerdictPass, HandleOf(to)};
    return {kVerdictPass, std::nullopt};
  };
  auto inb = [&](Handle h, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    auto [to, moved] = table.Inbound(NicOf(h), std::span<uint8_t>(r.Buffer(), r.Length()));
    if (moved) return {kVerdictPass, HandleOf(to)};
    return {kVerdictPass, std::nullopt};
  };
  auto stop = StopFilterOnExit();  // before the table and searcher go
  StartFilter(inb, out);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Sh(Exec(c_) + "ping -c 1 -W 1 203.0.113.1"));  // B's address and next hop are learned

  const std::string pa = dir_ + "/a.pcap", pb = dir_ + "/b.pcap";
  Capture(s_, "vks0", pa, "tcp port 5201");
  Capture(s_, "vks1", pb, "tcp port 5201");
  std::string run = Out(Exec(c_) + "timeout 20 iperf3 -c 198.51.100.1 -p 5201 --cport 41234 -t 1 2>&1");
  EXPECT_NE(run.find("iperf Done"), std::string::npos) << run;
  Sh("sleep 0.2");
  for (auto& p : bg_) {
    if (Out("cat /proc/" + p + "/comm").find("tcpdump") != std::string::npos) Stop(p);
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(searched_.count(iperf_)) << "the searcher never named " << iperf_;
  }
  EXPECT_GE(table.Flows(), 2);  // the control and the data connection

  // Behind B: B's MAC and address with the program's own port; A carries none of it.
  EXPECT_TRUE(ReadPcap(pa).empty());
  size_t data = 0;
  std::set<uint16_t> syns;  // by source port: a loaded host may retransmit a SYN
  for (const auto& f : ReadPcap(pb)) {
    const uint8_t* b = f.bytes.data();
    ASSERT_GE(f.bytes.size(), 54u);
    const size_t l4 = 14 + (b[14] & 0x0F) * 4;
    const uint16_t sport = uint16_t(b[l4] << 8 | b[l4 + 1]);
    if (sport == 5201) continue;  // the server's side
    EXPECT_EQ(MacText(b + 6), mac_b);
    EXPECT_EQ(std::vector<uint8_t>(b + 26, b + 30), (std::vector<uint8_t>{10, 78, 0, 1}));
    if (sport == 41234) data++;
    if ((b[l4 + 13] & 0x12) == 0x02) {
      syns.insert(sport);
      // The MSS option (kind 2) says B's MTU of 1280.
      const size_t opts = l4 + 20, end = l4 + (b[l4 + 12] >> 4) * 4;
      ASSERT_LE(end, f.bytes.size());
      for (size_t o = opts; o + 1 < end;) {
        if (b[o] == 1) { o++; continue; }
        if (b[o] == 0 || b[o + 1] < 2) break;
        if (b[o] == 2) {
          EXPECT_EQ(b[o + 2] << 8 | b[o + 3], 1240);
        }
        o += b[o + 1];
      }
    }
  }
  EXPECT_GT(data, 10u);
  EXPECT_EQ(syns.size(), 2u);  // the control and the data connection
  EXPECT_NE(mac_a, mac_b);

  // The gateway behind B rejects port 5202 with ICMP errors; rewritten back,
  // they end iperf3's connect at once rather than leaving it to time out.
  std::string refused = Out(Exec(c_) + "timeout 10 iperf3 -c 198.51.100.1 -p 5202 -t 1 2>&1");
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;

  // B unused for 120 s: one log line for the family, no flow, A carries it.
  const int64_t flows = table.Flows();
  now_ += 121'000'000'000;
  for (int i = 0; i < 2; i++) {
    std::string again = Out(Exec(c_) + "timeout 20 iperf3 -c 198.51.100.1 -p 5201 -t 1 2>&1");
    EXPECT_NE(again.find("iperf Done"), std::string::npos) << again;
  }
  EXPECT_EQ(table.Flows(), flows);
  std::lock_guard lock(mu_);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "app internet: vkt1 has no IPv4 internet seen yet; " + iperf_ + " stays on the default internet");
}

}  // namespace
}  // namespace velkor::appnat
