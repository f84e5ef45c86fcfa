// Test fixtures of the trackers: a registry on a fake clock whose hooks
// record every call in order, rules with a tag and a text, and records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "coordinator/trackers/registry.h"
#include "data/records.h"
#include "process/searcher.h"

namespace velkor::coordinator::trackers::testing {

// Matches whatever it is given and carries no action. What counts for a tracker is the tag, by
// which the profile is looked up, and the text, which becomes the connection's rule text.
class FakeRule : public adapter::Rule {
 public:
  FakeRule(std::string tag, std::string text) : tag_(std::move(tag)), text_(std::move(text)) {}
  bool Match(adapter::InboundContext&) override { return true; }
  std::string String() const override { return text_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "default"; }
  uint32_t Order() const override { return 0; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return nullptr; }

 private:
  std::string tag_, text_;
};

// Setting the rule here does not make the fixture find the profile by it: the hooks search by the
// key under which the test stores the profile.
inline std::shared_ptr<data::Profile> Profile(const std::string& id, uint32_t flags = 0, const std::string& title = "",
                                              const std::string& rule = "") {
  auto p = std::make_shared<data::Profile>();
  p->set_id(id);
  p->set_flags(flags);
  p->set_title_id(title);
  p->set_rule(rule);
  return p;
}

inline std::shared_ptr<data::Title> Title(const std::string& id) {
  auto t = std::make_shared<data::Title>();
  t->set_id(id);
  return t;
}

// Adds one path per latency. Without latencies the route has a tag but no paths, the case in which
// UpdateRelayRoute changes nothing and Counted falls back to the recorded latency.
inline std::shared_ptr<data::RelayRoute> Route(const std::string& tag, std::vector<float> path_latencies = {}) {
  auto r = std::make_shared<data::RelayRoute>();
  r->set_tag(tag);
  for (float l : path_latencies) {
    auto* p = r->add_routes();
    p->set_avg_latency(l);
    // The cast cuts the fraction before the step of one: 20.7 gives a minimum of 19 and a maximum
    // of 21.
    p->set_min_latency(static_cast<int32_t>(l) - 1);
    p->set_max_latency(static_cast<int32_t>(l) + 1);
    p->set_packet_loss(1.5f);
    p->set_jitter(0.25f);
    p->set_packet_sent(7);
  }
  return r;
}

inline std::shared_ptr<process::Info> Process(const std::string& path) {
  auto p = std::make_shared<process::Info>();
  p->ProcessPath = path;
  return p;
}

// A registry whose hooks write what they were called with into calls.
struct Fixture {
  runtime::FakeClock clock;
  std::shared_ptr<common::logger::testing::RecordingLogger> logger =
      std::make_shared<common::logger::testing::RecordingLogger>();
  // Guards calls and is held by the lookup hooks while they read the maps. It is not recursive, so
  // Call must not be used with it held.
  std::mutex mu;
  std::vector<std::string> calls;
  // Both the rule tag lookup and the profile id lookup search this map by its key. A test that
  // needs both to succeed uses the same text for tag and id, or stores the profile twice.
  std::map<std::string, std::shared_ptr<data::Profile>> profiles;
  std::map<std::string, std::shared_ptr<data::Title>> titles;
  // Must be set before the registry is built, since WithObserver reads it then; the second
  // constructor therefore sets it in its initializer list.
  bool observer = true;
  std::shared_ptr<Registry> registry;

  void Call(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lock(mu);
    calls.clear();
  }

  Hooks MakeHooks() {
    Hooks h;
    h.clock = &clock;
    h.logger = logger;
    // An unknown tag returns a null profile, and the tracker keeps the one from its metadata. A
    // known profile with an unknown title returns a null title, which replaces the one in the
    // metadata.
    h.find_profile_by_rule_tag = [this](std::string_view tag) -> std::pair<Ref<data::Profile>, Ref<data::Title>> {
      std::lock_guard lock(mu);
      auto it = profiles.find(std::string(tag));
      if (it == profiles.end()) return {};
      auto t = titles.find(it->second->title_id());
      return {it->second, t == titles.end() ? nullptr : t->second};
    };
    h.profile = [this](std::string_view id) -> Ref<data::Profile> {
      std::lock_guard lock(mu);
      auto it = profiles.find(std::string(id));
      return it == profiles.end() ? nullptr : it->second;
    };
    h.profiles = [this] {
      std::lock_guard lock(mu);
      adapter::RefMap<data::Profile> out;
      for (const auto& [id, p] : profiles) out[id] = p;
      return out;
    };
    // The registry is reached through this when the hook runs, because it is still null while the
    // hooks are being made. The size in the text shows whether the tracker had joined by the time
    // the watch began.
    h.start_watching_route = [this](const std::string& tag, const Ref<data::RelayRoute>&, const UUID&) {
      Call("watch " + tag + " size=" + std::to_string(registry->Size()));
    };
    h.stop_watching = [this](const std::string& tag, const UUID&) { Call("unwatch " + tag); };
    h.stats_joined = [this](const TrackerMetadata& r) { Call("joined " + r.ProfileID()); };
    // Writes the registry size and the blocked count at the moment of the call, so a test can
    // check which steps of leaving came before it.
    h.stats_left = [this](runtime::WallTime, const TrackerMetadata& r) {
      Call("left " + r.ProfileID() + " size=" + std::to_string(registry->Size()) +
           " blocked=" + std::to_string(registry->Blocked().List(clock.Now()).stats.size()));
    };
    // Probes the predicate with two fixed pairs: one that accepts only profile p1 is recorded as
    // "user-stopped p1:yes p2:no".
    h.user_stopped = [this](const std::function<bool(std::string_view, std::string_view)>& pred) {
      Call(std::string("user-stopped p1:") + (pred("p1", "t1") ? "yes" : "no") + " p2:" + (pred("p2", "t2") ? "yes" : "no"));
    };
    return h;
  }

  // The registry holds each tracker until its Close: close what a test left.
  ~Fixture() {
    // The destructor's body runs before the members are destroyed, so hooks set off by these
    // closes still find the clock, the mutex and the call list.
    registry->Range([](const std::shared_ptr<Tracker>& t) {
      (void)t->Close();
      return true;
    });
  }
  Fixture() { registry = std::make_shared<Registry>(WithObserver(MakeHooks())); }
  explicit Fixture(bool with_observer) : observer(with_observer) { registry = std::make_shared<Registry>(WithObserver(MakeHooks())); }

  // Without an observer the activity hook stays unset and both watch hooks are null; the tracker
  // tests each of them before calling.
  Hooks WithObserver(Hooks h) {
    if (observer) {
      h.notify_data_activity = [this](const std::string& tag, int64_t up, int64_t down, float latency) {
        // The latency is written in whole tenths, so 12.5 appears as 125 and the expected text
        // needs no float formatting.
        Call("activity " + tag + " " + std::to_string(up) + "/" + std::to_string(down) + " " +
             std::to_string(static_cast<int>(latency * 10)));
      };
    } else {
      h.stop_watching = nullptr;
      h.start_watching_route = nullptr;
    }
    return h;
  }
};

// Leaves profile, title, profile state and relay issue unset; a test adds those it needs.
inline adapter::InboundContext Record(const std::string& network = "tcp") {
  adapter::InboundContext m;
  m.Network = network;
  m.Inbound = "mixed-in";
  m.InboundType = "mixed";
  m.Source = common::metadata::SocksaddrFrom(common::netip::Addr::V4(127, 0, 0, 1), 50123);
  m.Destination = common::metadata::SocksaddrFrom(common::netip::Addr::V4(198, 51, 100, 7), 443);
  return m;
}

// A tracker around one end of a local stream pair; the other end is kept.
struct StreamTracker {
  std::shared_ptr<common::socket::StreamConn> peer;
  std::shared_ptr<TCPConn> tracker;
};

// The profile lookup by rule tag happens during this call, so fill the fixture's profiles and
// titles first. The outbound is null, which leaves the record's outbound tag and type unset.
inline StreamTracker NewStreamTracker(Fixture& f, adapter::InboundContext m,
                                      std::shared_ptr<adapter::Rule> rule = nullptr, uint32_t log_id = 0) {
  auto pair = common::socket::StreamPair();
  EXPECT_TRUE(pair.Ok());
  StreamTracker s;
  s.peer = pair->second;
  s.tracker = TCPConn::New(pair->first, f.registry, log_id, std::move(rule), m, nullptr);
  return s;
}

}  // namespace velkor::coordinator::trackers::testing
