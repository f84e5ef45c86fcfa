/*
 * Builds outbounds through a type registry and keeps them by tag, in creation order, with a
 * reverse index from each tag to the tags that depend on it. Start works on a copy of the list: at
 * "start" it adds the endpoints and hands both to StartOutbounds, which repeats passes until all
 * have started or Diagnose explains why none can. Create and Remove change the list, the tag map,
 * the reverse index and the default together under the exclusive lock. Once the manager has
 * started, Create takes a new outbound through all the stages itself.
 */
#include <algorithm>
#include <mutex>

#include "adapter/outbound/manager.h"
#include "adapter/outbound/registry.h"
#include "common/exceptions/exceptions.h"
#include "common/object.h"
#include "common/taskmonitor/monitor.h"
#include "common/upstream.h"

namespace velkor::adapter::outbound {

namespace ex = common::exceptions;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);

// The verb brings its own trailing space, as in "start " or "close ".
std::string Name(std::string_view verb, const adapter::Outbound& o) {
  return common::format::ToString(verb, "outbound/", o.Type(), "[", o.Tag(), "]");
}

// Outbounds need not have a close operation; those without are skipped.
bool HasClose(adapter::Outbound* o) {
  // Must test the same interfaces as CloseOutbound, or Close would skip something that can be
  // closed.
  return common::Cast<Lifecycle>(o) || common::Cast<SimpleLifecycle>(o) || common::Cast<common::Closer>(o);
}
// The first interface that matches is the only one used, so an outbound offering several is closed
// once.
Error CloseOutbound(adapter::Outbound* o) {
  if (auto* lc = common::Cast<Lifecycle>(o)) return lc->Close();
  if (auto* s = common::Cast<SimpleLifecycle>(o)) return s->Close();
  if (auto* c = common::Cast<common::Closer>(o)) return c->Close();
  return {};
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// An unknown type gives nullopt here and false in the pair form below; both ask the same table.
std::optional<OptionsValue> Registry::CreateOptions(std::string_view type) {
  auto made = table_.NewOptions(type);
  if (!made) return std::nullopt;
  return OptionsValue(*made);
}

std::pair<option::OptionsValue, bool> Registry::CreateOptions(const std::string& type) {
  auto made = table_.NewOptions(type);
  if (!made) return {option::OptionsValue(), false};
  return {*made, true};
}

Result<std::shared_ptr<adapter::Outbound>> Registry::CreateOutbound(const runtime::Context& ctx,
                                                                    std::shared_ptr<adapter::Router> router,
                                                                    LoggerPtr logger, std::string tag,
                                                                    std::string type, OptionsValue options) {
  return table_.Create(type, ctx, std::move(router), std::move(logger), std::move(tag), options);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<adapter::OutboundRegistry> registry,
                 std::shared_ptr<adapter::EndpointManager> endpoint, std::string default_tag, runtime::Clock* clock)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      endpoint_(std::move(endpoint)),
      default_tag_(std::move(default_tag)),
      clock_(clock) {}

void Manager::Initialize(std::shared_ptr<adapter::Outbound> fallback) {
  std::unique_lock lock(access_);
  fallback_ = std::move(fallback);
}

Error Manager::Start(StartStage stage) {
  std::vector<std::shared_ptr<adapter::Outbound>> list;
  bool need_default = false;
  {
    std::unique_lock lock(access_);
    // Stages must strictly increase while started: "start" twice, or "start" after "post-start",
    // panics. Close clears started_, which lifts the check.
    if (started_ && stage_ >= stage) Panic("already started");
    started_ = true;
    stage_ = stage;
    list = outbounds_;
    // The configured default is not among the outbounds, so it has to be an endpoint; that is
    // looked up at "start" only.
    need_default = !default_tag_.empty() && by_tag_.find(default_tag_) == by_tag_.end();
  }
  // The other stages go to the outbounds alone and need no dependency order.
  if (stage != StartStateStart) {
    for (const auto& o : list) {
      if (Error err = LegacyStart(o, stage)) {
        return ex::Cause(err, stage.String(), " outbound/", o->Type(), "[", o->Tag(), "]");
      }
    }
    return {};
  }
  std::vector<std::shared_ptr<adapter::Endpoint>> endpoints;
  if (endpoint_) endpoints = endpoint_->Endpoints();
  if (need_default) {
    std::shared_ptr<adapter::Endpoint> found = endpoint_ ? endpoint_->Get(default_tag_) : nullptr;
    if (!found) return ex::New("default outbound not found: ", default_tag_);
    std::unique_lock lock(access_);
    default_ = std::move(found);
  }
  // With both kinds in one list, an outbound can wait for an endpoint and an endpoint for an
  // outbound.
  list.insert(list.end(), endpoints.begin(), endpoints.end());
  return StartOutbounds(list);
}

// Starts whatever has all its dependencies started, pass after pass. For the list a, b where a
// depends on b, the first pass skips a and starts b, and the second starts a. An item that becomes
// ready later in the same pass does not wait for another one.
Error Manager::StartOutbounds(const std::vector<std::shared_ptr<adapter::Outbound>>& list) {
  common::taskmonitor::Monitor monitor(logger_, kStartLimit, clock_);
  std::vector<std::string> started;
  // Every pass starts at least one item or ends, so there are at most as
  // many passes as items.
  for (size_t pass = 0; pass <= list.size(); pass++) {
    bool progress = false;
    for (const auto& o : list) {
      const std::string tag = o->Tag();
      if (Contains(started, tag)) continue;
      bool ready = true;
      for (const auto& dep : o->Dependencies()) {
        if (!Contains(started, dep)) {
          ready = false;
          break;
        }
      }
      if (!ready) continue;
      // Recorded before the start call, so an outbound without any start step also satisfies those
      // that depend on it. A failed start returns below before any dependent is looked at.
      started.push_back(tag);
      progress = true;
      Error err;
      if (auto* lc = common::Cast<Lifecycle>(o.get())) {
        monitor.Start(Name("start ", *o));
        err = lc->Start(StartStateStart);
        monitor.Finish();
      } else if (auto* s = common::Cast<SimpleStarter>(o.get())) {
        monitor.Start(Name("start ", *o));
        err = s->Start();
        monitor.Finish();
      }
      if (err) return ex::Cause(err, Name("start ", *o));
    }
    if (started.size() == list.size()) return {};
    // A pass without progress means that each remaining item waits for a tag that has not started,
    // and another pass would change nothing.
    if (!progress) return Diagnose(list, started);
  }
  return Diagnose(list, started);
}

// Follows the first unstarted dependency from one outbound to the next until a tag repeats or
// cannot be found. If a depends on b and b on a, the chain is a, then a and b, and the error reads
// "a -> b -> a".
Error Manager::Diagnose(const std::vector<std::shared_ptr<adapter::Outbound>>& list,
                        const std::vector<std::string>& started) {
  std::shared_ptr<adapter::Outbound> current;
  for (const auto& o : list) {
    if (!Contains(started, o->Tag())) {
      current = o;
      break;
    }
  }
  if (!current) return {};
  std::vector<std::string> chain{current->Tag()};
  // The chain only grows with tags not yet in it, so it ends.
  for (;;) {
    std::string problem;
    for (const auto& dep : current->Dependencies()) {
      if (!Contains(started, dep)) {
        problem = dep;
        break;
      }
    }
    if (Contains(chain, problem)) {
      return ex::New("circular outbound dependency: ", Join(chain, " -> "), " -> ", problem);
    }
    std::shared_ptr<adapter::Outbound> next;
    {
      // Held for the lookup alone; next keeps the outbound alive after the lock is released.
      std::shared_lock lock(access_);
      auto it = by_tag_.find(problem);
      if (it != by_tag_.end()) next = it->second;
    }
    if (!next) return ex::New("dependency[", problem, "] not found for outbound[", current->Tag(), "]");
    chain.push_back(problem);
    current = std::move(next);
  }
}

Error Manager::Close() {
  common::taskmonitor::Monitor monitor(logger_, kCloseLimit, clock_);
  std::vector<std::shared_ptr<adapter::Outbound>> list;
  {
    std::unique_lock lock(access_);
    // A Close before any Start, or a second Close, does nothing and returns no error.
    if (!started_) return {};
    started_ = false;
    // Taking the list out under the lock lets the close calls below run without it.
    list.swap(outbounds_);
  }
  Error errs;
  for (const auto& o : list) {
    if (!HasClose(o.get())) continue;
    const std::string name = Name("close ", *o);
    monitor.Start(name);
    // A failed close does not stop the loop; its error is kept with the outbound's name and the
    // rest are still closed.
    errs = ex::Append(errs, CloseOutbound(o.get()), [&](const Error& e) { return ex::Cause(e, name); });
    monitor.Finish();
  }
  return errs;
}

// The caller must hold access_ exclusively and have checked that the tag is in by_tag_, since the
// iterator is used without a test. The outbound is found in the list by pointer, and iterators to
// its map entry are invalid afterwards.
void Manager::EraseLocked(const std::string& tag) {
  auto it = by_tag_.find(tag);
  auto pos = std::find(outbounds_.begin(), outbounds_.end(), it->second);
  if (pos == outbounds_.end()) Panic("invalid inbound index");
  outbounds_.erase(pos);
  by_tag_.erase(it);
}

// Takes the outbound's tag out of the lists of what it depends on.
void Manager::DropDependenciesLocked(const adapter::Outbound& outbound) {
  const std::string tag = outbound.Tag();
  for (const auto& dep : outbound.Dependencies()) {
    auto it = depend_by_tag_.find(dep);
    if (it == depend_by_tag_.end()) continue;
    std::erase(it->second, tag);
    // Empty lists are dropped, so the index holds only tags that something still depends on.
    if (it->second.empty()) depend_by_tag_.erase(it);
  }
}

Error Manager::Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, LoggerPtr logger,
                      std::string tag, std::string type, OptionsValue options) {
  if (tag.empty()) return ex::Errno(EINVAL);
  // The new outbound is built before the old one is touched, so a failed construction leaves the
  // old one in place. The tag is copied, not moved, because it is needed below.
  auto made = registry_->CreateOutbound(ctx, std::move(router), std::move(logger), tag, std::move(type),
                                        std::move(options));
  if (!made.Ok()) return made.Err();
  std::shared_ptr<adapter::Outbound> outbound = std::move(made).Value();
  bool started;
  {
    std::shared_lock lock(access_);
    started = started_;
  }
  std::shared_ptr<adapter::Outbound> replaced;
  if (started) {
    // The old one goes first, so that what it holds (a port, an adapter
    // name) is free for the new one.
    std::unique_lock lock(access_);
    auto old = by_tag_.find(tag);
    if (old != by_tag_.end()) {
      // If the old outbound fails to close, it stays registered and the new one is closed instead.
      if (Error err = CloseOutbound(old->second.get())) {
        (void)CloseOutbound(outbound.get());
        return ex::Cause(err, Name("close ", *old->second));
      }
      // Copied before the erase, which destroys the map entry; DropDependenciesLocked still needs
      // the outbound.
      replaced = old->second;
      EraseLocked(tag);
      DropDependenciesLocked(*replaced);
    }
  }
  if (started) {
    // The engine's own stages may already be over, so the new outbound gets all four in a row.
    // This runs without the lock because the outbound may look others up.
    for (StartStage stage : kListStartStages) {
      if (Error err = LegacyStart(outbound, stage)) {
        (void)CloseOutbound(outbound.get());
        return ex::Cause(err, stage.String(), " outbound/", outbound->Type(), "[", tag, "]");
      }
    }
  }
  std::unique_lock lock(access_);
  // Before the manager has started, this is where a duplicate tag is replaced, and the old
  // outbound is not closed.
  if (auto old = by_tag_.find(tag); old != by_tag_.end()) {
    replaced = old->second;
    EraseLocked(tag);
    DropDependenciesLocked(*replaced);
  }
  outbounds_.push_back(outbound);
  by_tag_[tag] = outbound;
  // If a depends on b, this adds a to the list under b, which is what makes Remove refuse b.
  for (const auto& dep : outbound->Dependencies()) depend_by_tag_[dep].push_back(tag);
  // A replaced default is replaced as the default too, never left in place
  // closed.
  if (tag == default_tag_ || (default_tag_.empty() && (!default_ || default_ == replaced))) {
    default_ = outbound;
    if (started_) logger_->Info("updated default outbound to ", tag);
  }
  return {};
}

Error Manager::Remove(std::string_view tag_view) {
  const std::string tag(tag_view);
  std::unique_lock lock(access_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return ex::Errno(EINVAL);
  // Checked before anything changes, so a refused Remove leaves the outbound
  // as it was.
  if (auto deps = depend_by_tag_.find(tag); deps != depend_by_tag_.end() && !deps->second.empty()) {
    return ex::New("outbound[", tag, "] is depended by ", Join(deps->second, ", "));
  }
  // Keeps the outbound alive after it leaves the map and list, for the comparison, the dependency
  // cleanup and the close below.
  std::shared_ptr<adapter::Outbound> removed = it->second;
  EraseLocked(tag);
  // The oldest remaining outbound takes over; with none left, Default gives the fallback.
  if (default_ == removed) {
    if (!outbounds_.empty()) {
      default_ = outbounds_.front();
      logger_->Info("updated default outbound to ", default_->Tag());
    } else {
      default_.reset();
    }
  }
  DropDependenciesLocked(*removed);
  // An outbound that was never started is not closed. A close error is returned with the outbound
  // already removed.
  if (started_) return CloseOutbound(removed.get());
  return {};
}

// Outbounds win over endpoints with the same tag, and the lock is released before the endpoint
// manager is asked.
std::shared_ptr<adapter::Outbound> Manager::Outbound(std::string_view tag) {
  {
    std::shared_lock lock(access_);
    auto it = by_tag_.find(tag);
    if (it != by_tag_.end()) return it->second;
  }
  if (!endpoint_) return nullptr;
  return endpoint_->Get(tag);
}

std::vector<std::shared_ptr<adapter::Outbound>> Manager::Outbounds() {
  std::shared_lock lock(access_);
  // Returns a copy, so callers can walk it without the lock while outbounds are added or removed.
  return outbounds_;
}

std::shared_ptr<adapter::Outbound> Manager::Default() {
  std::shared_lock lock(access_);
  return default_ ? default_ : fallback_;
}

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::OutboundRegistry> registry,
                                    std::shared_ptr<adapter::EndpointManager> endpoint, std::string default_tag,
                                    runtime::Clock* clock) {
  return std::make_shared<Manager>(std::move(logger), std::move(registry), std::move(endpoint),
                                   std::move(default_tag), clock);
}

}  // namespace velkor::adapter::outbound
