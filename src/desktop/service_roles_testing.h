// The coordinator roles the service's calls reach, each a fake of its own
// writing its calls into one journal; the messages deliver the events a
// test sends as the coordinator's bus would.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/coordinator/chart_provider_testing.h"
#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/coordinator/gaming_mode_testing.h"
#include "adapter/coordinator/load_balancing_testing.h"
#include "adapter/coordinator/server_data_testing.h"
#include "adapter/coordinator/server_messages_testing.h"
#include "adapter/coordinator/user_states_testing.h"
#include "adapter/coordinator/wireguard_tunnels_testing.h"
#include "adapter/coordinator_testing.h"

namespace velkor::desktop::testing {

// A fake of one role that writes its calls into the test's journal.
class Recorder {
 public:
  // Recorders built from one journal pointer share it, so calls to different roles land in one
  // sequence. That lets a test check order across roles, such as "background off" from the charts
  // coming before "gaming off" from the game mode.
  explicit Recorder(std::shared_ptr<adapter::testing::Journal> journal) : journal_(std::move(journal)) {}

 protected:
  void Note(std::string call) { journal_->Add(std::move(call)); }
  // The comma goes in front of an entry once the text is non-empty, so {"eth0", "wlan0"} gives
  // "eth0,wlan0" and an empty list gives "".
  static std::string Join(const std::vector<std::string>& v) {
    std::string t;
    for (auto& s : v) t += (t.empty() ? "" : ",") + s;
    return t;
  }

 private:
  std::shared_ptr<adapter::testing::Journal> journal_;
};

// Recorder is a private base here and in the classes below: Note and Join serve the overrides
// without becoming part of the role's interface. The inherited constructor takes the journal, and
// the no-op base is default-constructed.
class RecordingGamingMode final : public adapter::testing::NoopGamingMode, Recorder {
 public:
  using Recorder::Recorder;
  void SetGamingPriority(bool on) override { Note("gaming " + std::string(on ? "on" : "off")); }
};

class RecordingBalancing final : public adapter::testing::NoopLoadBalancing, Recorder {
 public:
  using Recorder::Recorder;
  // The map iterates in key order, so the entry's text doesn't depend on how the weights were
  // inserted. {"eth0": 3} becomes "weights eth0=3", and an empty map leaves just "weights".
  void SetLoadBalanceWeights(std::map<std::string, uint32_t> w) override {
    std::string t = "weights";
    for (auto& [k, v] : w) t += " " + k + "=" + std::to_string(v);
    Note(t);
  }
  // An empty list is still noted, as "pool " with its trailing space, so an exact match has to
  // include that space.
  void SetLoadBalancePool(std::vector<std::string> p) override { Note("pool " + Join(p)); }
  void SetMeteredInterfaces(std::vector<std::string> p) override { Note("metered " + Join(p)); }
};

class RecordingCharts final : public adapter::testing::NoopChartProvider, Recorder {
 public:
  using Recorder::Recorder;
  void SetUIBackground(bool on) override { Note(std::string("background ") + (on ? "on" : "off")); }
};

class RecordingConnections final : public adapter::testing::NoopConnectionStatsProvider, Recorder {
 public:
  using Recorder::Recorder;
  void CloseAllConnections() override { Note("close all"); }
};

class RecordingLink final : public adapter::testing::NoopCoordinatorLink, Recorder {
 public:
  using Recorder::Recorder;
  void Disconnect() override { Note("disconnect"); }
};

class RecordingWireGuard final : public adapter::testing::NoopWireGuardTunnels, Recorder {
 public:
  using Recorder::Recorder;
  void WireGuardReady() override { Note("wireguard ready"); }
};

class RecordingUserStates final : public adapter::testing::NoopUserStates, Recorder {
 public:
  using Recorder::Recorder;
  // The empty Error means success, so a caller that checks the result carries on as if the states
  // had been applied.
  Error ApplyAllTitleStates() override {
    Note("title states");
    return {};
  }
};

class RecordingServerData final : public adapter::testing::NoopServerData, Recorder {
 public:
  using Recorder::Recorder;
  Error ApplyAllProfileStates() override {
    Note("profile states");
    return {};
  }
};

// Listeners are kept until the bus itself goes, so whatever they capture lives as long as any
// holder of the bus. A test that expects an engine to be released must drop its RecordingRoles
// too.
class MessageBus final : public adapter::testing::NoopServerMessages {
 public:
  void Listen(adapter::ListenerFunc listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }
  // Delivers an event as the coordinator's bus would.
  void EmitEvent(std::string_view name) {
    std::vector<adapter::ListenerFunc> ls;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called after it is released: a listener that calls Listen would
      // otherwise deadlock on this non-recursive mutex. One added during delivery first hears the
      // next event.
      ls = listeners_;
    }
    // Runs on the caller's thread in registration order, so every listener has returned by the
    // time EmitEvent does.
    for (auto& l : ls) l(name, std::any(int64_t(1)));
  }

 private:
  std::mutex mu_;
  std::vector<adapter::ListenerFunc> listeners_;
};

// The roles the service's calls reach, recorded; the service gets a
// coordinator of them (the rest do nothing).
struct RecordingRoles {
  std::shared_ptr<adapter::testing::Journal> journal = std::make_shared<adapter::testing::Journal>();
  std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();

  std::vector<std::string> Calls() { return journal->Calls(); }
  int Count(const std::string& call) {
    // Calls() is taken once because both iterators must come from the same vector. Only whole
    // entries match: "pool" doesn't count "pool eth0,wlan0".
    auto c = Calls();
    return static_cast<int>(std::count(c.begin(), c.end(), call));
  }
  void EmitEvent(std::string_view name) { bus->EmitEvent(name); }
  std::shared_ptr<adapter::testing::RoleCoordinator> Coordinator() const {
    // Each call makes new recorders over the same journal and bus, so two coordinators from one
    // RecordingRoles would mix their entries; the service test makes a separate set for each
    // engine. The designated initializers must keep the field order of CoordinatorRoles.
    return std::make_shared<adapter::testing::RoleCoordinator>(adapter::testing::CoordinatorRoles{
        .server_link = std::make_shared<RecordingLink>(journal),
        .messages = bus,
        .data = std::make_shared<RecordingServerData>(journal),
        .user = std::make_shared<RecordingUserStates>(journal),
        .balancing = std::make_shared<RecordingBalancing>(journal),
        .game_mode = std::make_shared<RecordingGamingMode>(journal),
        .stats = std::make_shared<RecordingConnections>(journal),
        .charts = std::make_shared<RecordingCharts>(journal),
        .wireguard = std::make_shared<RecordingWireGuard>(journal)});
  }
};

}  // namespace velkor::desktop::testing
