// The route chart store: the in-memory record of how every profile's routes
// behave. Probe batches of the route observer, the tunnel's leg reports, leg
// byte counters and link reports feed it; the profile charts, the route
// diagram, the connection charts and the route observer read it.
//
// One mutex, mu, guards every table and every record reachable from them;
// operations named ...Locked run with it held, the others take it. Lock
// order: mu may be held while the statistics collector's mutex is taken
// (the route-change hook), never the reverse, so the probe recorder is
// called before mu is taken and the link feeds after it is released. The
// leg meters' up and down counters are the only fields written without mu:
// one atomic add on the relay legs' data path.
//
// The store reaches the rest of the coordinator only through StoreHooks, so
// that it runs with fakes; a missing hook does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "adapter/coordinator/optional.h"
#include "adapter/views.h"
#include "common/uuid/uuid.h"
#include "coordinator/charts/rings.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::charts {

using ConnID = common::uuid::UUID;
using CountFunc = std::function<void(int64_t n)>;

// Route tags and series older than this are dropped (PruneRouteChartHistory).
inline constexpr int64_t kChartHistoryAge = 3'600'000;
// Live-leg reports older than this are not live any more.
inline constexpr int64_t kLiveLegAge = 15'000;
// A link report or ping sample counts as fresh for this long.
inline constexpr int64_t kLinkFresh = 5'000;
inline constexpr size_t kMaxSlotEvents = 512;
inline constexpr size_t kMaxSlotPaths = 256;
inline constexpr size_t kMaxConnSlots = 24;

// One path of a probe batch, as the route observer reports it. Latency <= 0
// means no answer.
struct ProbedRouteSlot {
  int64_t Alt = 0;
  int64_t Slot = 0;
  std::string PathKey;
  float Latency = 0;
  float PacketLoss = 0;
  float Jitter = 0;
  int32_t Score = 0;
  std::string Network;
  std::string Iface;
};
inline bool Answered(const ProbedRouteSlot& s) { return s.Latency > 0 && s.PacketLoss < 100; }

// "tcp" for " TCP " and the like, "udp" for everything else.
std::string NormalizeChartNetwork(std::string_view network);
std::string SeriesKey(std::string_view iface, std::string_view network, std::string_view path_key);

// The distinct, trimmed, non-empty profile ids of the tracked connections
// whose relay route tag is route_tag, in the order each visits them;
// each(visit) calls visit(profile id, relay route tag) per tracked connection.
using TrackedRouteVisitor = std::function<void(std::string_view profile_id, std::string_view route_tag)>;
std::vector<std::string> ProfileIDsForRouteTag(std::string_view route_tag,
                                               const std::function<void(const TrackedRouteVisitor&)>& each);

// One probed path of a route tag, or one chart slot of a connection.
struct RouteChartSeries {
  std::string iface;
  std::string network;
  std::string pathKey;  // empty for a closed slot
  OverviewLatency lat;
};

struct LiveRelayLegs {
  std::string routeTag;
  std::vector<adapter::RelayLeg> legs;
  int64_t at = 0;
};

struct TaggedLeg {
  std::string tag;
  ConnID conn;
  adapter::RelayLeg leg;
};
struct RelayTagLeg {
  adapter::RelayLeg leg;
  bool unified = false;
};

struct RouteChartCand {
  std::string key;
  const RouteChartSeries* se = nullptr;
  LatencyStats st;
  int sc = -1;
  std::vector<adapter::SeriesPath> paths;
};

struct LegMeter {
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
  int64_t lastUp = 0;  // under mu
  int64_t lastDown = 0;
};

struct ProfileChartTraffic {
  std::map<std::string, std::shared_ptr<LegMeter>> legMeters;
  std::map<std::string, OverviewTraffic> perIface;
  OverviewTraffic all;
  int64_t sampledAt = 0;
};

// One path the route diagram may draw: a planned path of a relay route or a
// live leg (iface and series set).
struct DiagramCand {
  std::string tag;
  std::string network;  // "udp" or "tcp"
  std::string pathKey;
  std::shared_ptr<const ::data::NodeRoute> route;
  std::vector<adapter::DiagramHop> hops;
  int32_t rest = 0;  // known latency of the hops after the entry
  std::string iface;
  const RouteChartSeries* series = nullptr;  // under mu, valid for one build
};

// The diagram's memory from build to build.
struct DiagramState {
  std::string pinned;
  std::string topID;
  std::map<std::string, std::vector<std::string>> ifaceOrd;
  std::map<std::string, std::vector<DiagramCand>> shown;
  std::set<std::string> spread;
};

// The front end's chart watch of a profile.
struct ProfileChartWatch {
  int rng = 0;
  std::string iface;
  std::vector<std::string> order;
  uint32_t ticks = 0;
  DiagramState diagram;
  adapter::ProfileDiagram lastDiagram;
  int64_t diagramAt = 0;
};

enum SlotEventKind : uint8_t { slotOpen = 1, slotSwap = 2, slotClose = 3, slotDown = 4, slotUp = 5 };

struct SlotEvent {
  int64_t at = 0;
  uint32_t slot = 0;
  SlotEventKind kind = slotOpen;
  std::string network;
  std::string pathKey;
};

// The latency trace of a connection; its samples are written by the
// statistics side through StoreHooks::trace_sample.
struct ConnTrace {
  int64_t start = 0;
  int64_t last = 0;
  std::vector<uint8_t> samples;
  uint32_t seq = 0;
  int64_t closedAt = 0;
  bool done = false;
};

struct ConnSlots {
  std::vector<RouteChartSeries> slots;
  int64_t at = 0;
  std::string trackerID;
  std::vector<SlotEvent> events;
  std::vector<bool> down;
  std::vector<std::vector<adapter::SeriesPath>> paths;
  std::string routeTag;
  ConnTrace trace;

  void Note(int64_t at, uint32_t slot, SlotEventKind kind);
};

struct ActualSample {
  int64_t at = 0;
  float sum = 0;
  float min = 0;
  float max = 0;
  uint32_t ok = 0;
};

struct LinkHistory {
  OverviewLatency score;   // link score + 1
  OverviewLatency actual;  // the ping batches
  int64_t lastAt = 0;
  std::vector<ActualSample> recent;
  // Spans of report times in which the link answered nothing (see
  // LinkAnswersNothing), oldest first; the last is open (to 0) while it
  // still answers nothing. Sending nothing to be answered is not silence.
  struct Span {
    int64_t from = 0;
    int64_t to = 0;
  };
  std::vector<Span> silent;
  // Still answering nothing: the last span is open.
  bool Silent() const { return !silent.empty() && silent.back().to == 0; }
};
inline constexpr size_t kMaxSilentSpans = 64;

struct ActualPing {
  int32_t min = 0;
  int32_t max = 0;
  bool found = false;
  float avg = 0;
  float jitter = 0;
};

struct StoreHooks {
  // Distinct profile ids of the tracked connections on a relay route tag.
  std::function<std::vector<std::string>(std::string_view route_tag)> profile_ids_for_route_tag;
  // The statistics recorder; called without mu (it takes mu itself).
  std::function<void(std::string_view route_tag, const std::vector<std::string>& profile_ids,
                     const std::map<std::string, ProbedRouteSlot>& slots, int64_t at)>
      record_stats_probes;
  // The statistics collector's route-change counter; called under mu.
  std::function<void(std::string_view profile_id, int64_t count)> route_changed;
  // Whether the profile's state sets route_connections.
  std::function<bool(std::string_view profile_id)> unified_routes;
  // One trace sample of a connection's slot; called under mu.
  std::function<void(ConnTrace& trace, int64_t at, uint32_t slot, float value)> trace_sample;
  // The route observer's link feeds and the statistics' actual ping; all
  // called without mu (the leg-probe feed comes back to ingestion).
  std::function<void(std::string_view route_tag, const std::shared_ptr<const adapter::LinkQuality>& q)>
      feed_leg_probes;
  std::function<void(const std::shared_ptr<const adapter::LinkQuality>& q)> feed_leg_carry;
  std::function<void(std::string_view profile_id, uint32_t ok, uint32_t lost, int64_t at, float sum, float min,
                     float max)>
      actual_ping;
};

class RouteChartStore : public adapter::LinkQualityReporter {
 public:
  explicit RouteChartStore(runtime::Clock& clock, StoreHooks hooks = {});
  RouteChartStore(const RouteChartStore&) = delete;
  RouteChartStore& operator=(const RouteChartStore&) = delete;

  int64_t NowMs() const;

  // Feeding.
  void IngestRouteChartProbes(std::string_view route_tag, const std::vector<ProbedRouteSlot>& slots,
                              int64_t at);
  void SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag, const ConnID& conn,
                           std::optional<std::vector<adapter::RelayLeg>> legs);
  std::pair<CountFunc, CountFunc> RelayLegCounters(std::string_view profile_id, std::string_view iface);
  void SampleTraffic(int64_t now);
  void SetRelaySessionQuality(std::string_view profile_id, const ConnID& conn,
                              std::shared_ptr<const adapter::LinkQuality> q) override;

  // Reading.
  std::vector<RelayTagLeg> LiveLegsForRelayTag(std::string_view route_tag);
  // Every non-backup leg of every live-leg record reported at most 15 s before now.
  std::vector<adapter::RelayLeg> AllLiveLegs(int64_t now);
  // Amends the ping figures of the connections list from fresh link reports.
  void WithSessionPing(const std::vector<::data::ConnectionStats*>& list);

  // Housekeeping.
  void ClearProfileRouteChartHistory(std::string_view profile_id);
  // Drops route tags and series whose last probe is more than an hour old,
  // for every profile alike; the chart loop calls it each second.
  void PruneRouteChartHistory(int64_t now);

  // Slots of the connection charts (under mu).
  int UpdateSlotsLocked(const std::string& profile_id, std::string_view route_tag,
                        const std::vector<adapter::RelayLeg>& legs, int64_t now, const ConnID& conn);
  OverviewLatency PathHistoryLocked(std::string_view route_tag, std::string_view iface, std::string_view network,
                                    std::string_view path_key) const;
  void PruneSlotsLocked(const std::string& profile_id);
  void FeedSlotsLocked(const std::map<std::string, ProbedRouteSlot>& probes, int64_t at);
  std::pair<std::vector<RouteChartCand>, std::vector<std::string>> SlotChartCands(const std::string& profile_id,
                                                                                  std::string_view iface_filter,
                                                                                  int64_t end,
                                                                                  const ConnID& conn) const;
  void CloseSlotsLocked(const std::string& profile_id, int64_t now, const ConnID& conn);

  // Link quality (under mu).
  void SetRelaySessionQualityLocked(const std::string& profile_id, std::shared_ptr<const adapter::LinkQuality> q,
                                    const ConnID& conn);
  void RecordLinkLocked(const std::string& profile_id, const adapter::LinkQuality& q, const ConnID& conn);
  ActualPing ActualPingLocked(const std::string& profile_id, int64_t now, const ConnID& conn) const;
  std::shared_ptr<const adapter::LinkQuality> LinkQualityLocked(const std::string& profile_id,
                                                                const std::vector<TaggedLeg>& session_legs,
                                                                int64_t now, const ConnID& conn) const;
  // top_route_tag: the relay route tag of the diagram's top connection,
  // empty when there is none or it is not carried over a relay.
  void LiveEstimateLocked(const std::string& profile_id, std::string_view top_route_tag,
                          const std::vector<TaggedLeg>& session_legs, adapter::DiagramEstimate& estimate,
                          int64_t now) const;
  std::shared_ptr<adapter::ProfileLatencySeries> ActualPingSeriesLocked(const std::string& profile_id,
                                                                        const std::vector<TaggedLeg>& session_legs,
                                                                        int range, int64_t end,
                                                                        const ConnID& conn) const;
  // Since when the connection (else the first session leg's connection)
  // answers nothing, while its latest report is fresh; 0 otherwise.
  int64_t SilentSinceLocked(const std::string& profile_id, const std::vector<TaggedLeg>& session_legs, int64_t now,
                            const ConnID& conn) const;
  // Whether the connection's last span of silence is still open: nothing
  // answered since, however long ago its session last reported, or whether
  // it reports at all.
  bool UnansweredLocked(const std::string& profile_id, const ConnID& conn) const;
  // Its spans of silence, the open one ending at now while the report is
  // fresh and with the last report otherwise.
  std::vector<LinkHistory::Span> SilentSpansLocked(const std::string& profile_id,
                                                   const std::vector<TaggedLeg>& session_legs, int64_t now,
                                                   const ConnID& conn) const;
  std::vector<int32_t> LinkScorePointsLocked(const std::string& profile_id,
                                             const std::vector<TaggedLeg>& session_legs, int range, int64_t end,
                                             const ConnID& conn) const;

  const StoreHooks& Hooks() const { return hooks_; }
  // Sets the hooks the store was made without, keeping those it has; only
  // before the store is in use (the hooks are read without a lock).
  void FillHooks(const StoreHooks& h);

  template <class K, class V>
  using Table = std::map<K, V, std::less<>>;

  mutable std::mutex mu;
  // Owned by the lag fix.
  Table<std::string, int64_t> autoFix;
  Table<std::string, uint64_t> replan;
  Table<std::string, uint64_t> replanIface;
  // route tag -> series key -> series
  Table<std::string, Table<std::string, RouteChartSeries>> routes;
  // profile id -> route tag -> time of the last batch that concerned it
  Table<std::string, Table<std::string, int64_t>> tags;
  Table<std::string, ProfileChartTraffic> traffic;
  Table<std::string, ProfileChartWatch> watches;
  Table<std::string, std::map<ConnID, LiveRelayLegs>> live;
  Table<std::string, std::map<ConnID, std::shared_ptr<const adapter::LinkQuality>>> quality;
  Table<std::string, std::map<ConnID, LinkHistory>> links;
  Table<std::string, std::map<ConnID, ConnSlots>> slots;
  ConnID shownConn;

 private:
  const LinkHistory* HistoryForLocked(const std::string& profile_id, const std::vector<TaggedLeg>& session_legs,
                                      const ConnID& conn) const;

  runtime::Clock& clock_;
  StoreHooks hooks_;
};

// The legs of one relay connection: its non-backup legs, else those of the
// connection with the most (ties to the smaller id).
std::vector<TaggedLeg> SessionLegs(const std::vector<TaggedLeg>& legs, const ConnID& conn);
// Higher score, then lower average, then key.
std::vector<RouteChartCand> RankChartCands(const std::vector<RouteChartCand>& cands);
// One series key per leg, empty where no candidate fits.
std::vector<std::string> LiveLegSeriesKeys(const std::vector<RouteChartCand>& cands,
                                           const std::vector<adapter::RelayLeg>& legs);
int LinkScore(const adapter::LinkQuality& q);
// A report of a session that has no leg left, or whose pings and segments
// were lost with none answered. The pipe's smoothed round trip keeps its last
// value then, and the relay host may still answer echo probes: neither says
// that the session's path carries anything.
bool LinkAnswersNothing(const adapter::LinkQuality& q);

}  // namespace velkor::coordinator::charts
