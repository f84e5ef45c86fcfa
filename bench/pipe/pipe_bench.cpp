// Game traffic over an impaired path: 64 messages of 100 bytes a second at
// an RTT of 100 ms, through the pipe (game tuning) and through Linux TCP
// with TCP_NODELAY side by side, at 1 %, 5 % and 10 % loss each way.
// Prints p50/p99 delivery latency of both and the pipe's bandwidth overhead:
// its IP bytes over TCP's (both directions, acks included) and over the
// application payload. The ratio is TCP's p99 over the pipe's at 5 % loss.
// Reference runs with every datagram sent twice, and with FEC of 3 data
// and 2 parity datagrams, follow each rate.
//
// A p99 of 1,280 messages (20 s) is set by a handful of rare events (a lost
// resend waits for its time-out), so it moves by tens of ms from run to run
// with no change in the code. Each rate therefore also prints the same two
// control blocks driven as the session drives them, over a simulated link of
// the same delay and loss on a millisecond step clock, for 200,000 messages:
// what the protocol itself gives with no scheduling delay. A measured p99
// well above that model's is ours (runtime, scheduler, send path); one near
// it is the protocol's. The fast and time-out resend counts of both tell how
// losses were found, and the measured run's datagram loss (received over
// sent, both ways) whether the path dropped what it was asked to.
// The measured pipe and TCP runs last 60 s by default (3,840 messages, which
// still leaves the 5 % p99 some 60 ms of play between runs: it sits on a
// steep step of the distribution); the reference runs at most 20 s.
// Usage: bench_pipe [seconds of the measured runs per loss rate, default 60]
//        [--loss=1,5,10] [--no-reference]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/extended.h"
#include "common/socket/socket.h"
#include "impair/path.h"
#include "transport/vrn/game.h"
#include "transport/vrn/session.h"
#include "transport/vrn/snmp.h"
#include "transport/vrn/vrn.h"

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
  uint64_t fast = 0, timed_out = 0;  // resends, process-wide counters
  uint64_t out_pkts = 0, in_pkts = 0;  // datagrams sent and received, both ways
  bool ok = true;
};

// Takes the resend counts of what runs between construction and Stop.
class ResendCount {
 public:
  ResendCount() : fast_(Fast()), timed_out_(TimedOut()), out_(Snmp().OutPkts.load()), in_(Snmp().InPkts.load()) {}
  void Stop(Run& run) const {
    run.fast = Fast() - fast_;
    run.timed_out = TimedOut() - timed_out_;
    run.out_pkts = Snmp().OutPkts.load() - out_;
    run.in_pkts = Snmp().InPkts.load() - in_;
  }

 private:
  static transport::vrn::Snmp& Snmp() { return transport::vrn::DefaultSnmp(); }
  static uint64_t Fast() { return Snmp().FastRetransSegs.load(); }
  static uint64_t TimedOut() { return Snmp().LostSegs.load(); }
  uint64_t fast_, timed_out_, out_, in_;
};

// Two control blocks with the game tuning over a simulated path of 50 ms
// each way and loss percent random drops each way, driven as the session
// drives them: a write flushes at once, input acknowledges at once, the tick
// flushes when the last flush said. One step is one millisecond.
Run ModelPipe(int loss, int count, uint32_t seed) {
  using transport::vrn::FlushKind;
  using transport::vrn::Vrn;
  using Datagram = std::pair<uint32_t, std::vector<uint8_t>>;  // due, bytes
  constexpr uint32_t kOneWay = 50;
  std::mt19937 rng(seed);
  uint32_t now = 0;
  std::deque<Datagram> ab, ba;
  auto emit = [&](std::deque<Datagram>& link, const uint8_t* p, size_t n) {
    if (static_cast<int>(rng() % 100) < loss) return;
    link.emplace_back(now + kOneWay, std::vector<uint8_t>(p, p + n));
  };
  Vrn a(1, [&](const uint8_t* p, size_t n) { emit(ab, p, n); });
  Vrn b(1, [&](const uint8_t* p, size_t n) { emit(ba, p, n); });
  const transport::vrn::PipeTuning tuning;
  for (Vrn* v : {&a, &b}) {
    v->NoDelay(tuning.NoDelay ? 1 : 0, tuning.IntervalMs, tuning.FastResend, 1);
    v->WndSize(tuning.Window, tuning.Window);
  }
  auto deliver = [&](std::deque<Datagram>& link, Vrn& to) {
    while (!link.empty() && link.front().first <= now) {
      std::vector<uint8_t> d = std::move(link.front().second);
      link.pop_front();
      to.Input(now, d, transport::vrn::PacketKind::kRegular, tuning.AckNoDelay);
    }
  };
  Run run;
  ResendCount resends;
  std::vector<uint32_t> sent_at;
  sent_at.reserve(static_cast<size_t>(count));
  uint32_t tick_a = 0, tick_b = 0;
  const uint32_t limit = static_cast<uint32_t>(count) * (1000 / kRate) + 600000;
  for (; run.ms.size() < static_cast<size_t>(count) && now < limit; now++) {
    deliver(ab, b);
    deliver(ba, a);
    while (sent_at.size() < static_cast<size_t>(count) && sent_at.size() * 1000 / kRate <= now) {
      uint8_t m[kMessage] = {};
      uint32_t id = static_cast<uint32_t>(sent_at.size());
      std::memcpy(m, &id, sizeof id);
      sent_at.push_back(now);
      a.Send(std::span<const uint8_t>(m, kMessage));
      a.Flush(now, FlushKind::kFull);
    }
    if (now >= tick_a) tick_a = now + a.Flush(now, FlushKind::kFull);
    if (now >= tick_b) tick_b = now + b.Flush(now, FlushKind::kFull);
    uint8_t m[2048];
    while (b.PeekSize() > 0) {
      if (b.Recv(m) < static_cast<int>(sizeof(uint32_t))) {
        run.ok = false;
        return run;
      }
      uint32_t id;
      std::memcpy(&id, m, sizeof id);
      run.ms.push_back(static_cast<double>(now - sent_at[id]));
    }
  }
  resends.Stop(run);
  run.ok = run.ms.size() == static_cast<size_t>(count);
  return run;
}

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
  ResendCount resends;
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
  resends.Stop(run);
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

struct Flags {
  int seconds = 60;
  std::vector<int> loss = {1, 5, 10};
  bool reference = true;
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--no-reference") {
      f.reference = false;
    } else if (a.rfind("--loss=", 0) == 0) {
      f.loss.clear();
      for (size_t at = 7; at <= a.size();) {
        size_t comma = std::min(a.find(',', at), a.size());
        int v = std::atoi(a.substr(at, comma - at).c_str());
        if (v < 1 || v > 50) return false;
        f.loss.push_back(v);
        at = comma + 1;
      }
    } else if (!a.empty() && a[0] != '-') {
      f.seconds = std::max(1, std::atoi(a.c_str()));
    } else {
      return false;
    }
  }
  return !f.loss.empty();
}

int Main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fprintf(stderr, "usage: bench_pipe [seconds per loss rate] [--loss=1,5,10] [--no-reference]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench pipe needs root (network namespaces)\n");
    return 1;
  }
  const int count = flags.seconds * kRate;
  const int reference_count = std::min(flags.seconds, 20) * kRate;
  constexpr int kModelCount = 200000;
  auto path = Path::Create("vkpb", 50);  // 50 ms each way: RTT 100 ms
  if (!path.Ok()) {
    std::fprintf(stderr, "%s\n", path.Err().String().c_str());
    return 1;
  }
  Report("rtt_ms", 100);
  Report("messages_per_second", kRate);
  Report("message_bytes", kMessage);
  Report("messages_per_run", count);
  if (flags.reference) Report("messages_per_reference_run", reference_count);
  Report("model_messages", kModelCount);
  double ratio = 0;
  for (int loss : flags.loss) {
    if ((*path)->SetLoss(loss)) return 1;
    const std::string tag = std::to_string(loss) + "pct";
    uint64_t udp0 = (*path)->BridgedIPBytes(17), tcp0 = (*path)->BridgedIPBytes(6);
    Run pipe, tcp, dup, fec;
    std::thread t([&] { tcp = RunTCP(**path, count); });
    pipe = RunPipe(**path, count, 0x7000 + loss, 0);
    t.join();
    uint64_t udp1 = (*path)->BridgedIPBytes(17);
    uint64_t udp2 = udp1, udp3 = udp1;
    if (flags.reference) {
      // For reference, not in the ratio: every datagram sent twice (SetDUP 1),
      // which is what several legs give a tunnelled pipe.
      dup = RunPipe(**path, reference_count, 0x7100 + loss, 1);
      udp2 = (*path)->BridgedIPBytes(17);
      fec = RunPipe(**path, reference_count, 0x7200 + loss, 0, 3, 2);
      udp3 = (*path)->BridgedIPBytes(17);
    }
    Run model = ModelPipe(loss, kModelCount, static_cast<uint32_t>(loss));
    if (!pipe.ok || !tcp.ok || !dup.ok || !fec.ok || !model.ok) {
      std::fprintf(stderr, "run at %d%% loss did not complete (pipe %d, tcp %d, model %d)\n", loss, pipe.ok, tcp.ok,
                   model.ok);
      return 1;
    }
    double pipe_bytes = double(udp1 - udp0);
    double tcp_bytes = double((*path)->BridgedIPBytes(6) - tcp0);
    double payload = double(count) * kMessage, reference_payload = double(reference_count) * kMessage;
    double pipe_p99 = Percentile(pipe.ms, 0.99), tcp_p99 = Percentile(tcp.ms, 0.99);
    Report("pipe_p50_ms_" + tag, Percentile(pipe.ms, 0.50));
    Report("pipe_p99_ms_" + tag, pipe_p99);
    Report("tcp_p50_ms_" + tag, Percentile(tcp.ms, 0.50));
    Report("tcp_p99_ms_" + tag, tcp_p99);
    Report("pipe_p99_over_tcp_p99_" + tag, tcp_p99 > 0 ? pipe_p99 / tcp_p99 : 0);
    Report("pipe_overhead_over_tcp_bytes_" + tag, tcp_bytes > 0 ? pipe_bytes / tcp_bytes - 1 : 0);
    Report("pipe_overhead_over_payload_" + tag, pipe_bytes / payload - 1);
    Report("tcp_overhead_over_payload_" + tag, tcp_bytes / payload - 1);
    Report("pipe_fast_resends_per_1000_" + tag, 1000.0 * double(pipe.fast) / count);
    Report("pipe_timeout_resends_per_1000_" + tag, 1000.0 * double(pipe.timed_out) / count);
    Report("pipe_datagram_loss_" + tag, pipe.out_pkts > 0 ? 1 - double(pipe.in_pkts) / double(pipe.out_pkts) : 0);
    Report("model_p50_ms_" + tag, Percentile(model.ms, 0.50));
    Report("model_p99_ms_" + tag, Percentile(model.ms, 0.99));
    Report("model_p999_ms_" + tag, Percentile(model.ms, 0.999));
    Report("model_fast_resends_per_1000_" + tag, 1000.0 * double(model.fast) / kModelCount);
    Report("model_timeout_resends_per_1000_" + tag, 1000.0 * double(model.timed_out) / kModelCount);
    if (flags.reference) {
      Report("pipe_dup1_p50_ms_" + tag, Percentile(dup.ms, 0.50));
      Report("pipe_dup1_p99_ms_" + tag, Percentile(dup.ms, 0.99));
      Report("pipe_fec3_2_p50_ms_" + tag, Percentile(fec.ms, 0.50));
      Report("pipe_fec3_2_p99_ms_" + tag, Percentile(fec.ms, 0.99));
      Report("pipe_fec3_2_overhead_over_payload_" + tag, double(udp3 - udp2) / reference_payload - 1);
    }
    if (loss == 5) ratio = pipe_p99 > 0 ? tcp_p99 / pipe_p99 : 0;
    std::fflush(stdout);
  }
  Report("ratio", ratio);
  return 0;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::Main(argc, argv); }
