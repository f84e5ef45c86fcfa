// Game traffic over an impaired path: 64 messages of 100 bytes a second at
// an RTT of 100 ms, through the pipe (game tuning) and through Linux TCP
// with TCP_NODELAY side by side, at 1 %, 5 % and 10 % loss each way.
// Prints p50/p99 delivery latency of both and the pipe's bandwidth overhead:
// its IP bytes over TCP's (both directions, acks included) and over the
// application payload. The ratio is TCP's p99 over the pipe's at 5 % loss.
// Reference runs with every datagram sent twice, and with FEC of 3 data
// and 2 parity datagrams, follow each rate.
// Usage: bench_pipe [seconds per loss rate, default 20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/extended.h"
#include "common/socket/socket.h"
#include "impair/path.h"
#include "transport/vrn/game.h"
#include "transport/vrn/session.h"

namespace velkor {
namespace {

using common::socket::Address;
using Clock = std::chrono::steady_clock;
using tools::impair::Path;

constexpr size_t kMessage = 100;
constexpr int kRate = 64;

void Report(const std::string& key, double v) { std::printf("%s: %.3f\n", key.c_str(), v); }

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// Sends count stamped messages at kRate per second through write.
template <class Write>
void Pace(int count, Write&& write) {
  auto next = Clock::now();
  for (int i = 0; i < count; i++) {
    std::this_thread::sleep_until(next);
    uint8_t m[kMessage] = {};
    int64_t ts = NowNs();
    std::memcpy(m, &i, sizeof i);
    std::memcpy(m + 8, &ts, sizeof ts);
    if (!write(std::span<const uint8_t>(m, kMessage))) return;
    next += std::chrono::microseconds(1000000 / kRate);
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Latency(const uint8_t* m) {
  int64_t ts;
  std::memcpy(&ts, m + 8, sizeof ts);
  return static_cast<double>(NowNs() - ts) / 1e6;
}

struct Run {
  std::vector<double> ms;
  uint64_t ip_bytes = 0;
  bool ok = true;
};

Run RunPipe(Path& path, int count, uint32_t conv, int dup, int data_shards = 0, int parity_shards = 0) {
  std::shared_ptr<common::socket::UDPConn> ua, ub;
  path.RunInA([&] { ua = *common::socket::ListenUDP(*Address::Parse(Path::kAddrA, 0)); });
  path.RunInB([&] { ub = *common::socket::ListenUDP(*Address::Parse(Path::kAddrB, 0)); });
  auto a = transport::vrn::NewUDPSession(conv, data_shards, parity_shards,
                                         std::make_shared<common::bufio::ExtendedUDPConn>(ua), true, ub->LocalAddr(),
                                         nullptr);
  auto b = transport::vrn::NewUDPSession(conv, data_shards, parity_shards,
                                         std::make_shared<common::bufio::ExtendedUDPConn>(ub), true, ua->LocalAddr(),
                                         nullptr);
  for (auto* s : {a.get(), b.get()}) {
    transport::vrn::Apply(transport::vrn::PipeTuning{}, *s);
    s->SetDeadLink(0);
    s->SetDUP(dup);
  }
  transport::vrn::PrimePipeSession(a.get());
  Run run;
  std::thread reader([&] {
    (void)b->SetReadDeadline(runtime::SystemClock().Now() + runtime::seconds(count / kRate + 30));
    uint8_t buf[2048];
    for (int i = 0; i < count; i++) {
      auto r = b->Read(buf);
      if (!r.Ok() || r.n != kMessage) {
        run.ok = false;
        return;
      }
      run.ms.push_back(Latency(buf));
    }
  });
  Pace(count, [&](std::span<const uint8_t> m) { return a->Write(m).Ok(); });
  reader.join();
  (void)a->Close();
  (void)b->Close();
  return run;
}

Run RunTCP(Path& path, int count) {
  std::shared_ptr<common::socket::TCPListener> ln;
  path.RunInB([&] { ln = *common::socket::ListenTCP(*Address::Parse(Path::kAddrB, 0)); });
  std::shared_ptr<common::socket::StreamConn> server, client;
  std::thread acceptor([&] {
    auto c = ln->Accept();
    if (c.Ok()) server = *c;
  });
  path.RunInA([&] {
    auto c = common::socket::DialTCP(ln->LocalAddress());
    if (c.Ok()) client = *c;
  });
  acceptor.join();
  Run run;
  if (!server || !client) {
    run.ok = false;
    return run;
  }
  (void)client->SetNoDelay(true);
  (void)server->SetNoDelay(true);
  std::thread reader([&] {
    uint8_t buf[kMessage];
    for (int i = 0; i < count; i++) {
      if (!common::io::ReadFull(*server, buf).Ok()) {
        run.ok = false;
        return;
      }
      run.ms.push_back(Latency(buf));
    }
  });
  Pace(count, [&](std::span<const uint8_t> m) { return client->Write(m).Ok(); });
  reader.join();
  (void)client->Close();
  (void)server->Close();
  (void)ln->Close();
  return run;
}

int Main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench pipe needs root (network namespaces)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int count = seconds * kRate;
  auto path = Path::Create("vkpb", 50);  // 50 ms each way: RTT 100 ms
  if (!path.Ok()) {
    std::fprintf(stderr, "%s\n", path.Err().String().c_str());
    return 1;
  }
  Report("rtt_ms", 100);
  Report("messages_per_second", kRate);
  Report("message_bytes", kMessage);
  double ratio = 0;
  for (int loss : {1, 5, 10}) {
    if ((*path)->SetLoss(loss)) return 1;
    const std::string tag = std::to_string(loss) + "pct";
    uint64_t udp0 = (*path)->BridgedIPBytes(17), tcp0 = (*path)->BridgedIPBytes(6);
    Run pipe, tcp, dup, fec;
    std::thread t([&] { tcp = RunTCP(**path, count); });
    pipe = RunPipe(**path, count, 0x7000 + loss, 0);
    t.join();
    uint64_t udp1 = (*path)->BridgedIPBytes(17);
    // For reference, not in the ratio: every datagram sent twice (SetDUP 1),
    // which is what several legs give a tunnelled pipe.
    dup = RunPipe(**path, count, 0x7100 + loss, 1);
    uint64_t udp2 = (*path)->BridgedIPBytes(17);
    fec = RunPipe(**path, count, 0x7200 + loss, 0, 3, 2);
    uint64_t udp3 = (*path)->BridgedIPBytes(17);
    if (!pipe.ok || !tcp.ok || !dup.ok || !fec.ok) {
      std::fprintf(stderr, "run at %d%% loss did not complete (pipe %d, tcp %d)\n", loss, pipe.ok, tcp.ok);
      return 1;
    }
    double pipe_bytes = double(udp1 - udp0);
    double tcp_bytes = double((*path)->BridgedIPBytes(6) - tcp0);
    double payload = double(count) * kMessage;
    double pipe_p99 = Percentile(pipe.ms, 0.99), tcp_p99 = Percentile(tcp.ms, 0.99);
    Report("pipe_p50_ms_" + tag, Percentile(pipe.ms, 0.50));
    Report("pipe_p99_ms_" + tag, pipe_p99);
    Report("tcp_p50_ms_" + tag, Percentile(tcp.ms, 0.50));
    Report("tcp_p99_ms_" + tag, tcp_p99);
    Report("pipe_p99_over_tcp_p99_" + tag, tcp_p99 > 0 ? pipe_p99 / tcp_p99 : 0);
    Report("pipe_overhead_over_tcp_bytes_" + tag, tcp_bytes > 0 ? pipe_bytes / tcp_bytes - 1 : 0);
    Report("pipe_overhead_over_payload_" + tag, pipe_bytes / payload - 1);
    Report("tcp_overhead_over_payload_" + tag, tcp_bytes / payload - 1);
    Report("pipe_dup1_p50_ms_" + tag, Percentile(dup.ms, 0.50));
    Report("pipe_dup1_p99_ms_" + tag, Percentile(dup.ms, 0.99));
    Report("pipe_fec3_2_p50_ms_" + tag, Percentile(fec.ms, 0.50));
    Report("pipe_fec3_2_p99_ms_" + tag, Percentile(fec.ms, 0.99));
    Report("pipe_fec3_2_overhead_over_payload_" + tag, double(udp3 - udp2) / payload - 1);
    if (loss == 5) ratio = pipe_p99 > 0 ? tcp_p99 / pipe_p99 : 0;
  }
  Report("ratio", ratio);
  return 0;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::Main(argc, argv); }
