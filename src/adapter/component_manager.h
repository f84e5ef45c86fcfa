// The tag-keyed table behind the inbound, endpoint and service managers:
// components in creation order and by tag, run through the start stages
// when the engine starts and closed when it closes. Components created
// after the start go through all four stages at once.
//
// access guards the list, the map and the stage. Start and Close run on the
// engine's thread; Create, Remove and Get may come from any thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/lifecycle.h"
#include "common/exceptions/exceptions.h"
#include "common/taskmonitor/monitor.h"

namespace velkor::adapter {

inline constexpr auto kCloseTimeLimit = std::chrono::seconds(5);
inline constexpr auto kStartTimeLimit = std::chrono::seconds(10);

// C has Type(), Tag(), Start(stage) and Close().
template <class C>
class ComponentManager {
 public:
  struct Options {
    std::string kind;  // "inbound", "endpoint" or "service"
    LoggerPtr logger;
    runtime::Clock* clock = nullptr;  // of the task monitor; the system clock when null
    // The endpoint manager runs its stages under its lock and leaves "start"
    // to the outbound manager.
    bool endpoint_stages = false;
  };

  explicit ComponentManager(Options options) : o_(std::move(options)) {}

  Error Start(StartStage stage) {
    std::vector<std::shared_ptr<C>> list;
    std::unique_lock lock(access_);
    if (started_ && stage_ >= stage) Panic("already started");
    started_ = true;
    stage_ = stage;
    if (o_.endpoint_stages) {
      if (stage == StartStateStart) return {};
      return StartAll(stage, list_);
    }
    list = list_;
    lock.unlock();
    return StartAll(stage, list);
  }

  Error Close() {
    std::lock_guard lock(access_);
    if (!started_) return {};
    started_ = false;
    std::vector<std::shared_ptr<C>> list;
    list.swap(list_);
    // A closed manager keeps nothing: components hold the router, which
    // holds the network manager, which holds this manager.
    by_tag_.clear();
    common::taskmonitor::Monitor monitor(o_.logger, kCloseTimeLimit, o_.clock);
    Error errs;
    for (const auto& c : list) {
      const std::string name = CloseName(*c);
      monitor.Start(name);
      errs = Append(errs, c->Close(), name);
      monitor.Finish();
    }
    return errs;
  }

  // Keeps a component the registry has built. After the start, a component
  // of the same tag is closed before the new one starts (a fixed port or
  // adapter name can then be taken over); a new component that is dropped
  // is closed, since every component is closed once, also after a failed
  // start.
  Error Add(std::shared_ptr<C> component) {
    const std::string tag = component->Tag();
    std::lock_guard lock(access_);
    if (started_) {
      auto old = by_tag_.find(tag);
      if (old != by_tag_.end()) {
        if (Error err = old->second->Close()) {
          (void)component->Close();
          return common::exceptions::Cause(err, CloseName(*old->second));
        }
        // Closed: it no longer belongs in the manager, whatever the new one does.
        EraseLocked(tag);
      }
      for (StartStage stage : kListStartStages) {
        if (Error err = LegacyStart(component, stage)) {
          (void)component->Close();
          return common::exceptions::Cause(err, stage.String(), " ", o_.kind, "/", component->Type(), "[", tag,
                                           "]");
        }
      }
    } else if (by_tag_.count(tag) != 0) {
      EraseLocked(tag);
    }
    list_.push_back(component);
    by_tag_[tag] = std::move(component);
    return {};
  }

  Error Remove(std::string_view tag) {
    std::shared_ptr<C> removed;
    bool started = false;
    {
      std::lock_guard lock(access_);
      auto it = by_tag_.find(tag);
      if (it == by_tag_.end()) return common::exceptions::Errno(EINVAL);
      removed = it->second;
      EraseLocked(std::string(tag));
      started = started_;
    }
    if (started) return removed->Close();
    return {};
  }

  std::shared_ptr<C> Get(std::string_view tag) {
    std::lock_guard lock(access_);
    auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<C>> List() {
    std::lock_guard lock(access_);
    return list_;
  }

 private:
  std::string CloseName(C& c) const { return common::format::ToString("close ", o_.kind, "/", c.Type(), "[", c.Tag(), "]"); }

  static Error Append(const Error& errs, const Error& err, const std::string& name) {
    return common::exceptions::Append(errs, err, [&](const Error& e) { return common::exceptions::Cause(e, name); });
  }

  Error StartAll(StartStage stage, const std::vector<std::shared_ptr<C>>& list) {
    for (const auto& c : list) {
      if (Error err = LegacyStart(c, stage)) {
        return common::exceptions::Cause(err, stage.String(), " ", o_.kind, "/", c->Type(), "[", c->Tag(), "]");
      }
    }
    return {};
  }

  void EraseLocked(const std::string& tag) {
    auto it = by_tag_.find(tag);
    auto pos = std::find(list_.begin(), list_.end(), it->second);
    if (pos == list_.end()) Panic("invalid " + o_.kind + " index");
    list_.erase(pos);
    by_tag_.erase(it);
  }

  const Options o_;
  std::mutex access_;
  bool started_ = false;
  StartStage stage_{};
  std::vector<std::shared_ptr<C>> list_;
  std::map<std::string, std::shared_ptr<C>, std::less<>> by_tag_;
};

}  // namespace velkor::adapter
