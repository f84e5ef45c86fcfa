// The traffic meter on real traffic: the queued filter over two TAP/veth
// pairs in mode 3 hands every frame to Outbound and Inbound (dropping what
// Inbound refuses), the owners come from the system's tables, and iperf3 -R
// downloads under an exe cap. Needs root, iperf3, tcpdump and ethtool;
// skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "apptraffic/meter.h"
#include "filterapi/driver/pairs_testing.h"

namespace velkor::apptraffic {
namespace {

using filterapi::Handle;
using filterapi::IntermediateBuffer;
using filterapi::driver::kVerdictDrop;
using filterapi::driver::kVerdictPass;
using filterapi::driver::testing::ReadPcap;
using filterapi::driver::testing::Trim;

constexpr int64_t kCap = 1'000'000;
constexpr int64_t kBurst = 250'000;

// Bytes and seconds of each interval iperf3 -J reports.
std::vector<std::pair<int64_t, double>> Intervals(const std::string& json) {
  std::vector<std::pair<int64_t, double>> out;
  for (size_t at = json.find("\"sum\":"); at != std::string::npos && out.size() < 1000;
       at = json.find("\"sum\":", at + 1)) {
    size_t s = json.find("\"seconds\":", at), b = json.find("\"bytes\":", at);
    if (s == std::string::npos || b == std::string::npos) break;
    out.push_back({std::atoll(json.c_str() + b + 8), std::atof(json.c_str() + s + 10)});
  }
  return out;
}

int64_t Steady() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class MeterNetns : public filterapi::driver::testing::TwoPairs {
 protected:
  void SetUp() override {
    Up("vkam", 1500);
    if (IsSkipped() || HasFatalFailure()) return;
    Background(s_, "iperf3 -s -p 5201");
    ASSERT_TRUE(Listening(s_, 5201));
    iperf_ = Trim(Out("readlink -f \"$(command -v iperf3)\""));
    ASSERT_FALSE(iperf_.empty());
  }
  std::string iperf_;
};

TEST_F(MeterNetns, DownloadCapHoldsIperf3AndCountsWhatTheTapSees) {
  tools::netns::Visit in;
  ASSERT_TRUE(in.Enter(c_));  // the filter's threads and the owner tables are the host's
  Config cfg;
  cfg.Owners = std::make_shared<SystemOwners>();
  cfg.SelfPID = uint32_t(getpid());
  Meter meter(cfg);
  meter.SetRules({{"cap", "exe", iperf_, kCap, false, true, 0}});
  apptraffic::Link* link = meter.Link("vkt0");
  // When the test saw the flow attributed; the bytes to the data port the
  // meter passed until its first drop, when the first data passed and when
  // that drop came.
  std::atomic<int64_t> armed_ns{0}, passed{0}, first_data_ns{0}, first_drop_ns{0};
  // The data port's payload is held back (dropped unseen, so resent) until
  // the test has seen the flow attributed: the attribution comes on a tick,
  // and the bucket is to be watched from the flow's first data.
  auto inb = [&](Handle, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    std::span<const uint8_t> frame(r.Buffer(), r.Length());
    const size_t l4 = frame.size() > 14 ? 14 + size_t(frame[14] & 0x0F) * 4 : 0;
    const bool data_port = frame.size() >= l4 + 20 && frame[12] == 0x08 && frame[13] == 0 && frame[23] == 6 &&
                           (frame[l4 + 2] << 8 | frame[l4 + 3]) == 41235;
    const bool payload =
        data_port && size_t(frame[16] << 8 | frame[17]) > l4 - 14 + size_t(frame[l4 + 12] >> 4) * 4;
    if (payload && armed_ns.load() == 0) return {kVerdictDrop, std::nullopt};
    const bool drop = meter.Inbound(frame, link);
    if (data_port && first_drop_ns.load() == 0) {
      if (drop) {
        first_drop_ns = Steady();
      } else {
        passed += int64_t(frame.size());
        if (payload && first_data_ns.load() == 0) first_data_ns = Steady();
      }
    }
    if (drop) return {kVerdictDrop, std::nullopt};
    return {kVerdictPass, std::nullopt};
  };
  auto out = [&](Handle, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    meter.Outbound(std::span<const uint8_t>(r.Buffer(), r.Length()));
    return {kVerdictPass, std::nullopt};
  };
  auto stop = StopFilterOnExit();  // before the meter goes
  StartFilter(inb, out);
  if (HasFatalFailure()) return;

  const std::string cap = dir_ + "/tap.pcap", json = dir_ + "/iperf.json";
  const std::string dump = Capture(c_, "vkt0", cap, "tcp dst port 41235");
  const std::string client = Trim(Out(Exec(c_) + "timeout 30 iperf3 -c 10.77.0.2 -p 5201 --cport 41235 -R -t 5 -J >" +
                                      json + " 2>&1 & echo $!"));
  const pid_t pid = pid_t(std::atoi(client.c_str()));
  ASSERT_GT(pid, 0);
  // Short ticks until the flow is attributed (and capped), soon after its
  // SYN; then longer ones, so a stall of the capped flow is not 30 idle
  // ticks. The download is read while the program still owns the port.
  int64_t download = -1, read_ns = 0;
  auto read = [&] {
    for (const auto& c : meter.Connections()) {
      if (c.Network != "tcp" || c.LocalPort != 41235 || c.Process != iperf_) continue;
      download = c.Download;
      read_ns = Steady();
      if (armed_ns.load() == 0) armed_ns = Steady();
    }
  };
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; i++) {
    const int ms = armed_ns.load() == 0 ? 5 : 100;
    meter.Tick(ms * 1'000'000);
    read();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  ASSERT_NE(::kill(pid, 0), 0) << "iperf3 did not end";
  meter.Tick(5'000'000);
  read();
  // What passed after the last reading while the program owned the port is
  // not in it: at most the cap's share of that time (a loaded host stretches
  // the ticks).
  const double unread = double(Steady() - read_ns) / 1e9;
  Sh("sleep 0.3");
  Stop(dump);

  std::string report = Out("cat " + json);
  auto intervals = Intervals(report);
  ASSERT_GE(intervals.size(), 4u) << report;
  // At or below the cap after the burst, and above half of it.
  int64_t bytes = 0;
  double seconds = 0;
  for (size_t i = 0; i < intervals.size(); i++) {
    bytes += intervals[i].first;
    seconds += intervals[i].second;
  }
  ASSERT_GT(seconds, 2.0);
  EXPECT_LE(double(bytes), kCap * seconds + kBurst);
  EXPECT_GT(double(bytes), kCap * seconds * 0.5);

  // Attributed before its data, the flow's burst passes at once: more than
  // 200,000 bytes before the first drop, and no more than the burst and the
  // cap's share of the time until then. How soon it comes is the host's
  // speed, not the meter's (seconds on a loaded test machine).
  ASSERT_NE(armed_ns.load(), 0);
  ASSERT_NE(first_drop_ns.load(), 0);
  ASSERT_NE(first_data_ns.load(), 0);
  const double until_drop = double(first_drop_ns - first_data_ns) / 1e9;
  EXPECT_GE(passed.load(), kBurst * 8 / 10);
  EXPECT_LE(double(passed.load()), kBurst + kCap * until_drop + 1514);

  // The meter's download is what the TAP was given on the data port.
  auto frames = ReadPcap(cap);
  ASSERT_FALSE(frames.empty());
  int64_t seen = 0;
  for (const auto& f : frames) seen += f.length;
  ASSERT_GT(download, 0);
  EXPECT_LE(double(download), double(seen) * 1.01);
  EXPECT_GE(double(download), double(seen) * 0.99 - kCap * unread) << unread << " s unread";
}

}  // namespace
}  // namespace velkor::apptraffic
