// The statistics schema's encoders (proto/data/stats.proto): latency
// summaries, the compressed sample and event streams of connection traces,
// adapter and relay ids, texts that stay valid UTF-8, and the upload batch
// cut at each list's limit. Protocol Buffers stays in the sources: this
// header names the records only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace data {
class StatsLatency;
class StatsReportPayload;
class StatsGameSession;
class StatsInterruption;
class StatsRouteQuality;
class StatsInternetQuality;
class StatsRating;
class StatsEdgeQuality;
class StatsConnectionTrace;
class StatsSessionInterval;

// Upper bounds of the latency buckets in ms; a 14th bucket takes the rest.
inline constexpr std::array<uint32_t, 13> kLatencyBounds = {20, 40, 60, 80, 100, 130, 160, 200, 250, 300, 400, 600, 1000};
inline constexpr size_t kLatencyBuckets = kLatencyBounds.size() + 1;

// Half up, as every rounded value of the schema.
int64_t RoundHalfUp(double v);

// A latency summary being gathered; Fill writes it as a StatsLatency.
class LatencySummary {
 public:
  void Add(double ms);
  void AddLost();
  // A sample that is itself an average: its own minimum and maximum also
  // widen the summary's.
  void AddAverage(double avg_ms, double min_ms, double max_ms);

  uint32_t Samples() const { return samples_; }
  uint32_t Lost() const { return lost_; }
  float Avg() const;
  float Jitter() const;
  uint32_t Min() const;
  uint32_t Max() const;
  // p in [0, 1], estimated from the buckets.
  uint32_t Percentile(double p) const;
  const std::array<uint32_t, kLatencyBuckets>& Buckets() const { return buckets_; }
  void Fill(::data::StatsLatency* out) const;

 private:
  uint32_t samples_ = 0;
  uint32_t lost_ = 0;
  uint32_t answered_ = 0;
  double sum_ = 0;
  double min_ = 0, max_ = 0;
  double jitter_sum_ = 0;
  uint32_t jitter_pairs_ = 0;
  std::optional<double> last_;
  std::array<uint32_t, kLatencyBuckets> buckets_{};
};

// Raw DEFLATE (no header) at level 9; empty in, empty out.
std::string Deflate(std::string_view raw);

void AppendVarint(std::string* out, uint64_t v);
uint64_t ZigZag(int64_t v);

inline constexpr size_t kTraceSamplesLimit = 262143;
inline constexpr size_t kTraceEventsLimit = 512;

enum class SlotEvent : uint32_t { kPlaced = 1, kChanged = 2, kEmptied = 3, kSilent = 4, kAnswering = 5 };

// The latency samples and slot events of one trace span: steps of 10 ms
// from the trace start, zigzag-encoded, one varint triple per sample and
// one quadruple per event.
class TraceStreams {
 public:
  explicit TraceStreams(int64_t start_ms);

  // latency_ms 0: no answer. Once the raw samples pass kTraceSamplesLimit
  // bytes later samples are dropped.
  void AddSample(int64_t at_ms, uint32_t slot, double latency_ms);
  // Only the newest kTraceEventsLimit events are kept.
  void AddEvent(int64_t at_ms, uint32_t slot, SlotEvent kind, uint32_t path_index);

  const std::string& RawSamples() const { return samples_; }
  std::string RawEvents() const;
  std::string Samples() const { return Deflate(samples_); }
  std::string Events() const { return Deflate(RawEvents()); }
  // Both streams into the trace, with its start rounded down to 10 ms.
  void Fill(::data::StatsConnectionTrace* out) const;

 private:
  struct Event {
    int64_t at;
    uint32_t slot, kind, path;
  };
  int64_t start_;
  int64_t last_sample_;
  std::string samples_;
  std::deque<Event> events_;
};

// First 4 bytes of the SHA-256 of the interface name, 8 lowercase hex digits.
std::string AdapterID(std::string_view interface_name);
// A relay route key without its "-ipv4-udp" (and the like) suffix.
std::string RelayNodeID(std::string_view route_key);
// Every run of bytes that is not valid UTF-8 becomes one "?".
std::string ValidUTF8(std::string_view text);
// A rating's comment: valid UTF-8, trimmed, at most 500 code points.
std::string RatingComment(std::string_view text);

// The gzip form of the statistics schema's file descriptor.
std::string StatsDescriptorGzip();

// Per-batch limits of the report's lists.
struct BatchLimits {
  size_t sessions = 500, interruptions = 1000, routes = 2000, internet = 1000, ratings = 200, edges = 2000,
         traces = 30, intervals = 500;
};

// What every report carries.
struct ReportHeader {
  std::string device_hash, app_version, client_version, os = "windows", arch = "amd64";
};

// Records waiting for upload and the batch in flight. Next gives the batch
// in flight again (same batch_id) until it is accepted or refused three
// times; a new batch takes each list oldest first up to its limit and the
// rest waits.
class ReportQueue {
 public:
  ReportQueue();
  ~ReportQueue();
  explicit ReportQueue(BatchLimits limits);

  void Add(const ::data::StatsGameSession& r);
  void Add(const ::data::StatsInterruption& r);
  void Add(const ::data::StatsRouteQuality& r);
  void Add(const ::data::StatsInternetQuality& r);
  void Add(const ::data::StatsRating& r);
  void Add(const ::data::StatsEdgeQuality& r);
  void Add(const ::data::StatsConnectionTrace& r);
  // Dropped unless it has a session id and 0 < started_at < ended_at.
  void Add(const ::data::StatsSessionInterval& r);

  // The batch to send now (sent_at = now_ms); null when nothing waits.
  std::shared_ptr<const ::data::StatsReportPayload> Next(const ReportHeader& header, int64_t now_ms);
  void Accepted();
  void Refused();
  size_t PendingCount() const;

 private:
  struct Lists;
  BatchLimits limits_;
  std::unique_ptr<Lists> lists_;
  std::shared_ptr<::data::StatsReportPayload> inflight_;
  int refusals_ = 0;
};

}  // namespace data
