// Envelopes of the coordinator's link built and read by our in-place codec
// (data::EncodeEnvelope writing the payload straight into the frame,
// DecodeEnvelope leaving the payload as a view into the frame,
// DecodePayload parsing it there) beside plain protobuf use, which
// serialises the payload, sets it and serialises the envelope, and parses
// twice. Three sizes: a heartbeat, a 64 KiB and a 900 KiB nodes answer,
// both paths timed in the same loop. The ratio is the lowest of protobuf's
// median time over ours (higher is better).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bench.h"
#include "data/records.h"

namespace bench_coord_envelope {

// A nodes answer of about `bytes` bytes.
data::NodesDataPayload Nodes(size_t bytes) {
  data::NodesDataPayload p;
  for (int i = 0; p.ByteSizeLong() < bytes; ++i) {
    auto* n = p.add_nodes();
    n->set_id("node-" + std::to_string(i));
    n->set_name("Relay " + std::to_string(i));
    n->set_region("eu-west");
    n->set_country("NL");
    (*n->mutable_city())["en"] = "Amsterdam";
    n->set_latitude(52.37);
    n->set_longitude(4.89);
    n->set_ipv4("203.0.113." + std::to_string(i % 250));
    n->set_updated_at("2026-12-16T10:00:00Z");
    p.add_current_ids(n->id());
  }
  p.mutable_update()->mutable_last_update_at()->set_seconds(1765879200);
  return p;
}

const google::protobuf::Message& Payload(int size) {
  static const data::HeartbeatPayload beat = [] {
    data::HeartbeatPayload b;
    b.set_timestamp(1765879200000);
    b.set_status("online");
    return b;
  }();
  static const data::NodesDataPayload mid = Nodes(64 * 1024), big = Nodes(900 * 1024);
  return size == 0 ? static_cast<const google::protobuf::Message&>(beat) : size == 1 ? mid : big;
}

data::SMCMessage Envelope() {
  data::SMCMessage m;
  m.set_type(data::CMD_NODES_DATA);
  m.set_handle_id("0123456789abcdef");
  m.set_timestamp(1765879200000);
  m.set_success(true);
  return m;
}

// Our path: the payload written straight into the frame, the received
// payload parsed where it lies in the frame.
bool Ours(const google::protobuf::Message& payload, google::protobuf::Message* read, std::string* frame) {
  data::SMCMessage m = Envelope();
  frame->clear();
  if (!data::EncodeEnvelope(m, payload, frame)) return false;
  data::SMCMessage got;
  std::string_view bytes;
  return data::DecodeEnvelope(*frame, &got, &bytes) && data::DecodePayload(bytes, read);
}

// Plain protobuf: serialise the payload, set it, serialise the envelope;
// parse the envelope, then its payload.
bool Plain(const google::protobuf::Message& payload, google::protobuf::Message* read, std::string* frame,
           std::string* bytes) {
  data::SMCMessage m = Envelope();
  bytes->clear();
  frame->clear();
  if (!payload.SerializeToString(bytes)) return false;
  m.set_payload(*bytes);
  if (!m.SerializeToString(frame)) return false;
  data::SMCMessage got;
  return got.ParseFromString(*frame) && read->ParseFromString(got.payload());
}

using velkor::bench::Median;

// Both paths in one loop, alternating which goes first, each round trip
// timed on its own: on a shared machine, load that comes and goes then
// falls on both alike, and the medians leave out the round trips another
// process interrupted. Counters: the median nanoseconds of each path.
void BM_Pair(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& payload = Payload(static_cast<int>(state.range(0)));
  std::unique_ptr<google::protobuf::Message> ours_read(payload.New()), plain_read(payload.New());
  std::string ours_frame, plain_frame, plain_bytes;
  std::vector<double> ours, plain;
  ours.reserve(1 << 16);
  plain.reserve(1 << 16);
  bool ok = true;
  int64_t n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      auto t = Clock::now();
      if ((turn == 0) == (n % 2 == 0)) {
        ok &= Ours(payload, ours_read.get(), &ours_frame);
        ours.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
      } else {
        ok &= Plain(payload, plain_read.get(), &plain_frame, &plain_bytes);
        plain.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
      }
    }
    benchmark::DoNotOptimize(ours_read);
    benchmark::DoNotOptimize(plain_read);
    ++n;
  }
  if (!ok) state.SkipWithError("encode or decode failed");
  if (ours_read->SerializeAsString() != payload.SerializeAsString()) state.SkipWithError("payload read back differs");
  if (ours_frame.size() != plain_frame.size()) state.SkipWithError("frame sizes differ");
  state.counters["bytes"] = double(ours_frame.size());
  state.counters["ours_ns"] = Median(&ours);
  state.counters["protobuf_ns"] = Median(&plain);
}

// Runs first and is not compared: the first benchmark of a run otherwise
// pays for the allocator's and the caches' warming.
BENCHMARK(BM_Pair)->Name("BM_WarmUp")->Arg(0)->MinTime(0.5);
// The large answers get longer: each round trip there takes milliseconds.
BENCHMARK(BM_Pair)->Arg(0)->MinTime(2);
BENCHMARK(BM_Pair)->Arg(1)->MinTime(4);
BENCHMARK(BM_Pair)->Arg(2)->MinTime(8);

const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::Counter;
    using velkor::bench::Report;
    double lowest = 1e9;
    for (const char* size : {"0", "1", "2"}) {
      std::string run = std::string("BM_Pair/") + size + "/min_time:" + (size[0] == '0' ? "2" : size[0] == '1' ? "4" : "8") + ".000";
      double ours = Counter(run, "ours_ns"), plain = Counter(run, "protobuf_ns");
      const char* name = size[0] == '0' ? "heartbeat" : size[0] == '1' ? "answer_64k" : "answer_900k";
      Report(std::string(name) + "_bytes", Counter(run, "bytes"));
      Report(std::string(name) + "_ours_ns", ours);
      Report(std::string(name) + "_protobuf_ns", plain);
      Report(std::string(name) + "_ratio", plain / ours);
      lowest = std::min(lowest, plain / ours);
    }
    Report("ratio", lowest);
  });
  return 0;
}();

}  // namespace bench_coord_envelope
