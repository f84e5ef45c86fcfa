// Envelopes of the coordinator's link built and read by our codec
// (data::SetPayload, EncodeEnvelope, DecodeEnvelope, DecodePayload: what the
// request API and the link handler use) beside plain protobuf use, which
// serialises the payload, sets it and serialises the envelope, and parses
// twice. Three sizes: a heartbeat, a 64 KiB and a 900 KiB nodes answer. The
// ratio is the lowest of protobuf's time over ours (higher is better).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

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

void OursOnce(const google::protobuf::Message& payload, google::protobuf::Message* read, std::string* frame,
              benchmark::State& state);

// Runs first and is not compared: the first benchmark of a run otherwise
// pays for the allocator's and the caches' warming.
void BM_WarmUp(benchmark::State& state) {
  const auto& payload = Payload(0);
  std::unique_ptr<google::protobuf::Message> read(payload.New());
  std::string frame;
  for (auto _ : state) OursOnce(payload, read.get(), &frame, state);
}
BENCHMARK(BM_WarmUp)->MinTime(0.5);

void OursOnce(const google::protobuf::Message& payload, google::protobuf::Message* read, std::string* frame,
              benchmark::State& state) {
  data::SMCMessage m = Envelope();
  frame->clear();
  if (!data::SetPayload(&m, payload) || !data::EncodeEnvelope(m, frame)) state.SkipWithError("encode");
  data::SMCMessage got;
  if (!data::DecodeEnvelope(*frame, &got) || !data::DecodePayload(got, read)) state.SkipWithError("decode");
  benchmark::DoNotOptimize(read);
}

void BM_Ours(benchmark::State& state) {
  const auto& payload = Payload(static_cast<int>(state.range(0)));
  std::unique_ptr<google::protobuf::Message> read(payload.New());
  std::string frame;
  for (auto _ : state) OursOnce(payload, read.get(), &frame, state);
  state.counters["bytes"] = double(frame.size());
}
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Arg(2);

void BM_Protobuf(benchmark::State& state) {
  const auto& payload = Payload(static_cast<int>(state.range(0)));
  std::unique_ptr<google::protobuf::Message> read(payload.New());
  std::string frame, bytes;
  for (auto _ : state) {
    data::SMCMessage m = Envelope();
    bytes.clear();
    frame.clear();
    if (!payload.SerializeToString(&bytes)) state.SkipWithError("encode");
    m.set_payload(bytes);
    if (!m.SerializeToString(&frame)) state.SkipWithError("encode");
    data::SMCMessage got;
    if (!got.ParseFromString(frame) || !read->ParseFromString(got.payload())) state.SkipWithError("decode");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_Protobuf)->Arg(0)->Arg(1)->Arg(2);

const int summary = [] {
  velkor::bench::SetSummary([] {
    using velkor::bench::NsPerOp;
    using velkor::bench::Report;
    double lowest = 1e9;
    for (const char* size : {"0", "1", "2"}) {
      double ours = NsPerOp(std::string("BM_Ours/") + size), plain = NsPerOp(std::string("BM_Protobuf/") + size);
      const char* name = size[0] == '0' ? "heartbeat" : size[0] == '1' ? "answer_64k" : "answer_900k";
      Report(std::string(name) + "_bytes", velkor::bench::Counter(std::string("BM_Ours/") + size, "bytes"));
      Report(std::string(name) + "_ratio", plain / ours);
      lowest = std::min(lowest, plain / ours);
    }
    Report("ratio", lowest);
  });
  return 0;
}();

}  // namespace bench_coord_envelope
