// Connection trackers: every routed stream (TCPConn) and packet flow
// (UDPConn) is wrapped so that its bytes pass counters, its record
// (TrackerMetadata) is kept for the views and statistics, and it sits in the
// coordinator's registry (registry.h) from construction to Close.
//
// The counting functions travel with the counting wrapper of common/bufio;
// the trackers are replaceable layers, so the copy loops peel them and still
// run the counters (and still splice two kernel sockets). A counted chunk
// takes the per-tracker lock once and allocates nothing: the 1 s speed reset
// is one timer per tracker that reads the last chunk's stamp when it fires
// and re-arms itself while traffic flows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/coordinator.h"
#include "adapter/inbound.h"
#include "common/bufio/counter.h"
#include "common/logger/logger.h"
#include "common/network/upstream.h"
#include "common/uuid/uuid.h"
#include "runtime/clock.h"

namespace velkor::coordinator::trackers {

using adapter::Ref;
using common::uuid::UUID;

inline constexpr runtime::Duration kSpeedReset = std::chrono::seconds(1);
inline constexpr runtime::Duration kSpeedSampleMin = std::chrono::milliseconds(100);

// The live counters a record refers to; copies of the record share them.
struct Counters {
  std::atomic<int64_t> upload{0};
  std::atomic<int64_t> download{0};
  std::atomic<int64_t> upload_speed{0};
  std::atomic<int64_t> download_speed{0};
  // The monotonic clock's nanoseconds at the last downloaded chunk; 0 before
  // the first.
  std::atomic<int64_t> last_download{0};
};

// One live probe of the path that carries a connection.
struct LiveProbe {
  float Latency = 0;  // ms; 0 or less: no answer
  float Loss = 0;
  float Jitter = 0;
};

struct TrackerMetadata {
  UUID ID;
  UUID ConnectionID;  // declared, left all-zero
  adapter::InboundContext Metadata;
  runtime::WallTime CreatedAt{};
  runtime::WallTime ClosedAt{};  // declared, left zero
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<adapter::Rule> Rule;
  std::string Outbound;
  std::string OutboundType;
  uint32_t LogID = 0;
  int32_t PacketSent = 0;
  int32_t PacketReceived = 0;
  float PacketLoss = 0;
  float AvgLatency = 0;
  int32_t MinLatency = 0;
  int32_t MaxLatency = 0;
  float Jitter = 0;

  int64_t Upload() const { return counters->upload.load(std::memory_order_relaxed); }
  int64_t Download() const { return counters->download.load(std::memory_order_relaxed); }
  int64_t UploadSpeed() const { return counters->upload_speed.load(std::memory_order_relaxed); }
  int64_t DownloadSpeed() const { return counters->download_speed.load(std::memory_order_relaxed); }
  // When the connection last received; the zero time before it ever did.
  runtime::MonoTime LastDownload() const {
    return runtime::MonoTime(runtime::Duration(counters->last_download.load(std::memory_order_relaxed)));
  }
  std::string ProfileID() const;
  std::string TitleID() const;
  // "direct" without a rule, else the rule's text form.
  std::string RuleText() const;

  std::shared_ptr<data::ConnectionStats> ToProto() const;
  // The JSON form of ToProto: the five optional texts are always present.
  std::string MarshalJSON() const;
};

// What the trackers call in the coordinator. Empty functions are parts that
// do not exist (no route observer, no statistics, no throttle).
struct Hooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  std::function<std::pair<Ref<data::Profile>, Ref<data::Title>>(std::string_view rule_tag)> find_profile_by_rule_tag;
  // The stored profiles (by id, and all of them).
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  std::function<adapter::RefMap<data::Profile>()> profiles;
  // The route observer (StartWatchingRoute checks for it itself).
  std::function<void(const std::string& tag, const Ref<data::RelayRoute>& route, const UUID& id)> start_watching_route;
  std::function<void(const std::string& tag, const UUID& id)> stop_watching;
  std::function<void(const std::string& tag, int64_t upload, int64_t download, float latency)> notify_data_activity;
  // May sleep (at most 2 s) on the download's writing task.
  std::function<void(const Ref<data::Profile>& profile, int64_t n)> throttle_download;
  // Then the program's dedicated-IP tunnel limits (may sleep, at most 2 s).
  std::function<void(std::string_view outbound, std::string_view process_path, int64_t n)> pace_tunnel_download;
  // The statistics collector.
  std::function<void(const TrackerMetadata&)> stats_joined;
  std::function<void(runtime::WallTime now, const TrackerMetadata&)> stats_left;
  std::function<void(const std::function<bool(std::string_view profile_id, std::string_view title_id)>&)>
      user_stopped;
  // The route chart store's amendment of the listed live connections
  // (their fresh link figures).
  std::function<void(const std::vector<data::ConnectionStats*>&)> with_session_ping;
};

class Registry;

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void ApplyLiveProbeLatency(const LiveProbe& probe) = 0;
  // Runs once; later calls return the first call's result.
  virtual Error Close() = 0;
  virtual std::shared_ptr<data::ConnectionStats> ConnectionStats() = 0;
  virtual TrackerMetadata Metadata() = 0;
  virtual void UpdateRelayRoute(Ref<data::RelayRoute> route) = 0;
  virtual void UpdateSpeed() = 0;
  virtual const UUID& ID() const = 0;
};

// The state both kinds share: the record under the per-tracker lock, the
// counting functions, the reset timer and the close.
class TrackerCore : public Tracker, public std::enable_shared_from_this<TrackerCore> {
 public:
  ~TrackerCore() override;
  void ApplyLiveProbeLatency(const LiveProbe& probe) override;
  Error Close() override;
  std::shared_ptr<data::ConnectionStats> ConnectionStats() override;
  TrackerMetadata Metadata() override;
  void UpdateRelayRoute(Ref<data::RelayRoute> route) override;
  void UpdateSpeed() override;
  const UUID& ID() const override { return record_.ID; }

 protected:
  TrackerCore(std::shared_ptr<Registry> registry, uint32_t log_id, std::shared_ptr<adapter::Rule> rule,
              const adapter::InboundContext& metadata, const std::shared_ptr<adapter::Outbound>& outbound);
  // Step 7 and 8 of construction, once the object is shared.
  void Start();
  common::network::CountFunc ReadCounter();
  common::network::CountFunc WriteCounter();
  virtual Error CloseConn() = 0;

 private:
  void Counted(int64_t n, bool download);
  void UpdateSpeedLocked(runtime::MonoTime now);
  void ArmLocked(runtime::MonoTime at);
  void OnTimer();

  const std::shared_ptr<Registry> registry_;
  runtime::Clock& clock_;
  std::mutex mu_;
  TrackerMetadata record_;  // the latency figures and route under mu_
  int64_t last_upload_ = 0;
  int64_t last_download_ = 0;
  runtime::MonoTime last_update_{};
  runtime::MonoTime last_chunk_{};
  bool timer_armed_ = false;
  runtime::TimerId timer_ = 0;
  bool closing_ = false;

  std::once_flag close_once_;
  std::mutex close_mu_;
  Error close_result_;
};

// A tracker over a counting wrapper of Iface: the wrapper is its upstream,
// so the copy loops step past the tracker with the counters in hand, and the
// calls both kinds of connection share go straight to the wrapper.
template <class Iface, class Counter>
class CountedTracker : public TrackerCore,
                       public Iface,
                       public common::network::ReaderWithUpstream,
                       public common::network::WriterWithUpstream,
                       public common::WithUpstream {
 public:
  common::metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(common::network::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(common::network::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(common::network::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Error Close() override { return TrackerCore::Close(); }

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  common::Object* Upstream() const override { return conn_.get(); }
  const std::shared_ptr<Counter>& Counting() const { return conn_; }

 protected:
  using TrackerCore::TrackerCore;
  Error CloseConn() override { return conn_->Close(); }

  std::shared_ptr<Counter> conn_;
};

class TCPConn final : public CountedTracker<common::network::ExtendedConn, common::bufio::CounterConn> {
 public:
  // dialed: conn is this host's own dial toward the server, so its reads
  // are the download (the routed connections' conn faces the client).
  static std::shared_ptr<TCPConn> New(std::shared_ptr<common::network::Conn> conn, std::shared_ptr<Registry> registry,
                                      uint32_t log_id, std::shared_ptr<adapter::Rule> rule,
                                      const adapter::InboundContext& metadata,
                                      const std::shared_ptr<adapter::Outbound>& outbound, bool dialed = false);

  common::io::IoResult Read(common::io::Bytes p) override { return conn_->Read(p); }
  common::io::IoResult Write(common::io::ConstBytes p) override { return conn_->Write(p); }
  Error ReadBuffer(common::network::Buffer& buffer) override { return conn_->ReadBuffer(buffer); }
  Error WriteBuffer(common::network::BufferPtr buffer) override { return conn_->WriteBuffer(std::move(buffer)); }
  common::metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  using CountedTracker::CountedTracker;
};

class UDPConn final : public CountedTracker<common::network::PacketConn, common::bufio::CounterPacketConn> {
 public:
  static std::shared_ptr<UDPConn> New(std::shared_ptr<common::network::PacketConn> conn,
                                      std::shared_ptr<Registry> registry, uint32_t log_id,
                                      std::shared_ptr<adapter::Rule> rule, const adapter::InboundContext& metadata,
                                      const std::shared_ptr<adapter::Outbound>& outbound);

  Result<common::metadata::Socksaddr> ReadPacket(common::network::Buffer& buffer) override {
    return conn_->ReadPacket(buffer);
  }
  Error WritePacket(common::network::BufferPtr buffer, const common::metadata::Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }

 private:
  using CountedTracker::CountedTracker;
};

}  // namespace velkor::coordinator::trackers
