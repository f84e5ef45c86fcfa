/*
 * Keeps the progress record of an optimisation run and holds the helpers that name interfaces and
 * look up node routes. A run calls start, init, bumpProbe, beginVerify, bumpVerify and finish in
 * that order; each swaps in a new record or edits a fresh copy under the write lock, then the
 * percentage is derived again from the counters. Pointers handed out by stored() therefore never
 * change under a reader. The route helpers share one key scheme, the bare node id or the id with a
 * version suffix, which the merged view is built and searched by.
 */
#include "coordinator/optimize/progress.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/netip/addr.h"
#include "coordinator/optimize/optimize.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// Rounded share of `scale`, at least 1 once anything is done.
int32_t share(int32_t done, int32_t total, int32_t scale) {
  // total must be above 0, which the callers check. Adding half of it rounds to nearest: 1 of 20
  // on a scale of 50 is (50 + 10) / 20 = 3. The product is 64-bit so large counts do not overflow.
  int64_t v = (int64_t(done) * scale + total / 2) / total;
  // 1 of 1000 would round to 0 and look as if nothing had started.
  if (done > 0 && v <= 0) v = 1;
  return int32_t(std::min<int64_t>(v, scale));
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Without this return, substr would throw for a string of nothing but white space.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

int32_t computeOptimizeProgress(const data::Optimize* rec) {
  if (!rec) return 0;
  // Completion overrides the counters, so a finished run shows 100 even if some items were never
  // counted.
  if (rec->is_complete()) return 100;
  const std::string& phase = rec->phase();
  int32_t probe = 0, verify = 0;
  // With a plan the counters decide. Without one the phase does: a run already verifying has its
  // probe half behind it.
  if (rec->probe_total() > 0)
    probe = share(rec->probe_completed(), rec->probe_total(), 50);
  else if (phase == "verify" || phase == "done")
    probe = 50;
  if (rec->verify_total() > 0)
    verify = share(rec->verify_completed(), rec->verify_total(), 50);
  else if (phase == "done")
    verify = 50;
  int32_t sum = probe + verify;
  // Both halves full make 100, which is held at 99 until the record is marked complete.
  return std::clamp(sum, 0, 99);
}

int32_t optimizeInterfacePercent(int32_t completed, int32_t total) {
  if (total <= 0) return 0;
  return share(completed, total, 100);
}

std::shared_ptr<data::Optimize> cloneOptimize(const data::Optimize* rec) {
  if (!rec) return nullptr;
  return std::make_shared<data::Optimize>(*rec);
}

// Readers of stored() keep the record they got: edits go to a fresh copy.
void OptimizeProgress::detach() { rec_ = std::make_shared<data::Optimize>(*rec_); }

// The caller holds the write lock and has a record no reader shares, since this edits in place.
// With total_tests fixed at 100, completed_tests equals the percentage.
void OptimizeProgress::recompute() {
  int32_t p = computeOptimizeProgress(rec_.get());
  rec_->set_progress(p);
  rec_->set_total_tests(100);
  rec_->set_completed_tests(p);
}

// Replaces the old record as a whole, so no detach is needed. The copy is made before the lock is
// released.
OptimizeProgress::Record OptimizeProgress::start() {
  std::unique_lock lock(mu_);
  pending_ = false;
  auto rec = std::make_shared<data::Optimize>();
  rec->set_total_tests(100);
  rec->set_phase("probe");
  rec_ = rec;
  return cloneOptimize(rec_.get());
}

// The new record is built outside the lock and published under it. Each interface gets the full
// probe_total, not a share, because all entries later mirror the same counter. The pending mark is
// left as it is.
void OptimizeProgress::init(int32_t probe_total, const std::vector<std::string>& names) {
  auto rec = std::make_shared<data::Optimize>();
  rec->set_phase("probe");
  rec->set_probe_total(probe_total);
  for (const auto& name : names) {
    auto* e = rec->add_interfaces();
    e->set_name(name);
    e->set_phase("probe");
    e->set_total(probe_total);
  }
  std::unique_lock lock(mu_);
  rec_ = rec;
  recompute();
}

void OptimizeProgress::bumpProbe(int32_t n) {
  if (n <= 0) return;
  std::unique_lock lock(mu_);
  if (!rec_) return;
  detach();
  // Added in 64 bits and capped at the plan, so late or extra reports cannot push the count past
  // the total.
  int64_t done = int64_t(rec_->probe_completed()) + n;
  rec_->set_probe_completed(int32_t(std::min<int64_t>(done, rec_->probe_total())));
  rec_->set_phase("probe");
  // Probes are not counted per interface: every entry shows the overall numbers.
  for (auto& e : *rec_->mutable_interfaces()) {
    e.set_phase("probe");
    e.set_completed(rec_->probe_completed());
    e.set_total(rec_->probe_total());
    e.set_progress(optimizeInterfacePercent(e.completed(), e.total()));
  }
  recompute();
}

void OptimizeProgress::beginVerify(int32_t n) {
  std::unique_lock lock(mu_);
  if (!rec_) return;
  detach();
  if (n < 0) n = 0;
  rec_->set_phase("verify");
  rec_->set_verify_total(n);
  // Counting restarts for the new phase; the probe counters stay, so the overall percentage keeps
  // its first half.
  rec_->set_verify_completed(0);
  for (auto& e : *rec_->mutable_interfaces()) {
    e.set_phase("verify");
    e.set_completed(0);
    e.set_total(n);
    e.set_progress(0);
  }
  recompute();
}

void OptimizeProgress::bumpVerify(int32_t n) {
  if (n <= 0) return;
  std::unique_lock lock(mu_);
  if (!rec_) return;
  detach();
  rec_->set_phase("verify");
  int64_t done = int64_t(rec_->verify_completed()) + n;
  // Capped only when there is a plan; with a total of 0 the cap would hold the count at 0.
  if (rec_->verify_total() > 0) done = std::min<int64_t>(done, rec_->verify_total());
  rec_->set_verify_completed(int32_t(done));
  for (auto& e : *rec_->mutable_interfaces()) {
    // Only a leftover "probe" is changed, so an entry already "done" does not fall back.
    if (e.phase() == "probe") e.set_phase("verify");
    e.set_completed(rec_->verify_completed());
    e.set_total(rec_->verify_total());
    e.set_progress(optimizeInterfacePercent(e.completed(), e.total()));
    // An interface can be done at 100 while the record itself waits at 99 for finish().
    if (e.total() > 0 && e.completed() >= e.total()) {
      e.set_phase("done");
      e.set_progress(100);
    }
  }
  recompute();
}

void OptimizeProgress::finish() {
  std::unique_lock lock(mu_);
  if (!rec_) rec_ = std::make_shared<data::Optimize>();
  // A repeated call changes nothing, not even the record pointer.
  if (rec_->is_complete() && rec_->progress() >= 100) return;
  detach();
  rec_->set_is_complete(true);
  rec_->set_phase("done");
  // Items that were planned but never reported are counted as done, so the counters agree with the
  // 100 %.
  if (rec_->verify_total() > 0) rec_->set_verify_completed(rec_->verify_total());
  if (rec_->probe_total() > 0) rec_->set_probe_completed(rec_->probe_total());
  for (auto& e : *rec_->mutable_interfaces()) {
    e.set_phase("done");
    e.set_progress(100);
    if (e.total() > 0) e.set_completed(e.total());
  }
  recompute();
  rec_->set_progress(100);
  rec_->set_completed_tests(100);
  rec_->set_total_tests(100);
}

OptimizeProgress::Record OptimizeProgress::get() const {
  std::shared_lock lock(mu_);
  if (!rec_) return nullptr;
  auto copy = cloneOptimize(rec_.get());
  // The copy belongs to this call alone, so the rest needs no lock.
  lock.unlock();
  int32_t p = computeOptimizeProgress(copy.get());
  copy->set_progress(p);
  copy->set_total_tests(100);
  copy->set_completed_tests(p);
  // set() stores a record as given, so a complete one may still carry another phase or percentage;
  // readers get a consistent one.
  if (copy->is_complete()) {
    copy->set_progress(100);
    copy->set_completed_tests(100);
    copy->set_phase("done");
  }
  return copy;
}

// Hands out the shared record without copying, which works because writers detach before they
// edit.
OptimizeProgress::Record OptimizeProgress::stored() const {
  std::shared_lock lock(mu_);
  return rec_;
}

void OptimizeProgress::set(Record rec) {
  std::unique_lock lock(mu_);
  // Cloned so that later changes through the caller's pointer do not reach the stored record. A
  // null record clears it; the pending mark is untouched.
  rec_ = rec ? cloneOptimize(rec.get()) : nullptr;
}

void OptimizeProgress::markPending(bool running) {
  std::unique_lock lock(mu_);
  // The mark is for an empty screen: an existing record or a running run takes precedence.
  if (rec_ || running) return;
  pending_ = true;
  rec_ = std::make_shared<data::Optimize>();
  rec_->set_total_tests(100);
  rec_->set_phase("probe");
}

void OptimizeProgress::clearPending(bool running) {
  std::unique_lock lock(mu_);
  if (!pending_) return;
  pending_ = false;
  // While a run goes, the record is kept for it and only the mark is dropped.
  if (!running) rec_.reset();
}

bool OptimizeProgress::pending() const {
  std::shared_lock lock(mu_);
  return pending_;
}

std::vector<std::string> optimizeInterfaceNames(const std::vector<std::string>& ipv4,
                                                const std::vector<std::string>& ipv6) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // One set spans both lists, so an interface with both versions appears once, at its IPv4
  // position.
  for (const auto* list : {&ipv4, &ipv6})
    for (const auto& name : *list)
      if (!name.empty() && seen.insert(name).second) out.push_back(name);
  if (out.empty()) out.push_back("Default");
  return out;
}

std::vector<std::string> pathPingInterfaceNames(const std::vector<std::string>& multi_internet,
                                                const std::string& default_interface,
                                                const std::vector<std::string>& backups,
                                                const std::vector<std::string>& optimize_names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string name = trimmed(raw);
    // "Default" is the placeholder optimizeInterfaceNames returns for an empty list, not an
    // interface to bind to. Trimming comes first, so " Default " is dropped too.
    if (name.empty() || name == "Default") return;
    if (seen.insert(name).second) out.push_back(name);
  };
  // The order of these calls is the order of the result; a repeated name keeps its earliest place.
  for (const auto& n : multi_internet) add(n);
  add(default_interface);
  for (const auto& n : backups) add(n);
  for (const auto& n : optimize_names) add(n);
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<int> optimizeIPVersions(int ip) {
  if (ip == 1) return {4};
  if (ip == 2) return {6};
  return {4, 6};
}

std::string nodeRouteVersionKey(const std::string& node_id, int version) {
  return node_id + (version == 6 ? "-ipv6" : "-ipv4");
}

std::shared_ptr<const data::NodeRoute> preferredNodeRoute(int ip, std::shared_ptr<const data::NodeRoute> v4,
                                                          std::shared_ptr<const data::NodeRoute> v6) {
  if (ip == 2) return v6 ? v6 : v4;
  return v4 ? v4 : v6;
}

std::vector<std::string> nodeRouteLookupKeys(const std::string& node_id, int preference) {
  if (node_id.empty()) return {};
  const std::string v4 = node_id + "-ipv4", v6 = node_id + "-ipv6";
  if (preference == 1) return {v4, node_id, v6};
  if (preference == 2) return {v6, node_id, v4};
  // Without a preference the bare key comes first, as it already holds the route the run chose.
  return {node_id, v6, v4};
}

NodeRouteView mergedNodeRouteView(const std::map<std::string, NodeRunRoutes>& run, int ip,
                                  const NodeRouteView& stored, const std::set<std::string>& probed) {
  NodeRouteView view;
  for (const auto& [id, routes] : run) {
    if (routes.v4) view[id + "-ipv4"] = routes.v4;
    if (routes.v6) view[id + "-ipv6"] = routes.v6;
    if (auto best = preferredNodeRoute(ip, routes.v4, routes.v6)) view[id] = best;
  }
  for (const auto& [key, route] : stored) {
    // The suffix is stripped before the check, so for a probed node all old entries go, including
    // that of a version whose probe failed. A stale route cannot then pass for a current one.
    if (!route || probed.count(stripNodeRouteVersionSuffix(key))) continue;
    // emplace leaves a key already filled by the run as it is.
    view.emplace(key, route);
  }
  return view;
}

std::pair<std::shared_ptr<const data::NodeRoute>, int> lookupNodeRoute(const NodeRouteView& view,
                                                                       const std::string& node_id, int preference) {
  for (const auto& key : nodeRouteLookupKeys(node_id, preference)) {
    auto it = view.find(key);
    if (it == view.end() || !it->second) continue;
    // The version is read from the first hop and not from the key, because the bare key does not
    // tell it. Without hops, or with an address that does not parse, it stays 4.
    int version = 4;
    if (it->second->hops_size() > 0) {
      auto addr = common::netip::ParseAddr(it->second->hops(0).ip());
      if (addr.Ok() && addr->Is6()) version = 6;
    }
    return {it->second, version};
  }
  return {nullptr, 4};
}

}  // namespace velkor::coordinator
