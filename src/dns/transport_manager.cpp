/*
 * Keeps the DNS servers by tag, starts them in dependency order, and tracks which one is the
 * default and which one serves fake IPs. Create builds a server through the registry and adds it,
 * or replaces the one under the same tag; once the manager is started, a new server is also
 * brought through the start stages on the spot. depend_by_tag_ holds the reverse edges, from a tag
 * to the servers that need it, and Remove consults it before letting one go. access_ guards these
 * tables; Start and Close copy or take the list under it and call the servers after releasing it.
 */
#include "dns/transport_manager.h"

#include <algorithm>
#include <set>

#include "common/exceptions/exceptions.h"
#include "common/logger/logger.h"
#include "dns/task_monitor.h"

namespace velkor::dns {

namespace {

using adapter::DNSTransport;
using common::exceptions::New;

const Error& ErrInvalidArgument() {
  static const Error err = New("invalid argument");
  return err;
}

// The same object, whatever base each pointer is through.
template <class A, class B>
bool Same(const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) {
  // Neither pointer ordering before the other means they share one owner. Null matches nothing,
  // not even null, so an absent old server is never taken for an absent fakeip one.
  return a && b && !a.owner_before(b) && !b.owner_before(a);
}

std::string Name(const DNSTransport& t) { return "dns/" + t.Type() + "[" + t.Tag() + "]"; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

TransportManager::TransportManager(adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                                   std::string default_tag)
    : logger_(logger ? std::move(logger) : common::logger::NOP()),
      registry_(std::move(registry)),
      default_tag_(std::move(default_tag)) {}

void TransportManager::Initialize(std::shared_ptr<DNSTransport> fallback) {
  std::unique_lock lock(access_);
  fallback_ = std::move(fallback);
}

Error TransportManager::Start(adapter::StartStage stage) {
  std::vector<std::shared_ptr<DNSTransport>> list;
  {
    std::unique_lock lock(access_);
    // Stages may only go up; repeating one or going back panics until Close clears started_.
    if (started_ && stage <= stage_) common::exceptions::Panic("already started");
    started_ = true;
    stage_ = stage;
    list = transports_;
    // Checked at this stage and not in the constructor, since the servers are created in between.
    if (stage == adapter::StartStateStart && !default_tag_.empty() && !default_) {
      return New("default DNS server not found: ", default_tag_);
    }
  }
  // Only this stage follows dependencies; the others go through the list in order. Either way
  // access_ is free by now, so a starting server can look up another one.
  if (stage == adapter::StartStateStart) return StartTransports(list);
  for (const auto& t : list) {
    if (Error err = adapter::LegacyStart(t, stage)) return common::exceptions::Cause(err, stage.String(), " ", Name(*t));
  }
  return {};
}

// Goes over the list again and again, starting each server whose dependencies have started. For a
// list of a, which needs b, then b: the first pass skips a and starts b, the second starts a. A
// pass that starts nothing while servers remain means a cycle or an unknown tag. The first failed
// start ends the whole run.
Error TransportManager::StartTransports(const std::vector<std::shared_ptr<DNSTransport>>& list) {
  TaskMonitor monitor(logger_, std::chrono::seconds(10));
  std::set<std::string, std::less<>> started;
  while (true) {
    bool progressed = false;
    for (const auto& t : list) {
      std::string tag = t->Tag();
      if (started.contains(tag)) continue;
      auto deps = t->Dependencies();
      if (std::any_of(deps.begin(), deps.end(), [&](const std::string& d) { return !started.contains(d); })) continue;
      started.insert(tag);
      monitor.Start("start " + Name(*t));
      Error err = t->Start(adapter::StartStateStart);
      monitor.Finish();
      if (err) return common::exceptions::Cause(err, "start ", Name(*t));
      progressed = true;
    }
    if (started.size() >= list.size()) return {};
    if (progressed) continue;
    // Nothing could start: name the cycle or the missing dependency.
    std::shared_ptr<DNSTransport> current;
    for (const auto& t : list) {
      if (!started.contains(t->Tag())) {
        current = t;
        break;
      }
    }
    // Follows the first unstarted dependency from server to server. If a needs b, b needs c and c
    // needs b, the path grows to a, b, c, then b turns up again and the error reads a -> b -> c ->
    // b.
    std::vector<std::string> path{current->Tag()};
    // Each step adds a new tag to the path, so the bound only makes sure that the walk ends.
    for (size_t guard = 0; guard <= list.size() + 1; guard++) {
      std::string missing;
      for (const auto& d : current->Dependencies()) {
        if (!started.contains(d)) {
          missing = d;
          break;
        }
      }
      if (std::find(path.begin(), path.end(), missing) != path.end()) {
        return New("circular server dependency: ", Join(path, " -> "), " -> ", missing);
      }
      std::shared_ptr<DNSTransport> next;
      {
        // Start released the lock before calling this method, so the table needs it again here.
        std::shared_lock lock(access_);
        if (auto it = by_tag_.find(missing); it != by_tag_.end()) next = it->second;
      }
      if (!next) return New("dependency[", missing, "] not found for server[", current->Tag(), "]");
      path.push_back(missing);
      current = next;
    }
    return New("circular server dependency: ", Join(path, " -> "));
  }
}

Error TransportManager::Close() {
  TaskMonitor monitor(logger_, std::chrono::seconds(5));
  std::vector<std::shared_ptr<DNSTransport>> list;
  {
    std::unique_lock lock(access_);
    // A manager that was not started, or is already closed, has nothing to do here.
    if (!started_) return {};
    started_ = false;
    list = std::move(transports_);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    transports_.clear();
  }
  std::vector<Error> errors;
  for (const auto& t : list) {
    std::string name = "close server/" + t->Type() + "[" + t->Tag() + "]";
    monitor.Start(name);
    // One failure does not stop the rest; the errors are gathered and returned together.
    if (Error err = t->Close()) errors.push_back(common::exceptions::Cause(err, name));
    monitor.Finish();
  }
  return common::exceptions::Errors(errors);
}

std::vector<std::shared_ptr<DNSTransport>> TransportManager::Transports() {
  std::shared_lock lock(access_);
  return transports_;
}

std::shared_ptr<DNSTransport> TransportManager::Transport(std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : it->second;
}

std::shared_ptr<DNSTransport> TransportManager::Default() {
  std::shared_lock lock(access_);
  // The fallback from Initialize serves while no default is set.
  return default_ ? default_ : fallback_;
}

std::shared_ptr<adapter::FakeIPTransport> TransportManager::FakeIP() {
  std::shared_lock lock(access_);
  return fakeip_;
}

Error TransportManager::Create(const runtime::Context& ctx, adapter::LoggerPtr logger, std::string tag,
                               std::string type, adapter::OptionsValue options) {
  if (tag.empty()) return ErrInvalidArgument();
  auto made = registry_->CreateDNSTransport(ctx, std::move(logger), tag, type, std::move(options));
  if (!made.Ok()) return made.Err();
  std::shared_ptr<DNSTransport> transport = std::move(made).Value();
  // The transport's own type word decides, whatever word built it.
  type = transport->Type();

  std::unique_lock lock(access_);
  auto old_it = by_tag_.find(tag);
  std::shared_ptr<DNSTransport> old = old_it == by_tag_.end() ? nullptr : old_it->second;
  // With a configured default tag only that tag qualifies here. Without one the first server
  // created becomes the default, and its replacement inherits the role: after creating a, b and a
  // again, the default is the new a.
  bool becomes_default = tag == default_tag_ || (default_tag_.empty() && (!default_ || default_ == old));
  // Refusals come before any change, so a refused Create leaves the
  // manager as it was.
  if (becomes_default && type == "fakeip") return New("default server cannot be fakeip");
  std::shared_ptr<adapter::FakeIPTransport> fake;
  if (type == "fakeip") {
    fake = std::dynamic_pointer_cast<adapter::FakeIPTransport>(transport);
    // A second fakeip server is allowed only when it takes the place of the first under the same
    // tag.
    if (fakeip_ && !Same(fakeip_, old)) return New("multiple fakeip server are not supported");
  }
  if (started_) {
    // On a running manager the new server goes through the stages before the old one is closed, so
    // a failed start leaves the old one in service.
    for (auto stage : adapter::kListStartStages) {
      if (Error err = adapter::LegacyStart(transport, stage)) {
        (void)transport->Close();
        return common::exceptions::Cause(err, stage.String(), " ", Name(*transport));
      }
    }
  }
  if (old) {
    if (started_) {
      if (Error err = old->Close()) {
        (void)transport->Close();
        return common::exceptions::Cause(err, "close ", Name(*old));
      }
    }
    std::erase(transports_, old);
    // Only the old server's own needs are dropped. The entry under its tag stays, because the
    // servers that depend on that tag now depend on the replacement.
    for (const auto& d : old->Dependencies()) {
      if (auto it = depend_by_tag_.find(d); it != depend_by_tag_.end()) {
        std::erase(it->second, tag);
        if (it->second.empty()) depend_by_tag_.erase(it);
      }
    }
  }
  transports_.push_back(transport);
  by_tag_[tag] = transport;
  for (const auto& d : transport->Dependencies()) depend_by_tag_[d].push_back(tag);
  // Cleared first and set again below only for a fakeip type, so replacing a fakeip server with
  // another kind leaves none.
  if (Same(fakeip_, old)) fakeip_ = nullptr;
  if (becomes_default) {
    default_ = transport;
    if (started_) logger_->Info("updated default server to ", tag);
  } else if (old && default_ == old) {
    // Reached when the default is not the configured tag, as after Remove has promoted another
    // server; its replacement then keeps the role.
    default_ = transport;
  }
  if (type == "fakeip") fakeip_ = fake;
  return {};
}

Error TransportManager::Remove(std::string_view tag) {
  std::unique_lock lock(access_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return ErrInvalidArgument();
  // This reference keeps the server alive after the tables drop it, up to the Close at the end.
  std::shared_ptr<DNSTransport> transport = it->second;
  std::string name(tag);

  // Every refusal is decided before anything changes.
  if (auto dep = depend_by_tag_.find(tag); dep != depend_by_tag_.end() && !dep->second.empty()) {
    return New("server[", name, "] is depended by ", Join(dep->second, ", "));
  }
  std::shared_ptr<DNSTransport> next_default;
  bool was_default = default_ == transport;
  if (was_default) {
    // The successor is the earliest remaining server in list order. With none left the default
    // becomes null and Default returns the fallback.
    for (const auto& t : transports_) {
      if (t != transport) {
        next_default = t;
        break;
      }
    }
    if (next_default && next_default->Type() == "fakeip") return New("default server cannot be fakeip");
  }

  by_tag_.erase(it);
  std::erase(transports_, transport);
  if (was_default) {
    default_ = next_default;
    if (next_default) logger_->Info("updated default server to ", next_default->Tag());
  }
  if (Same(fakeip_, transport)) fakeip_ = nullptr;
  // Takes this server out of the lists of those it needed, so that they can be removed in turn.
  for (const auto& d : transport->Dependencies()) {
    if (auto dep = depend_by_tag_.find(d); dep != depend_by_tag_.end()) {
      std::erase(dep->second, name);
      if (dep->second.empty()) depend_by_tag_.erase(dep);
    }
  }
  (void)transport->Close();
  return {};
}

Error TransportManager::SetDefault(std::string_view tag) {
  std::unique_lock lock(access_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return New("DNS server not found: ", std::string(tag));
  if (it->second->Type() == "fakeip") return New("default server cannot be fakeip");
  // The tag is stored as well as the pointer, so a later Create under this tag takes the default
  // role, and one under another new tag does not.
  default_tag_ = std::string(tag);
  default_ = it->second;
  if (started_) logger_->Info("updated default DNS server to ", default_tag_);
  return {};
}

}  // namespace velkor::dns
