/*
 * Turns the byte counters of live connections into per-connection rings of traffic rates, and
 * builds one connection's chart from these and the shared chart store. Sampling copies the totals
 * out of the registry first, then takes the store's mutex to drop stale entries, admit new ones
 * and add rates. Asking for a chart also steers sampling: it marks the id as shown, which lets
 * that connection into a full table at the next sample. Details come from the live tracker's
 * profile and need no store.
 */
#include "coordinator/trackers/conncharts.h"

#include <algorithm>
#include <set>

#include "coordinator/charts/series.h"
#include "data/records.h"

namespace velkor::coordinator::trackers {

namespace {

struct ConnTotal {
  UUID id;
  int64_t up = 0;
  int64_t down = 0;
  std::string profileID;
  UUID connID;
};

}  // namespace

// registry is used without a check, so it must not be null.
ConnectionCharts::ConnectionCharts(std::shared_ptr<Registry> registry, std::shared_ptr<charts::RouteChartStore> store)
    : registry_(std::move(registry)), store_(std::move(store)) {}

void ConnectionCharts::SampleConnTraffic(int64_t now) {
  if (!store_) return;
  std::vector<ConnTotal> totals;
  registry_->Range([&](const std::shared_ptr<Tracker>& t) {
    TrackerMetadata r = t->Metadata();
    if (!r.Metadata.Profile || !r.counters) return true;
    totals.push_back(ConnTotal{r.ID, r.Upload(), r.Download(), r.ProfileID(), r.Metadata.ConnectionID});
    return true;
  });
  std::lock_guard lock(store_->mu);
  for (auto it = table_.begin(); it != table_.end();) {
    // An entry goes once it is unseen for more than 60,000 ms; at exactly 60,000 it stays. Doing
    // this before the inserts frees places for new connections in the same sample.
    it = now - it->second.seenAt > kConnTrafficUnseen ? table_.erase(it) : std::next(it);
  }
  for (const auto& s : totals) {
    auto it = table_.find(s.id);
    if (it == table_.end()) {
      if (table_.size() >= kConnTrafficEntries && s.id != store_->shownConn) continue;
      // The first sighting stores only a baseline, since a single total gives no rate.
      ConnTraffic e;
      e.lastUp = s.up;
      e.lastDown = s.down;
      e.lastAt = e.seenAt = now;
      e.profileID = s.profileID;
      e.connID = s.connID;
      table_.emplace(s.id, std::move(e));
      continue;
    }
    ConnTraffic& e = it->second;
    e.seenAt = now;
    e.connID = s.connID;
    int64_t dt = now - e.lastAt;
    int64_t prev_up = e.lastUp, prev_down = e.lastDown;
    // The baseline moves before the dt check, so bytes that come with a second sample in the same
    // ms enter no rate. The check itself keeps the divisions below from a zero dt.
    e.lastUp = s.up;
    e.lastDown = s.down;
    e.lastAt = now;
    if (dt <= 0) continue;
    // Bytes per second from ms: 1,500 more bytes over 2,000 ms give 750. A total below the last
    // one counts as 0.
    int64_t down = std::max<int64_t>(0, s.down - prev_down) * 1000 / dt;
    int64_t up = std::max<int64_t>(0, s.up - prev_up) * 1000 / dt;
    if (!e.ring) {
      // An idle connection costs no ring. Once there is one, quiet seconds are added to it as
      // zeros.
      if (s.up == prev_up && s.down == prev_down) continue;
      e.ring = std::make_unique<charts::OverviewTraffic>();
    }
    e.ring->Add(now, down, up);
  }
}

std::optional<adapter::ConnectionChart> ConnectionCharts::GetConnectionChart(std::string_view id_text,
                                                                             std::string_view range_name) {
  auto id = common::uuid::Parse(id_text);
  int range = charts::RangeIndex(range_name);
  if (!id.Ok() || range < 0 || !store_) return std::nullopt;
  std::string profile_id;
  UUID conn;
  auto live = registry_->Connection(*id);
  if (live) {
    TrackerMetadata r = live->Metadata();
    profile_id = r.ProfileID();
    conn = r.Metadata.ConnectionID;
  }
  adapter::ConnectionChart chart;
  chart.Range = std::string(range_name);
  int64_t now = store_->NowMs();

  std::lock_guard lock(store_->mu);
  store_->shownConn = *id;
  auto entry = table_.find(*id);
  // A tracker that is gone leaves only the table's copy of its ids; with neither, the chart still
  // comes back, without latency or interfaces.
  if (!live && entry != table_.end()) {
    profile_id = entry->second.profileID;
    conn = entry->second.connID;
  }
  if (!profile_id.empty()) {
    const charts::ConnSlots* slot = nullptr;
    if (auto p = store_->slots.find(profile_id); p != store_->slots.end()) {
      if (auto s = p->second.find(conn); s != p->second.end()) {
        slot = &s->second;
      } else {
        // With no slots under the connection id, the set whose tracker has this id is used, and
        // conn takes its key for SlotChartCands. The match is on text, so id_text must be spelled
        // as trackerID is.
        for (const auto& [cid, cs] : p->second) {
          if (cs.trackerID == id_text) {
            conn = cid;
            slot = &cs;
            break;
          }
        }
      }
    }
    if (slot) {
      int64_t end = 0;
      for (const auto& se : slot->slots) end = std::max(end, se.lat.lastSampleAt);
      // An ended connection's chart stops at its newest slot sample; a live one whose newest is
      // over 5,500 ms old runs to now.
      if (end == 0 || (live && now - end > 5'500)) end = now;
      auto [cands, keys] = store_->SlotChartCands(profile_id, "", end, conn);
      if (!keys.empty()) {
        auto lat = std::make_shared<adapter::ProfileLatencyChart>(charts::ProfileLatencyChart(cands, keys, range, end));
        int64_t step = lat->Step;
        // With a step of 1,000 and an end 2,000 ms before now this is 2,999 / 1,000 = 2; an end
        // far enough back gives 0, never less.
        lat->Pending = step > 0 ? static_cast<int32_t>(std::max<int64_t>(0, (end + 2 * step + 2999 - now) / step)) : 0;
        chart.Latency = std::move(lat);
      }
    }
    std::set<std::string> ifaces;
    if (auto tags = store_->tags.find(profile_id); tags != store_->tags.end()) {
      for (const auto& [tag, at] : tags->second) {
        auto series = store_->routes.find(tag);
        if (series == store_->routes.end()) continue;
        for (const auto& [key, se] : series->second) {
          if (!se.iface.empty()) ifaces.insert(se.iface);
        }
      }
    }
    chart.Interfaces.assign(ifaces.begin(), ifaces.end());
  }
  if (entry != table_.end() && entry->second.ring) {
    const ConnTraffic& e = entry->second;
    // A live entry sampled 2,999 ms ago still ends at that sample; at 3,000 the end is now.
    int64_t end = (!live || now - e.lastAt < 3'000) ? e.lastAt : now;
    std::map<std::string, charts::OverviewTraffic> one;
    // The series table wants its rings by value; the figures come from the same set.
    one.emplace("connection", *e.ring);
    chart.Traffic = charts::TrafficChart(&one, e.ring.get(), range, end);
  } else {
    chart.Traffic = charts::TrafficChart(nullptr, nullptr, range, now);
  }
  return chart;
}

std::optional<adapter::ConnectionDetails> ConnectionCharts::GetConnectionDetails(std::string_view id_text) {
  auto id = common::uuid::Parse(id_text);
  if (!id.Ok()) return std::nullopt;
  auto live = registry_->Connection(*id);
  if (!live) return std::nullopt;
  TrackerMetadata r = live->Metadata();
  adapter::ConnectionDetails d;
  d.Mode = "single";
  if (const auto& p = r.Metadata.Profile) {
    // Tested first, so a profile with both flags reads multipath.
    if (p->flags() & data::PROFILE_MULTIPATH) {
      d.Mode = "multipath";
    } else if (p->flags() & data::PROFILE_PREVENT_DISCONNECT) {
      d.Mode = "failover";
    }
  }
  // The legs are the route charts' (the coordinator adds them).
  return d;
}

}  // namespace velkor::coordinator::trackers
