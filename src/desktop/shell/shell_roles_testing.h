// The coordinator roles the shell's own calls reach, each a fake of its
// own; those that record write the calls, in the order they came, into one
// journal shared by all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter_testing.h"
#include "adapter/coordinator/app_traffic_rules_testing.h"
#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/coordinator/drafts_testing.h"
#include "adapter/coordinator/gaming_mode_testing.h"
#include "adapter/coordinator/internet_ping_target_testing.h"
#include "adapter/coordinator/server_account_testing.h"
#include "adapter/coordinator/user_states_testing.h"
#include "adapter/coordinator_testing.h"
#include "common/exceptions/error.h"

namespace velkor::desktop::shell::testing {

// Not an administrator until a test sets the flag, which is what AdminToolsEnabled asks for on
// channels other than dev and alpha.
class AdminAccount : public adapter::testing::NoopServerAccount {
 public:
  bool admin = false;
  bool IsAdmin() override { return admin; }
};

class ScriptedLink : public adapter::testing::NoopCoordinatorLink {
 public:
  Error connect_error;
  // Looked at before connect_error, so with both set the panic comes first. Left at their
  // defaults, the two make Connect succeed.
  bool panic_on_connect = false;
  Error Connect() override {
    if (panic_on_connect) Panic("link state broken");
    return connect_error;
  }
};

// EndDrafting shows up in the journal as "stop capture" followed by "clear overrides", so a test
// can check that order. Starting a capture with the ID "d1" adds "start capture d1".
class RecordingDrafts : public adapter::testing::NoopProfileDrafts {
 public:
  explicit RecordingDrafts(std::shared_ptr<adapter::testing::Journal> journal) : journal_(std::move(journal)) {}
  void StopDraftCapture() override { journal_->Add("stop capture"); }
  void ClearProfileOverrides() override { journal_->Add("clear overrides"); }
  Error StartDraftCapture(adapter::DraftCapture d) override {
    journal_->Add("start capture " + d.ID);
    return {};
  }
  // Gives the same single title on each call and leaves no journal entry, so reading it does not
  // disturb the calls a test compares.
  std::vector<adapter::DetectedTitle> DetectedTitles() override { return {{"t1", "c:\\games\\a.exe"}}; }

 private:
  std::shared_ptr<adapter::testing::Journal> journal_;
};

class RecordingStats : public adapter::testing::NoopConnectionStatsProvider {
 public:
  explicit RecordingStats(std::shared_ptr<adapter::testing::Journal> journal) : journal_(std::move(journal)) {}
  // Reports as many closed as it was given, without looking at the IDs: three of them, even
  // repeated, add "close 3" and return 3.
  int64_t CloseConnections(std::vector<std::string> ids) override {
    journal_->Add("close " + std::to_string(ids.size()));
    return static_cast<int64_t>(ids.size());
  }

 private:
  std::shared_ptr<adapter::testing::Journal> journal_;
};

class SavingStates : public adapter::testing::NoopUserStates {
 public:
  Error save_error;
  // Ignores the state it is given and leaves no journal entry; a test picks success or failure
  // through save_error.
  Error SaveTitleState(adapter::Ref<data::TitleState>) override { return save_error; }
};

class FixedPingTarget : public adapter::testing::NoopInternetPingTarget {
 public:
  std::string InternetPingTargetID() override { return "cloudflare"; }
};

class GamingOn : public adapter::testing::NoopGamingMode {
 public:
  bool Gaming() override { return true; }
};

class RecordingApps : public adapter::testing::NoopAppTrafficRules {
 public:
  explicit RecordingApps(std::shared_ptr<adapter::testing::Journal> journal) : journal_(std::move(journal)) {}
  // The three setters note their first rule alone, and at(0) throws std::out_of_range on an empty
  // list, so a test has to pass at least one rule.
  void SetAppLimits(std::vector<adapter::AppLimitRule> r) override { journal_->Add("limits " + r.at(0).Path); }
  void SetAppRoutes(std::vector<adapter::AppRouteRule> r) override { journal_->Add("routes " + r.at(0).Interface); }
  void SetAppTunnels(std::vector<adapter::AppTunnelRule> r) override { journal_->Add("tunnels " + r.at(0).ConfigID); }
  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view w, bool on) override {
    journal_->Add("app watch " + std::string(w) + (on ? " on" : " off"));
    // The call is journalled either way, but only switching on yields a snapshot. For a watcher
    // "ui" the entries read "app watch ui on" and "app watch ui off".
    if (!on) return std::nullopt;
    return adapter::AppTrafficSnapshot{.Gaming = true};
  }
  // The list is empty whether the watch goes on or off, so a test can learn of the call only from
  // the journal.
  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view w, bool on) override {
    journal_->Add("all watch " + std::string(w) + (on ? " on" : " off"));
    return {};
  }

 private:
  std::shared_ptr<adapter::testing::Journal> journal_;
};

// The roles the shell's own calls reach; the shell gets a coordinator of
// them (the rest do nothing).
struct FakeRoles {
  std::shared_ptr<adapter::testing::Journal> journal = std::make_shared<adapter::testing::Journal>();
  std::shared_ptr<AdminAccount> account = std::make_shared<AdminAccount>();
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  std::shared_ptr<SavingStates> states = std::make_shared<SavingStates>();

  std::vector<std::string> Calls() { return journal->Calls(); }
  // The link, account and states are shared with the returned set, so a test can change them after
  // the coordinator is built and still see the effect. The other roles are made afresh on each
  // call, though the recording ones write to the same journal.
  adapter::testing::CoordinatorRoles Roles() const {
    return {.server_link = link,
            .user_account = account,
            .user = states,
            .drafts = std::make_shared<RecordingDrafts>(journal),
            .ping_target = std::make_shared<FixedPingTarget>(),
            .game_mode = std::make_shared<GamingOn>(),
            .stats = std::make_shared<RecordingStats>(journal),
            .apps = std::make_shared<RecordingApps>(journal)};
  }
};

}  // namespace velkor::desktop::shell::testing
