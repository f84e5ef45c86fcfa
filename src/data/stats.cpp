#include "data/stats.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "common/uuid/uuid.h"
#include "data/stats.pb.h"
#include "google/protobuf/descriptor.pb.h"

namespace data {

int64_t RoundHalfUp(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

void LatencySummary::Add(double ms) {
  if (ms < 0) ms = 0;
  ++samples_;
  if (answered_ == 0) {
    min_ = max_ = ms;
  } else {
    min_ = std::min(min_, ms);
    max_ = std::max(max_, ms);
  }
  ++answered_;
  sum_ += ms;
  if (last_) {
    jitter_sum_ += std::fabs(ms - *last_);
    ++jitter_pairs_;
  }
  last_ = ms;
  int64_t r = RoundHalfUp(ms);
  size_t b = 0;
  while (b < kLatencyBounds.size() && r > kLatencyBounds[b]) ++b;
  ++buckets_[b];
}

void LatencySummary::AddLost() {
  ++samples_;
  ++lost_;
}

void LatencySummary::AddAverage(double avg_ms, double min_ms, double max_ms) {
  Add(avg_ms);
  min_ = std::min(min_, std::max(0.0, min_ms));
  max_ = std::max(max_, max_ms);
}

float LatencySummary::Avg() const { return answered_ ? static_cast<float>(sum_ / answered_) : 0.f; }
float LatencySummary::Jitter() const {
  return jitter_pairs_ ? static_cast<float>(jitter_sum_ / jitter_pairs_) : 0.f;
}
uint32_t LatencySummary::Min() const { return answered_ ? static_cast<uint32_t>(RoundHalfUp(min_)) : 0; }
uint32_t LatencySummary::Max() const { return answered_ ? static_cast<uint32_t>(RoundHalfUp(max_)) : 0; }

uint32_t LatencySummary::Percentile(double p) const {
  if (answered_ == 0) return 0;
  double target = answered_ * p;
  uint32_t before = 0;
  size_t b = 0;
  for (; b < kLatencyBuckets; ++b) {
    if (buckets_[b] > 0 && before + buckets_[b] >= target) break;
    before += buckets_[b];
  }
  if (b == kLatencyBuckets) b = kLatencyBuckets - 1;
  double lo = b == 0 ? 0.0 : kLatencyBounds[b - 1];
  double hi = b < kLatencyBounds.size() ? kLatencyBounds[b] : max_;
  double frac = buckets_[b] ? (target - before) / buckets_[b] : 1.0;
  frac = std::clamp(frac, 0.0, 1.0);
  double v = lo + (hi - lo) * frac;
  v = std::clamp(v, static_cast<double>(Min()), static_cast<double>(Max()));
  return static_cast<uint32_t>(RoundHalfUp(v));
}

void LatencySummary::Fill(::data::StatsLatency* out) const {
  out->Clear();
  out->set_samples(samples_);
  out->set_lost(lost_);
  if (answered_ > 0) {
    out->set_avg_ms(Avg());
    out->set_min_ms(Min());
    out->set_p50_ms(Percentile(0.5));
    out->set_p95_ms(Percentile(0.95));
    out->set_max_ms(Max());
    out->set_jitter_ms(Jitter());
  }
  for (uint32_t c : buckets_) out->add_buckets(c);
}

std::string Deflate(std::string_view raw) {
  if (raw.empty()) return {};
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

namespace {
int64_t Floor10(int64_t ms) { return ms >= 0 ? ms / 10 * 10 : -((-ms + 9) / 10 * 10); }
}  // namespace

TraceStreams::TraceStreams(int64_t start_ms) : start_(Floor10(start_ms)), last_sample_(start_) {}

void TraceStreams::AddSample(int64_t at_ms, uint32_t slot, double latency_ms) {
  if (samples_.size() > kTraceSamplesLimit) return;
  int64_t at = Floor10(at_ms);
  AppendVarint(&samples_, ZigZag((at - last_sample_) / 10));
  AppendVarint(&samples_, slot);
  AppendVarint(&samples_, latency_ms > 0 ? static_cast<uint64_t>(RoundHalfUp(latency_ms)) : 0);
  last_sample_ = at;
}

void TraceStreams::AddEvent(int64_t at_ms, uint32_t slot, SlotEvent kind, uint32_t path_index) {
  events_.push_back({Floor10(at_ms), slot, static_cast<uint32_t>(kind), path_index});
  while (events_.size() > kTraceEventsLimit) events_.pop_front();
}

std::string TraceStreams::RawEvents() const {
  std::string out;
  int64_t last = start_;
  for (const Event& e : events_) {
    AppendVarint(&out, ZigZag((e.at - last) / 10));
    AppendVarint(&out, e.slot);
    AppendVarint(&out, e.kind);
    AppendVarint(&out, e.path);
    last = e.at;
  }
  return out;
}

void TraceStreams::Fill(::data::StatsConnectionTrace* out) const {
  out->set_started_at(start_);
  out->set_samples(Samples());
  out->set_events(Events());
}

std::string AdapterID(std::string_view interface_name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(interface_name.data(), interface_name.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string RelayNodeID(std::string_view key) {
  for (std::string_view suffix : {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"}) {
    if (key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix) {
      return std::string(key.substr(0, key.size() - suffix.size()));
    }
  }
  return std::string(key);
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when invalid.
size_t ValidSequence(std::string_view s) {
  auto c = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (c(i) & 0xc0) == 0x80; };
  uint8_t b = c(0);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xe0 && c(1) < 0xa0) return 0;  // overlong
    if (b == 0xed && c(1) > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xf0 && c(1) < 0x90) return 0;
    if (b == 0xf4 && c(1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_bad = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = ValidSequence(text.substr(i));
    if (n == 0) {
      if (!in_bad) out.push_back('?');
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string RatingComment(std::string_view text) {
  std::string valid = ValidUTF8(text);
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  size_t b = 0, e = valid.size();
  while (b < e && space(valid[b])) ++b;
  while (e > b && space(valid[e - 1])) --e;
  std::string_view t(valid.data() + b, e - b);
  size_t points = 0, i = 0;
  while (i < t.size() && points < 500) {
    i += ValidSequence(t.substr(i));
    ++points;
  }
  return std::string(t.substr(0, i));
}

std::string StatsDescriptorGzip() {
  std::string raw;
  google::protobuf::FileDescriptorProto proto;
  ::data::StatsReportPayload::descriptor()->file()->CopyTo(&proto);
  proto.SerializeToString(&raw);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

struct ReportQueue::Lists {
  std::deque<::data::StatsGameSession> sessions;
  std::deque<::data::StatsInterruption> interruptions;
  std::deque<::data::StatsRouteQuality> routes;
  std::deque<::data::StatsInternetQuality> internet;
  std::deque<::data::StatsRating> ratings;
  std::deque<::data::StatsEdgeQuality> edges;
  std::deque<::data::StatsConnectionTrace> traces;
  std::deque<::data::StatsSessionInterval> intervals;
};

ReportQueue::ReportQueue() : ReportQueue(BatchLimits{}) {}
ReportQueue::ReportQueue(BatchLimits limits) : limits_(limits), lists_(std::make_unique<Lists>()) {}
ReportQueue::~ReportQueue() = default;

void ReportQueue::Add(const ::data::StatsGameSession& r) { lists_->sessions.push_back(r); }
void ReportQueue::Add(const ::data::StatsInterruption& r) { lists_->interruptions.push_back(r); }
void ReportQueue::Add(const ::data::StatsRouteQuality& r) { lists_->routes.push_back(r); }
void ReportQueue::Add(const ::data::StatsInternetQuality& r) { lists_->internet.push_back(r); }
void ReportQueue::Add(const ::data::StatsRating& r) { lists_->ratings.push_back(r); }
void ReportQueue::Add(const ::data::StatsEdgeQuality& r) { lists_->edges.push_back(r); }
void ReportQueue::Add(const ::data::StatsConnectionTrace& r) { lists_->traces.push_back(r); }
void ReportQueue::Add(const ::data::StatsSessionInterval& r) {
  if (r.session_id().empty() || r.started_at() <= 0 || r.started_at() >= r.ended_at()) return;
  lists_->intervals.push_back(r);
}

size_t ReportQueue::PendingCount() const {
  const Lists& l = *lists_;
  return l.sessions.size() + l.interruptions.size() + l.routes.size() + l.internet.size() + l.ratings.size() +
         l.edges.size() + l.traces.size() + l.intervals.size();
}

namespace {
template <class T, class Field>
void Take(std::deque<T>& from, size_t limit, Field* to) {
  size_t n = std::min(limit, from.size());
  for (size_t i = 0; i < n; ++i) {
    *to->Add() = std::move(from.front());
    from.pop_front();
  }
}
}  // namespace

std::shared_ptr<const ::data::StatsReportPayload> ReportQueue::Next(const ReportHeader& header, int64_t now_ms) {
  if (!inflight_) {
    if (PendingCount() == 0) return nullptr;
    auto b = std::make_shared<::data::StatsReportPayload>();
    b->set_batch_id(velkor::common::uuid::NewV4().String());
    b->set_device_hash(header.device_hash);
    b->set_app_version(header.app_version);
    b->set_client_version(header.client_version.empty() ? header.app_version : header.client_version);
    b->set_os(header.os);
    b->set_arch(header.arch);
    Lists& l = *lists_;
    Take(l.sessions, limits_.sessions, b->mutable_sessions());
    Take(l.interruptions, limits_.interruptions, b->mutable_interruptions());
    Take(l.routes, limits_.routes, b->mutable_routes());
    Take(l.internet, limits_.internet, b->mutable_internet());
    Take(l.ratings, limits_.ratings, b->mutable_ratings());
    Take(l.edges, limits_.edges, b->mutable_edges());
    Take(l.traces, limits_.traces, b->mutable_traces());
    Take(l.intervals, limits_.intervals, b->mutable_intervals());
    inflight_ = std::move(b);
    refusals_ = 0;
  }
  inflight_->set_sent_at(now_ms);
  return std::make_shared<const ::data::StatsReportPayload>(*inflight_);
}

void ReportQueue::Accepted() {
  inflight_.reset();
  refusals_ = 0;
}

void ReportQueue::Refused() {
  if (inflight_ && ++refusals_ >= 3) Accepted();
}

}  // namespace data
