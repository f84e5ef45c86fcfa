// The read side: copies made under the meter's locks, owned by the caller.
#include <algorithm>

#include "apptraffic/meter_internal.h"

namespace velkor::apptraffic {

namespace {

// Unrolls the ring so that the oldest entry comes first; head is the slot of the oldest. With head
// 2, out[0] is ring[2], out[58] is ring[0] and out[59], the newest, is ring[1]. head must not be
// negative.
std::vector<int64_t> Oldest(const std::array<int64_t, 60>& ring, int head) {
  std::vector<int64_t> out(60);
  for (size_t i = 0; i < 60; i++) out[i] = ring[(i + size_t(head)) % 60];
  return out;
}

// A key with nothing filed counts as 0, which is normal for a program or adapter idle since
// midnight.
int64_t Filed(const std::map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// Takes mu_ first and links_mu_ later, and holds both until it returns. Code that needs both must
// keep this order or it can deadlock. The usage record must have been rolled to a day before,
// since Today() throws for a missing one.
adapter::AppTrafficSnapshot Meter::Snapshot(bool with_history) {
  std::lock_guard lock(mu_);
  adapter::AppTrafficSnapshot s;
  s.Gaming = gaming_.load();
  const UsageDay& today = usage_.Today();
  const UsageDay& month = usage_.Month();
  for (auto& [key, app] : apps_) {
    // The total counts downloads, so a program that has only sent is left out here, though
    // Connections still lists its flows.
    if (app->total == 0) continue;
    adapter::AppTraffic a;
    a.Path = app->path;
    a.Name = app->name;
    a.DownloadSpeed = app->speed;
    a.Download = app->total;
    a.Today = Filed(today.Apps, key);
    a.Month = Filed(month.Apps, key);
    a.Routed = app->routed;
    // The pointer is loaded once, so the ID and the limited flag come from the same rule even if
    // another thread swaps it meanwhile.
    if (RuleState* r = app->rule.load(std::memory_order_acquire)) {
      a.RuleID = r->rule.ID;
      a.Limited = r->Acts();
    }
    if (RuleState* pc = app->pc.load(std::memory_order_acquire); pc && pc->Acts()) a.Limited = true;
    for (auto& [link, speed] : app->bySpeed) a.Internets.push_back({link->name, speed});
    std::sort(a.Internets.begin(), a.Internets.end(),
              [](const adapter::AppInternetSpeed& x, const adapter::AppInternetSpeed& y) { return x.Name < y.Name; });
    if (with_history) a.History = Oldest(app->history, app->head);
    s.Apps.push_back(std::move(a));
  }
  std::sort(s.Apps.begin(), s.Apps.end(), [](const adapter::AppTraffic& x, const adapter::AppTraffic& y) {
    if (x.DownloadSpeed != y.DownloadSpeed) return x.DownloadSpeed > y.DownloadSpeed;
    if (x.Download != y.Download) return x.Download > y.Download;
    return x.Name < y.Name;
  });
  std::lock_guard links(links_mu_);
  // Unlike programs, adapters are listed even with no bytes. The lookups work because these keys
  // are lower-cased just as AddLink files them.
  for (auto& [key, link] : links_) {
    adapter::InternetTraffic t;
    t.Name = link->name;
    t.DownloadSpeed = link->speed;
    t.Today = Filed(today.Links, key);
    t.Month = Filed(month.Links, key);
    if (with_history) t.History = Oldest(link->history, link->head);
    s.Internets.push_back(std::move(t));
  }
  std::sort(s.Internets.begin(), s.Internets.end(),
            [](const adapter::InternetTraffic& x, const adapter::InternetTraffic& y) { return x.Name < y.Name; });
  return s;
}

std::vector<adapter::TrafficConnection> Meter::Connections() {
  std::vector<adapter::TrafficConnection> out;
  {
    std::lock_guard lock(mu_);
    for (Flow* f : flows_) {
      App* app = f->app.load(std::memory_order_relaxed);
      // Flows not yet attributed to a program, and those of the meter's own process, are not
      // shown.
      if (!app || app->self) continue;
      adapter::TrafficConnection c;
      c.Network = f->proto == kUDP ? "udp" : "tcp";
      c.LocalPort = f->port;
      c.Process = app->path;
      c.Name = app->name;
      c.Download = f->downTotal;
      c.Upload = f->upTotal;
      c.DownloadSpeed = f->downSpeed;
      c.UploadSpeed = f->upSpeed;
      c.Routed = f->proxied.load(std::memory_order_relaxed);
      c.Start = f->start;
      if (PeerAddr p = f->Peer(); p.ok) {
        c.Peer = p.AddrPort();
        c.RemoteIP = c.Peer.addr.String();
        c.RemotePort = p.port;
      }
      out.push_back(std::move(c));
    }
  }
  // Runs after the lock is released, on copies. Speed counts both directions, then total bytes;
  // full ties keep the order of flows_, so rows don't swap places between calls.
  std::stable_sort(out.begin(), out.end(), [](const adapter::TrafficConnection& x, const adapter::TrafficConnection& y) {
    int64_t xs = x.DownloadSpeed + x.UploadSpeed, ys = y.DownloadSpeed + y.UploadSpeed;
    if (xs != ys) return xs > ys;
    return x.Upload + x.Download > y.Upload + y.Download;
  });
  return out;
}

// Ranks by the recorded days plus this run's totals. Bytes of this run that are already filed are
// in both, so they weigh twice: 200 bytes downloaded now count as 400.
std::vector<std::string> SeenPrograms(Meter* m) {
  if (!m) return {};
  std::map<std::string, int64_t> sums;
  {
    std::lock_guard lock(m->mu_);
    for (const auto& [day, record] : m->usage_.Days()) {
      for (const auto& [key, bytes] : record.Apps) sums[key] += bytes;
    }
    // Adds programs with a zero total too, so one that has only sent still appears, near the end.
    for (const auto& [key, app] : m->apps_) sums[key] += app->total;
  }
  std::vector<std::pair<std::string, int64_t>> ranked;
  for (auto& [key, sum] : sums) {
    // Keys with a leading colon, such as ":System", stand for processes without a program path.
    if (!key.empty() && key.front() != ':') ranked.emplace_back(key, sum);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    return x.first < y.first;
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [key, sum] : ranked) out.push_back(std::move(key));
  return out;
}

}  // namespace velkor::apptraffic
