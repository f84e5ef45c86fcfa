/*
 * Builds live charts of a location's path latency and game traffic and pushes them to watchers.
 * SetLocationMonitor registers a watch and creates or drops the probers to match, and
 * EmitLocationMonitors, called on a beat, starts probe rounds on detached threads and emits a
 * Snapshot per distinct watch. ProbeLocation turns LocationTargets into measurements stored in the
 * prober's own series. Snapshot prefers the series in the shared chart store and reads the
 * prober's series when the store yields none. Watchers and probers are shared between callers, the
 * beat and the probe threads, so the lock order given in the header matters.
 */
#include "coordinator/views/location.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "coordinator/views/diagram.h"
#include "data/names.h"
#include "data/records.h"
#include "runtime/timer.h"

namespace velkor::coordinator::views {

namespace {

runtime::Clock& MonitorClock(const ViewHooks& h) { return h.clock ? *h.clock : runtime::SystemClock(); }

std::string LowerText(std::string_view s) {
  std::string out(s);
  // tolower has undefined behaviour for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result has at least one element, since an empty input gives one empty string; PathLabel
// relies on this when it reads the last hop. sep must not be empty, or start would never advance.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

// Encodes code points up to 0xFFFF in one to three bytes. For example 0x6F1 takes the two-byte
// branch and gives 0xDB 0xB1.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Records probe slots into a prober's series at time start.
void ApplySlots(LocationProber& p, const std::vector<charts::ProbedRouteSlot>& slots, int64_t start) {
  std::lock_guard lock(p.mu);
  for (const auto& s : slots) {
    // The placeholders go into the map key only; the series itself keeps the empty iface or
    // pathKey.
    std::string key = charts::SeriesKey(s.Iface.empty() ? "iface" : s.Iface, charts::NormalizeChartNetwork(s.Network),
                                        s.PathKey.empty() ? "path" : s.PathKey);
    auto it = p.series.find(key);
    if (it == p.series.end()) {
      charts::RouteChartSeries se;
      se.iface = s.Iface;
      se.network = charts::NormalizeChartNetwork(s.Network);
      se.pathKey = s.PathKey;
      it = p.series.emplace(key, std::move(se)).first;
    }
    // An unanswered slot is added as 0 instead of being skipped. Late slots also carry the start
    // of their round, not the time they completed.
    it->second.lat.Add(start, charts::Answered(s) ? s.Latency : 0);
  }
}

// The late handler may run only once the round's caller has put the late
// keys into the busy set.
struct LateGate {
  std::mutex mu;
  std::condition_variable cv;
  bool recorded = false;
  // Filled before recorded is set; the late handler removes exactly these keys from the prober's
  // busy set.
  std::vector<std::string> keys;
};
// Bounds the late handler's wait, so that its thread is not blocked forever if the round's caller
// never sets recorded.
constexpr auto kLateGateWait = std::chrono::seconds(10);

// A series that has no label yet. Stored and probed series are both brought into this form, so
// sorting, cutting and naming happen once for either source.
struct RawSeries {
  std::string iface, network, pathKey;
  adapter::OverviewLatencyStats stats;
  std::vector<int32_t> points;
};

}  // namespace

std::string LocationKey(const data::Node& node) { return data::NodeLocationKey(node); }

std::string LocalizedNumber(int64_t n, std::string_view lang) {
  std::string digits = std::to_string(n);
  if (lang != "fa") return digits;
  std::string out;
  // '0' is 48, and 48 + 1728 = 1776 (U+06F0), so shifting each character maps the digits in order:
  // 12 becomes U+06F1 U+06F2.
  for (char c : digits) AppendUTF8(out, static_cast<uint32_t>(static_cast<unsigned char>(c)) + 1728);
  return out;
}

// A negative download marks a bucket without data for that series; a bucket where no series has
// data is left out of the averages. With downloads {10, -1, 30} and {5, -1, -1} the sums are 15
// and 30, so the peak is 30 and the average 45 / 2 = 22. The first series sets the number of
// buckets.
void SumTrafficStats(adapter::OverviewTrafficChart& chart) {
  if (chart.Series.empty()) return;
  size_t len = chart.Series[0].Download.size();
  int64_t sum_down = 0, sum_up = 0, counted = 0;
  for (size_t j = 0; j < len; j++) {
    int64_t down = 0, up = 0;
    bool any = false;
    for (const auto& s : chart.Series) {
      if (j >= s.Download.size() || s.Download[j] < 0) continue;
      any = true;
      down += s.Download[j];
      if (j < s.Upload.size()) up += s.Upload[j];
    }
    if (!any) continue;
    chart.Stats.PeakDownload = std::max(chart.Stats.PeakDownload, down);
    chart.Stats.PeakUpload = std::max(chart.Stats.PeakUpload, up);
    // The live value comes from the last two buckets: the newest overwrites the one before it, and
    // if the newest has no data the earlier one stands.
    if (j + 2 >= len) {
      chart.Stats.LiveDownload = down;
      chart.Stats.LiveUpload = up;
    }
    sum_down += down;
    sum_up += up;
    counted++;
  }
  if (counted > 0) {
    chart.Stats.AvgDownload = sum_down / counted;
    chart.Stats.AvgUpload = sum_up / counted;
  }
}

LocationMonitors::LocationMonitors(ViewHooks hooks, std::shared_ptr<charts::RouteChartStore> store)
    : hooks_(std::move(hooks)), store_(std::move(store)) {}

int64_t LocationMonitors::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonitorClock(hooks_).Wall().time_since_epoch()).count();
}

// Hands out shared ownership, so the prober stays valid for the caller even if it is dropped from
// the map after the lock is released.
std::shared_ptr<LocationProber> LocationMonitors::ProberFor(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = probers_.find(key);
  return it == probers_.end() ? nullptr : it->second;
}

// An empty key or a negative range index unregisters id and returns nullopt; otherwise the watch
// replaces any earlier one under that id. The new watcher gets its first snapshot as the return
// value and need not wait for a beat.
std::optional<adapter::LocationMonitor> LocationMonitors::SetLocationMonitor(std::string_view id,
                                                                             std::string_view key,
                                                                             std::string_view range,
                                                                             std::string_view lang, bool manual) {
  int idx = charts::RangeIndex(range);
  std::vector<std::shared_ptr<LocationProber>> removed;
  {
    std::lock_guard lock(mu_);
    if (idx >= 0 && !key.empty()) {
      watchers_[std::string(id)] = {std::string(key), std::string(lang), idx, manual};
    } else if (auto it = watchers_.find(id); it != watchers_.end()) {
      watchers_.erase(it);
    }
    // Probers are derived from the watchers on each call: one per location with at least one
    // manual watch. Two manual watches on the same key share a prober, which goes when the last of
    // them does.
    std::set<std::string> wanted;
    for (const auto& [wid, w] : watchers_) {
      if (w.manual) wanted.insert(w.key);
    }
    for (const auto& k : wanted) {
      if (probers_.count(k)) continue;
      auto p = std::make_shared<LocationProber>();
      if (hooks_.new_probe_pool) p->pool = hooks_.new_probe_pool();
      probers_.emplace(k, std::move(p));
    }
    for (auto it = probers_.begin(); it != probers_.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        // Moved out of the map here but closed further down, once mu_ has been released.
        removed.push_back(it->second);
        it = probers_.erase(it);
      }
    }
  }
  for (auto& p : removed) {
    // The pool pointer is set once at creation; a round still running keeps
    // the prober alive and sees a closed pool.
    if (p->pool) p->pool->CloseAll();
  }
  if (idx < 0 || key.empty()) return std::nullopt;
  // Snapshot locks mu_ through ProberFor, so it has to run after the block above has given the
  // lock up.
  return Snapshot(std::string(key), std::string(lang), idx, manual, NowMs());
}

void LocationMonitors::Run(const runtime::Context& ctx) {
  auto ticker = runtime::Ticker::New(MonitorClock(hooks_), std::chrono::milliseconds(500));
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    // done is listed first, so index 0 means the context ended. HandOverBeat only sets a flag,
    // which is seen when the next tick wakes the loop, before that tick emits anything.
    if (runtime::Select({&done, &ticked}) == 0 || handed_over_.load()) break;
    EmitLocationMonitors();
  }
  ticker->Stop();
}

void LocationMonitors::EmitLocationMonitors() {
  // When the event is not due the whole beat is skipped: ticks_ stays put and no probe round
  // starts.
  if (hooks_.emit_due && !hooks_.emit_due("location-monitor")) return;
  int64_t now = NowMs();
  std::vector<LocationWatch> due;
  std::vector<std::pair<std::string, std::shared_ptr<LocationProber>>> rounds;
  {
    std::lock_guard lock(mu_);
    ticks_++;
    std::set<std::tuple<std::string, std::string, int>> seen;
    for (const auto& [id, w] : watchers_) {
      // Range 0 is refreshed on each counted beat, the other ranges on every second one, which at
      // a 500 ms beat is once a second.
      if (w.rng != 0 && ticks_ % 2 != 0) continue;
      // Watchers with the same location, language and range share one emitted event. manual is
      // left out of the key because it does not change the snapshot.
      if (!seen.insert({w.key, w.lang, w.rng}).second) continue;
      due.push_back(w);
    }
    for (const auto& [key, p] : probers_) {
      std::lock_guard plock(p->mu);
      // One round at a time per prober. The 400 ms gap is shorter than the 500 ms beat, so a beat
      // that comes up to 100 ms early still starts a round.
      if (p->inFlight || now - p->lastAt < kProbeRoundGap) continue;
      // Set here under the lock and not in the new thread, so that a following beat cannot start a
      // second round before the thread gets going.
      p->inFlight = true;
      p->lastAt = now;
      rounds.emplace_back(key, p);
    }
  }
  for (auto& [key, p] : rounds) {
    // Counted before the thread exists, so RunningTasks includes a round that has not begun to run
    // yet.
    tasks_++;
    // The thread is detached, so self keeps the monitors alive until the round ends. This needs
    // the object to be owned by a shared_ptr.
    std::thread([self = shared_from_this(), key, p, now] {
      self->ProbeLocation(key, p, now);
      self->tasks_--;
    }).detach();
  }
  for (const auto& w : due) {
    // Works on copies of the watches with mu_ released, because Snapshot takes that mutex itself.
    auto m = Snapshot(w.key, w.lang, w.rng, false, now);
    if (hooks_.emit) hooks_.emit("location-monitor", std::move(m));
  }
}

std::vector<Ref<data::Node>> LocationMonitors::LocationNodes(std::string_view key) const {
  std::vector<Ref<data::Node>> out;
  if (!hooks_.relay_catalog) return out;
  for (auto& n : hooks_.relay_catalog()) {
    if (n && LocationKey(*n) == key) out.push_back(n);
  }
  return out;
}

// Bounds a round to 2 relays x 4 interfaces x 3 paths, at most 24 targets.
std::vector<ProbeTarget> LocationMonitors::LocationTargets(std::string_view key) const {
  std::vector<Ref<data::Node>> nodes = LocationNodes(key);
  auto online = [&](const Ref<data::Node>& n) { return !hooks_.node_status || hooks_.node_status(*n) == "online"; };
  // Online relays move to the front and the catalogue order is kept within each group. Offline
  // ones are not dropped: they fill the two places when too few are online.
  std::stable_partition(nodes.begin(), nodes.end(), online);
  if (nodes.size() > 2) nodes.resize(2);
  std::vector<std::string> ifaces;
  if (hooks_.probed_interfaces) {
    for (auto& i : hooks_.probed_interfaces()) {
      if (i.empty() || (hooks_.internet_down && hooks_.internet_down(i))) continue;
      ifaces.push_back(i);
      if (ifaces.size() == 4) break;
    }
  }
  std::vector<ProbeTarget> out;
  int64_t slot = 0;
  for (const auto& n : nodes) {
    std::vector<Ref<data::NodeRoute>> paths;
    if (auto rr = hooks_.relay_route ? hooks_.relay_route(n->id() + "-ipv4-udp") : nullptr) {
      // The aliasing constructor shares ownership of the whole relay route while pointing at one
      // of its entries, so the entry outlives this function without a copy.
      for (int i = 0; i < rr->routes_size(); i++) paths.emplace_back(rr, &rr->routes(i));
      // Paths without a measured latency sort last, so the cut to three keeps the fastest known
      // ones: 0, 40, 25 becomes 25, 40, 0.
      std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
        bool ma = a->min_latency() > 0, mb = b->min_latency() > 0;
        if (ma != mb) return ma;
        return a->min_latency() < b->min_latency();
      });
      if (paths.size() > 3) paths.resize(3);
    }
    // With no known paths the relay's own address becomes a one-hop direct route, so the relay can
    // still be measured.
    if (paths.empty() && !n->ipv4().empty()) {
      auto one = std::make_shared<data::NodeRoute>();
      one->add_hops()->set_ip(n->ipv4());
      paths.push_back(std::move(one));
    }
    for (const auto& i : ifaces) {
      for (const auto& p : paths) {
        std::string pk = NodeRoutePathKey(p.get());
        if (pk.empty()) continue;
        ProbeTarget t;
        t.pathKey = pk;
        t.route = p;
        t.slot = slot++;
        t.network = "udp";
        t.iface = i;
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

void LocationMonitors::ProbeLocation(const std::string& key, const std::shared_ptr<LocationProber>& prober,
                                     int64_t start) {
  // Clears inFlight on every way out, early returns included; if it stayed set,
  // EmitLocationMonitors would never start another round for this prober.
  struct Land {
    LocationProber& p;
    ~Land() {
      std::lock_guard lock(p.mu);
      p.inFlight = false;
    }
  } land{*prober};
  if (!hooks_.observer_running || !hooks_.observer_running() || !hooks_.probe_round) return;
  std::vector<ProbeTarget> targets;
  {
    // Gathered before the lock is taken, since this calls several hooks.
    std::vector<ProbeTarget> all = LocationTargets(key);
    std::lock_guard lock(prober->mu);
    for (auto& t : all) {
      // Leaves out targets an earlier round is still waiting for, so the same path is not probed
      // twice at once.
      if (!prober->busy.count(ProbeTargetKey(t))) targets.push_back(std::move(t));
    }
  }
  if (targets.empty()) return;
  auto gate = std::make_shared<LateGate>();
  LateHandler late = [prober, gate, start](std::vector<charts::ProbedRouteSlot> slots) {
    {
      std::unique_lock lock(gate->mu);
      // If the handler erased its keys before the caller inserted them, they would stay in busy
      // and those targets would be left out of later rounds.
      gate->cv.wait_for(lock, kLateGateWait, [&] { return gate->recorded; });
    }
    ApplySlots(*prober, slots, start);
    std::lock_guard lock(prober->mu);
    for (const auto& k : gate->keys) prober->busy.erase(k);
  };
  ProbeRoundResult res = hooks_.probe_round(prober->pool.get(), "loc|" + key, targets, kProbeDeadline, 1, 8,
                                            kProbeSoftWait, late);
  ApplySlots(*prober, res.done, start);
  std::vector<std::string> keys;
  {
    std::lock_guard lock(prober->mu);
    for (const auto& t : res.late) {
      keys.push_back(ProbeTargetKey(t));
      prober->busy.insert(keys.back());
    }
  }
  {
    // Published only after the keys are in busy; from here on the late handler may erase them.
    std::lock_guard lock(gate->mu);
    gate->keys = std::move(keys);
    gate->recorded = true;
  }
  gate->cv.notify_all();
}

// Falls back from the localised city to the node's name and then to the bare address, so a hop
// still gets a label when its node is unknown.
std::string LocationMonitors::HopCityName(std::string_view ip, std::string_view lang) const {
  if (hooks_.node_for_ip && hooks_.node) {
    std::string id = hooks_.node_for_ip(ip).first;
    if (auto n = id.empty() ? nullptr : hooks_.node(id)) {
      std::string city = data::LocalizedName(n->city(), lang);
      if (!city.empty()) return city;
      if (!n->name().empty()) return n->name();
    }
  }
  return std::string(ip);
}

std::string LocationMonitors::ServerInstanceName(std::string_view node_id, std::string_view lang) const {
  Ref<data::Node> node = hooks_.node ? hooks_.node(node_id) : nullptr;
  if (!node) return "";
  std::string name = data::LocalizedName(node->city(), lang);
  if (name.empty()) name = node->name();
  std::string key = LocationKey(*node);
  std::vector<std::string> ids;
  if (hooks_.nodes) {
    for (const auto& n : hooks_.nodes()) {
      // Only nodes with bit 32 set in their flags are counted for the numbering.
      if (n && (static_cast<uint32_t>(n->flags()) & 32u) != 0 && LocationKey(*n) == key) ids.push_back(n->id());
    }
  }
  if (ids.size() <= 1) return name;
  // Numbering follows the sorted ids, so a server keeps its number whatever order the store lists
  // the nodes in. With ids "a" and "b", node "b" gets the city name followed by 2.
  std::sort(ids.begin(), ids.end());
  auto pos = std::find(ids.begin(), ids.end(), node->id());
  if (pos == ids.end()) return name;
  return name + " " + LocalizedNumber(static_cast<int64_t>(pos - ids.begin()) + 1, lang);
}

std::string LocationMonitors::PathLabel(std::string_view label, std::string_view network, std::string_view path_key,
                                        std::string_view lang, bool with_server) const {
  bool fa = lang == "fa";
  std::vector<std::string> hops = Split(path_key, "->");
  std::string route;
  if (hops.size() < 2) {
    route = fa ? "مستقیم" : "Direct";
  } else {
    route = fa ? "از طریق " : "Via ";
    // The last hop is the destination and is not named as a waypoint: "A->B->C" reads "Via A → B",
    // and a single hop reads "Direct".
    for (size_t i = 0; i + 1 < hops.size(); i++) {
      if (i > 0) route += fa ? " ← " : " → ";
      route += HopCityName(hops[i], lang);
    }
  }
  std::vector<std::string> parts{std::string(label), route};
  if (with_server && hooks_.node_for_ip) {
    std::string id = hooks_.node_for_ip(hops.back()).first;
    if (!id.empty()) {
      std::string inst = ServerInstanceName(id, lang);
      if (!inst.empty()) parts.push_back(inst);
    }
  }
  if (LowerText(network) == "tcp") parts.push_back("TCP");
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += " · ";
    out += parts[i];
  }
  return out;
}

// Tries the title's name, then the profile's own name, and ends with the id, so the result is
// empty only for an empty id.
std::string LocationMonitors::GameName(std::string_view profile_id, std::string_view lang) const {
  Ref<data::Profile> p = hooks_.profile ? hooks_.profile(profile_id) : nullptr;
  if (p) {
    Ref<data::Title> t = hooks_.title && !p->title_id().empty() ? hooks_.title(p->title_id()) : nullptr;
    if (t) {
      std::string n = data::LocalizedName(t->name(), lang);
      if (!n.empty()) return n;
    }
    std::string n = data::LocalizedName(p->name(), lang);
    if (!n.empty()) return n;
  }
  return std::string(profile_id);
}

adapter::LocationMonitor LocationMonitors::Snapshot(const std::string& key, const std::string& lang, int rng,
                                                    bool manual, int64_t now) {
  (void)manual;
  const charts::ChartRange& range = charts::RangeAt(rng);
  int64_t bucket = range.latency_bucket;
  adapter::LocationMonitor m;
  m.Range = std::string(range.name);
  m.Key = key;
  m.Details = hooks_.city_details ? hooks_.city_details(key, lang) : nullptr;
  m.Latency.Step = bucket;
  // Rounds down to a bucket boundary: with a 1000 ms bucket, 12345 gives 12000. This value stands
  // only for the early return below; the full path sets End again.
  m.Latency.End = bucket * (now / bucket);
  m.Traffic.Step = range.traffic_step;
  if (!m.Details) return m;

  size_t relays = LocationNodes(key).size();
  // Number of buckets needed to cover 5 s, rounded up: a 2000 ms bucket gives 3.
  int hold = static_cast<int>((5000 + bucket - 1) / bucket);
  std::map<std::string, bool> belongs_cache;
  // Takes the node id as the part of the tag before its last "-ipv", so "n1-ipv4-udp" gives "n1",
  // and compares that node's location. Answers are cached for this snapshot because the same tag
  // can turn up in several of the tables below.
  auto belongs = [&](std::string_view tag) {
    std::string t(tag);
    if (auto it = belongs_cache.find(t); it != belongs_cache.end()) return it->second;
    size_t at = t.rfind("-ipv");
    std::string id = at != std::string::npos && at > 0 ? t.substr(0, at) : t;
    Ref<data::Node> n = hooks_.node ? hooks_.node(id) : nullptr;
    bool yes = n && LocationKey(*n) == key;
    belongs_cache[t] = yes;
    return yes;
  };
  std::set<std::string> games;
  if (hooks_.each_tracked_route) {
    hooks_.each_tracked_route([&](std::string_view pid, std::string_view tag) {
      if (!pid.empty() && !tag.empty() && belongs(tag)) games.insert(std::string(pid));
    });
  }
  std::vector<RawSeries> raw;
  int64_t d = now;
  if (store_) {
    // Held until the traffic chart is built, since kept points into the store's tables. The node,
    // profile and title hooks are called under it and must not lock the store themselves.
    std::lock_guard lock(store_->mu);
    std::map<std::string, const charts::RouteChartSeries*> kept;
    for (const auto& [tag, table] : store_->routes) {
      if (!belongs(tag)) continue;
      for (const auto& [skey, se] : table) {
        if (now - se.lat.lastSampleAt > kLocationSeriesLive) continue;
        auto& slot = kept[skey];
        // The same series key can occur under several tags of the location; the one sampled last
        // wins.
        if (slot == nullptr || se.lat.lastSampleAt > slot->lat.lastSampleAt) slot = &se;
      }
    }
    int64_t newest = 0;
    for (const auto& [k, se] : kept) newest = std::max(newest, se->lat.lastSampleAt);
    // The chart ends at the newest sample if that is under 2 s old, otherwise at now. With now at
    // 10000, a newest sample at 9300 gives 9300, while one at 7900 gives 10000.
    d = kept.empty() || now - newest >= 2000 ? now : newest;
    for (const auto& [k, se] : kept) {
      charts::LatencyStats st = se->lat.Stats(rng, d);
      if (st.samples == 0) continue;
      RawSeries r{se->iface, se->network, se->pathKey, st.Record(), charts::LatencyPoints(se->lat.RingAt(rng), d)};
      charts::HoldLatencyPoints(r.points, hold);
      raw.push_back(std::move(r));
    }
    for (const auto& [pid, tags] : store_->tags) {
      for (const auto& [tag, at] : tags) {
        // Profiles that used a tag of this location within the last 15 s count as games here even
        // without a tracked connection.
        if (now - at <= kLocationSeriesLive && belongs(tag)) games.insert(pid);
      }
    }
    std::map<std::string, charts::OverviewTraffic> rings;
    int64_t tend = now;
    for (const auto& pid : games) {
      auto t = store_->traffic.find(pid);
      if (t == store_->traffic.end()) continue;
      rings.insert_or_assign(GameName(pid, lang), t->second.all);
      // tend starts at now, so only a sample stamped after now was read moves the end of the
      // chart.
      if (now - t->second.all.lastSampleAt < 3000) tend = std::max(tend, t->second.all.lastSampleAt);
    }
    if (!rings.empty()) m.Traffic = charts::TrafficChart(&rings, nullptr, rng, tend);
  }
  // Decided before the prober's series are added, so the monitor's own measurements do not make a
  // location look in use.
  m.InUse = !raw.empty() || !games.empty();
  if (auto p = ProberFor(key)) {
    m.Watching = true;
    if (raw.empty()) {
      std::lock_guard lock(p->mu);
      for (const auto& [k, se] : p->series) {
        charts::LatencyStats st = se.lat.Stats(rng, now);
        if (st.samples == 0) continue;
        RawSeries r{se.iface, se.network, se.pathKey, st.Record(), charts::LatencyPoints(se.lat.RingAt(rng), now)};
        charts::HoldLatencyPoints(r.points, hold);
        raw.push_back(std::move(r));
      }
    }
  }
  // Fastest average first, series without an average last, ties broken by interface and path so
  // the order does not flicker. The cut below thus keeps the best eight, and the first one
  // supplies the chart's overall stats.
  std::stable_sort(raw.begin(), raw.end(), [](const RawSeries& a, const RawSeries& b) {
    bool pa = a.stats.Avg > 0, pb = b.stats.Avg > 0;
    if (pa != pb) return pa;
    if (a.stats.Avg != b.stats.Avg) return a.stats.Avg < b.stats.Avg;
    return a.iface + a.pathKey < b.iface + b.pathKey;
  });
  if (raw.size() > kLocationSeries) raw.resize(kLocationSeries);
  std::map<std::string, int> uses;
  int32_t largest = 0;
  for (auto& r : raw) {
    std::string name = PathLabel(r.iface, r.network, r.pathKey, lang, relays > 1);
    int n = ++uses[name];
    // Labels can coincide, for instance when two hops share a city; the second gets " #2", the
    // third " #3".
    if (n > 1) name += " #" + std::to_string(n);
    largest = std::max(largest, r.stats.Max);
    m.Latency.Series.push_back({std::move(name), std::move(r.points), r.stats});
  }
  if (!m.Latency.Series.empty()) m.Latency.Stats = m.Latency.Series[0].Stats;
  m.Latency.End = bucket * (d / bucket);
  // With a 1000 ms bucket, now at 12345 and End at 12000 this gives (12000 + 2000 + 2999 - 12345)
  // / 1000 = 4.
  int64_t pending = (m.Latency.End + 2 * bucket + 2999 - now) / bucket;
  m.Latency.Pending = static_cast<int32_t>(std::max<int64_t>(pending, 0));
  // Leaves 12% of headroom above the highest maximum among the series shown: 100 is passed on as
  // 112.
  m.Latency.YMax = charts::NiceLatencyCeiling(charts::TruncI32(static_cast<float>(largest) * 1.12f));
  for (const auto& pid : games) m.Games.push_back(GameName(pid, lang));
  std::sort(m.Games.begin(), m.Games.end());
  SumTrafficStats(m.Traffic);
  return m;
}

}  // namespace velkor::coordinator::views
