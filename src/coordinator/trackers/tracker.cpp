/*
 * Follows one connection from start to close: counts its bytes, derives speeds, keeps latency
 * figures and turns the record into a message. The New functions build the tracker, wrap the
 * connection with its counters and then call Start, which arms the speed timer and joins the
 * registry. After that each counted chunk passes through Counted, the timer zeroes the speeds
 * after a quiet second, and route updates or live probes replace the latency figures. Close ends
 * the timer, the route watch, the registry entry and the connection, in that order. The totals and
 * speeds are atomics; the samples, the timer state and changes to the record go under the
 * tracker's mutex.
 */
#include "coordinator/trackers/tracker.h"

#include <cctype>

#include "adapter/router.h"
#include "common/bufio/extended.h"
#include "coordinator/trackers/registry.h"
#include "data/records.h"
#include "process/searcher.h"
#include "vkgeo/reader.h"

namespace velkor::coordinator::trackers {

namespace {

int64_t UnixMillis(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Upper(std::string s) {
  // The inner cast is needed because toupper is undefined for a negative char, which a non-ASCII
  // byte can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string TrackerMetadata::ProfileID() const { return Metadata.Profile ? Metadata.Profile->id() : std::string(); }
std::string TrackerMetadata::TitleID() const { return Metadata.Title ? Metadata.Title->id() : std::string(); }
std::string TrackerMetadata::RuleText() const { return Rule ? Rule->String() : std::string("direct"); }

// Takes no lock itself; ConnectionStats runs it on the copy that Metadata makes under the
// tracker's lock.
std::shared_ptr<data::ConnectionStats> TrackerMetadata::ToProto() const {
  auto m = std::make_shared<data::ConnectionStats>();
  const auto& md = Metadata;
  m->set_id(ID.String());
  m->set_group_id(md.ConnectionID.IsZero() ? std::string() : md.ConnectionID.String());
  m->set_network(md.Network);
  m->set_type(md.InboundType);
  m->set_source_ip(md.Source.Addr.String());
  m->set_destination_ip(md.Destination.Addr.String());
  m->set_source_port(std::to_string(md.Source.Port));
  m->set_destination_port(std::to_string(md.Destination.Port));
  m->set_country_code(md.GeoIPCode ? Upper(md.GeoIPCode->Country) : std::string());
  m->set_host(md.Domain);
  m->set_process(md.ProcessInfo ? md.ProcessInfo->ProcessPath : std::string());
  m->set_upload(Upload());
  m->set_download(Download());
  m->set_upload_speed(static_cast<int32_t>(UploadSpeed()));
  m->set_download_speed(static_cast<int32_t>(DownloadSpeed()));
  m->set_start(UnixMillis(CreatedAt));
  m->set_rule(RuleText());
  m->set_title_id(md.Title ? md.Title->id() : std::string());
  m->set_profile_id(md.Profile ? md.Profile->id() : std::string());
  m->set_node_id(md.Node ? md.Node->id() : std::string());
  // One load serves both the test and the copy, so a route swapped in between cannot turn the
  // pointer null. The message gets its own copy of the route.
  if (auto route = md.RelayRoute.load()) *m->mutable_relay_route() = *route;
  m->set_packet_sent(PacketSent);
  m->set_packet_received(PacketReceived);
  m->set_packet_loss(PacketLoss);
  m->set_avg_latency(AvgLatency);
  m->set_min_latency(MinLatency);
  m->set_max_latency(MaxLatency);
  m->set_jitter(Jitter);
  return m;
}

std::string TrackerMetadata::MarshalJSON() const { return data::WriteJSON(*ToProto()); }

// Does not join the registry or arm the timer: both need the shared owner, which does not exist
// until the constructor has returned.
TrackerCore::TrackerCore(std::shared_ptr<Registry> registry, uint32_t log_id, std::shared_ptr<adapter::Rule> rule,
                         const adapter::InboundContext& metadata, const std::shared_ptr<adapter::Outbound>& outbound)
    : registry_(std::move(registry)), clock_(registry_->clock()) {
  record_.ID = common::uuid::NewV6(clock_);
  record_.Metadata = metadata;
  if (rule && registry_->hooks().find_profile_by_rule_tag) {
    auto [profile, title] = registry_->hooks().find_profile_by_rule_tag(rule->Tag());
    // The rule's profile takes precedence over the one in the metadata. The title is replaced
    // along with it, even by null, so that it does not stay behind from another profile.
    if (profile) {
      record_.Metadata.Profile = std::move(profile);
      record_.Metadata.Title = std::move(title);
    }
  }
  // Wall time is for display; the two stamps below are monotonic, since speeds and quiet time are
  // measured from them.
  record_.CreatedAt = clock_.Wall();
  last_update_ = clock_.Now();
  last_chunk_ = last_update_;
  record_.Rule = std::move(rule);
  record_.LogID = log_id;
  if (outbound) {
    record_.Outbound = outbound->Tag();
    record_.OutboundType = outbound->Type();
  }
}

TrackerCore::~TrackerCore() {
  std::lock_guard lock(mu_);
  if (timer_armed_) clock_.Cancel(timer_);
}

// Needs a tracker already owned by a shared_ptr, and one whose connection is set, because joining
// makes it reachable for others.
void TrackerCore::Start() {
  {
    // The lock ends with this block, so the registry and the hook may ask for Metadata, which
    // takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    ArmLocked(last_update_ + kSpeedReset);
  }
  registry_->JoinTracker(shared_from_this());
  const auto& route = record_.Metadata.RelayRoute;
  if (route && registry_->hooks().start_watching_route) {
    registry_->hooks().start_watching_route(route->tag(), route, record_.ID);
  }
}

common::network::CountFunc TrackerCore::ReadCounter() {
  // Captures a bare this: the counting connection is stored in the tracker itself, and a
  // shared_ptr here would make a cycle that keeps both alive.
  return [this](int64_t n) { Counted(n, false); };
}

common::network::CountFunc TrackerCore::WriteCounter() {
  return [this](int64_t n) { Counted(n, true); };
}

// One counted chunk: the total, the throttle (download only, no lock held),
// then the speed sample and the reset stamp under the per-tracker lock, then
// the route observer's activity notice.
void TrackerCore::Counted(int64_t n, bool download) {
  Counters& c = *record_.counters;
  if (download) {
    c.download.fetch_add(n, std::memory_order_relaxed);
    // Called before the lock is taken, so a hook that waits delays this chunk but does not block
    // the timer or readers of the record.
    if (registry_->hooks().throttle_download) registry_->hooks().throttle_download(record_.Metadata.Profile, n);
    if (const auto& pace = registry_->hooks().pace_tunnel_download) {
      const auto& process = record_.Metadata.ProcessInfo;
      pace(record_.Outbound, process ? std::string_view(process->ProcessPath) : std::string_view(), n);
    }
  } else {
    c.upload.fetch_add(n, std::memory_order_relaxed);
  }
  const auto& notify = registry_->hooks().notify_data_activity;
  Ref<data::RelayRoute> route;
  float latency = 0;
  {
    std::lock_guard lock(mu_);
    // Read after the throttle, so time spent waiting there counts into the sample.
    runtime::MonoTime now = clock_.Now();
    UpdateSpeedLocked(now);
    last_chunk_ = now;
    if (download) c.last_download.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // The timer rests after a quiet second and is armed again by the next chunk. The closing flag
    // keeps a late chunk from arming it after Close has cancelled it.
    if (!timer_armed_ && !closing_) ArmLocked(now + kSpeedReset);
    if (notify && record_.Metadata.RelayRoute) {
      route = record_.Metadata.RelayRoute;
      latency = record_.AvgLatency > 0 ? record_.AvgLatency : 0;
    }
  }
  if (route) {
    // The first path's own latency takes precedence over the recorded one, which serves a route
    // without paths. The notice goes out after the lock is released.
    if (route->routes_size() > 0) latency = route->routes(0).avg_latency();
    notify(route->tag(), c.upload.load(std::memory_order_relaxed), c.download.load(std::memory_order_relaxed),
           latency);
  }
}

void TrackerCore::UpdateSpeed() {
  std::lock_guard lock(mu_);
  UpdateSpeedLocked(clock_.Now());
}

void TrackerCore::UpdateSpeedLocked(runtime::MonoTime now) {
  runtime::Duration elapsed = now - last_update_;
  // Too short an interval leaves the last totals and stamp as they are, so its bytes count in the
  // next sample instead of being lost.
  if (elapsed < kSpeedSampleMin) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  Counters& c = *record_.counters;
  const int64_t up = c.upload.load(std::memory_order_relaxed);
  const int64_t down = c.download.load(std::memory_order_relaxed);
  // Bytes since the last sample over the seconds between: 3000 more bytes in 1.5 s give 2000 per
  // second.
  c.upload_speed.store(static_cast<int64_t>(static_cast<double>(up - last_upload_) / seconds),
                       std::memory_order_relaxed);
  c.download_speed.store(static_cast<int64_t>(static_cast<double>(down - last_download_) / seconds),
                         std::memory_order_relaxed);
  last_upload_ = up;
  last_download_ = down;
  last_update_ = now;
}

// The caller holds the mutex and makes sure no timer is armed, since the old handle is
// overwritten. The callback keeps a weak reference, so a pending timer does not prolong the
// tracker's life.
void TrackerCore::ArmLocked(runtime::MonoTime at) {
  timer_armed_ = true;
  timer_ = clock_.Schedule(at, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->OnTimer();
  });
}

// Fires 1 s after the newest stamp it knows of: either the connection was
// quiet for 1 s (speeds to 0, the timer rests until the next chunk) or it
// re-arms for 1 s after the newest chunk.
void TrackerCore::OnTimer() {
  std::lock_guard lock(mu_);
  timer_armed_ = false;
  // A callback may already be waiting for the lock when Close cancels the timer; without this test
  // it could arm a new one.
  if (closing_) return;
  runtime::MonoTime now = clock_.Now();
  if (now - last_chunk_ >= kSpeedReset) {
    record_.counters->upload_speed.store(0, std::memory_order_relaxed);
    record_.counters->download_speed.store(0, std::memory_order_relaxed);
    return;
  }
  // Chunks do not move an armed timer, which spares a reschedule for each of them. Armed at 0 s
  // with the last chunk at 0.7 s, it fires at 1.0 s, finds 0.3 s of quiet and is set for 1.7 s.
  ArmLocked(last_chunk_ + kSpeedReset);
}

void TrackerCore::UpdateRelayRoute(Ref<data::RelayRoute> route) {
  // A route without paths has no figures to take, so the previous route and its values stay.
  if (!route || route->routes_size() == 0) return;
  std::lock_guard lock(mu_);
  const data::NodeRoute& first = route->routes(0);
  record_.PacketLoss = first.packet_loss();
  record_.AvgLatency = first.avg_latency();
  record_.MinLatency = first.min_latency();
  record_.MaxLatency = first.max_latency();
  record_.Jitter = first.jitter();
  // From here on Counted and Close take the tag they pass to the hooks from this route.
  record_.Metadata.RelayRoute = std::move(route);
}

void TrackerCore::ApplyLiveProbeLatency(const LiveProbe& probe) {
  // Written as a negation so that NaN is turned away along with zero and negative values.
  if (!(probe.Latency > 0)) return;
  std::lock_guard lock(mu_);
  record_.AvgLatency = probe.Latency;
  // Adding a half before the cast rounds to the nearest whole. The minimum follows each probe,
  // while the maximum can only rise: with a maximum of 30, a probe of 20.2 sets the minimum to 20
  // and leaves 30, and one of 40.6 sets both to 41.
  const auto rounded = static_cast<int32_t>(probe.Latency + 0.5f);
  record_.MinLatency = rounded;
  if (record_.MaxLatency == 0 || record_.MaxLatency < static_cast<int32_t>(probe.Latency)) {
    record_.MaxLatency = rounded;
  }
  record_.PacketLoss = probe.Loss;
  record_.Jitter = probe.Jitter;
}

TrackerMetadata TrackerCore::Metadata() {
  std::lock_guard lock(mu_);
  return record_;
}

std::shared_ptr<data::ConnectionStats> TrackerCore::ConnectionStats() { return Metadata().ToProto(); }

// The close runs once: a second call would bring a blocked entry back with a
// new end and life, and leave the statistics and the ended-log memory again.
Error TrackerCore::Close() {
  // A second caller on another thread waits here until the first has finished. Hooks run from
  // inside must not close this tracker again, as call_once would then wait for itself.
  std::call_once(close_once_, [this] {
    Ref<data::RelayRoute> route;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (timer_armed_) clock_.Cancel(timer_);
      timer_armed_ = false;
      // The route is copied out so that the hook, the registry and the connection's close below
      // run without the lock.
      route = record_.Metadata.RelayRoute;
    }
    if (route && registry_->hooks().stop_watching) registry_->hooks().stop_watching(route->tag(), record_.ID);
    registry_->LeaveTracker(*this);
    Error err = CloseConn();
    std::lock_guard lock(close_mu_);
    close_result_ = std::move(err);
  });
  std::lock_guard lock(close_mu_);
  // Later calls get the result of the one close that ran.
  return close_result_;
}

std::shared_ptr<TCPConn> TCPConn::New(std::shared_ptr<common::network::Conn> conn, std::shared_ptr<Registry> registry,
                                      uint32_t log_id, std::shared_ptr<adapter::Rule> rule,
                                      const adapter::InboundContext& metadata,
                                      const std::shared_ptr<adapter::Outbound>& outbound, bool dialed) {
  std::shared_ptr<TCPConn> t(new TCPConn(std::move(registry), log_id, std::move(rule), metadata, outbound));
  // A connection that is already extended is used as it is, which avoids a second wrapper around
  // it.
  auto extended = std::dynamic_pointer_cast<common::network::ExtendedConn>(conn);
  if (!extended) extended = common::bufio::NewExtendedConn(std::move(conn));
  // On a dialed connection the directions swap: what is read from it is coming down, so its reads
  // feed WriteCounter, which counts download.
  if (dialed) {
    t->conn_ = common::bufio::NewCounterConn(std::move(extended), {t->WriteCounter()}, {t->ReadCounter()});
  } else {
    t->conn_ = common::bufio::NewCounterConn(std::move(extended), {t->ReadCounter()}, {t->WriteCounter()});
  }
  // Comes last because it registers the tracker, and a Close from then on must find the connection
  // in place.
  t->Start();
  return t;
}

std::shared_ptr<UDPConn> UDPConn::New(std::shared_ptr<common::network::PacketConn> conn,
                                      std::shared_ptr<Registry> registry, uint32_t log_id,
                                      std::shared_ptr<adapter::Rule> rule, const adapter::InboundContext& metadata,
                                      const std::shared_ptr<adapter::Outbound>& outbound) {
  std::shared_ptr<UDPConn> t(new UDPConn(std::move(registry), log_id, std::move(rule), metadata, outbound));
  // No swap here: packets read count as upload and packets written as download.
  t->conn_ = common::bufio::NewCounterPacketConn(std::move(conn), {t->ReadCounter()}, {t->WriteCounter()});
  t->Start();
  return t;
}

}  // namespace velkor::coordinator::trackers
