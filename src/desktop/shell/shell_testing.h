// Pieces of the shell tests: the coordinator roles that record the shell's
// calls and a shell over the headless framework.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/coordinator/app_traffic_rules_testing.h"
#include "adapter/coordinator/connection_stats_testing.h"
#include "adapter/coordinator/coordinator_link_testing.h"
#include "adapter/coordinator/drafts_testing.h"
#include "adapter/coordinator/gaming_mode_testing.h"
#include "adapter/coordinator/internet_ping_target_testing.h"
#include "adapter/coordinator/server_account_testing.h"
#include "adapter/coordinator/user_states_testing.h"
#include "adapter/coordinator_testing.h"
#include "desktop/platform/headless.h"
#include "desktop/shell/shell.h"

namespace velkor::desktop::shell::testing {

// The roles the shell's own calls reach; the shell gets a coordinator of
// them (the rest do nothing).
class FakeRoles : public adapter::testing::NoopServerAccount,
                  public adapter::testing::NoopCoordinatorLink,
                  public adapter::testing::NoopProfileDrafts,
                  public adapter::testing::NoopConnectionStatsProvider,
                  public adapter::testing::NoopUserStates,
                  public adapter::testing::NoopInternetPingTarget,
                  public adapter::testing::NoopGamingMode,
                  public adapter::testing::NoopAppTrafficRules {
 public:
  bool admin = false;
  Error connect_error;
  Error save_error;
  bool IsAdmin() override { return admin; }
  bool panic_on_connect = false;
  Error Connect() override {
    if (panic_on_connect) Panic("link state broken");
    return connect_error;
  }
  void StopDraftCapture() override { Note("stop capture"); }
  void ClearProfileOverrides() override { Note("clear overrides"); }
  Error StartDraftCapture(adapter::DraftCapture d) override {
    Note("start capture " + d.ID);
    return {};
  }
  int64_t CloseConnections(std::vector<std::string> ids) override {
    Note("close " + std::to_string(ids.size()));
    return static_cast<int64_t>(ids.size());
  }
  Error SaveTitleState(adapter::Ref<data::TitleState>) override { return save_error; }
  std::string InternetPingTargetID() override { return "cloudflare"; }
  bool Gaming() override { return true; }
  std::vector<adapter::DetectedTitle> DetectedTitles() override { return {{"t1", "c:\\games\\a.exe"}}; }
  void SetAppLimits(std::vector<adapter::AppLimitRule> r) override { Note("limits " + r.at(0).Path); }
  void SetAppRoutes(std::vector<adapter::AppRouteRule> r) override { Note("routes " + r.at(0).Interface); }
  void SetAppTunnels(std::vector<adapter::AppTunnelRule> r) override { Note("tunnels " + r.at(0).ConfigID); }
  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view w, bool on) override {
    Note("app watch " + std::string(w) + (on ? " on" : " off"));
    if (!on) return std::nullopt;
    return adapter::AppTrafficSnapshot{.Gaming = true};
  }
  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view w, bool on) override {
    Note("all watch " + std::string(w) + (on ? " on" : " off"));
    return {};
  }
  void Note(const std::string& s) {
    std::lock_guard lock(mu_);
    calls_.push_back(s);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeAutostart final : public platform::Autostart {
 public:
  Error Enable(const std::vector<std::string>& args) override {
    on = true;
    this->args = args;
    return {};
  }
  Error Disable() override {
    on = false;
    args.clear();
    return {};
  }
  Result<bool> IsEnabled() override { return on; }
  bool on = false;
  std::vector<std::string> args;
};

struct Fixture {
  explicit Fixture(std::string version = "v0.1.3-beta.15", std::shared_ptr<FakeRoles> c = nullptr,
                   std::function<void(ShellOptions&)> adjust = nullptr)
      : Fixture(std::move(version), std::move(c), std::move(adjust), 0) {}
  // The shell's coordinator answers with every role the fake implements.
  template <class Roles>
  Fixture(std::string version, std::shared_ptr<Roles> c, std::function<void(ShellOptions&)> adjust = nullptr, int = 0)
      : roles(c) {
    Start(std::move(version), c ? adapter::testing::CoordinatorOf(c) : nullptr, std::move(adjust));
  }
  // The shell's coordinator answers with the roles given.
  Fixture(std::string version, adapter::testing::CoordinatorRoles given,
          std::function<void(ShellOptions&)> adjust = nullptr) {
    Start(std::move(version), std::make_shared<adapter::testing::RoleCoordinator>(std::move(given)), std::move(adjust));
  }
  std::shared_ptr<platform::HeadlessWindow> Main() { return app->WindowNamed("main"); }
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (auto& [n, v] : app->Events()) out.push_back(n);
    return out;
  }

  std::shared_ptr<FakeRoles> roles;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<platform::HeadlessApp> app;
  std::atomic<int> exit_code{-1};
  std::vector<std::string> jumps;

 private:
  void Start(std::string version, std::shared_ptr<adapter::Coordinator> whole,
             std::function<void(ShellOptions&)> adjust) {
    ShellOptions o;
    o.version = std::move(version);
    o.exit = [this](int code) { exit_code = code; };
    o.open_jump = [this](const std::string& t) { jumps.push_back(t); };
    if (whole) o.coordinator = [whole] { return whole; };
    if (adjust) adjust(o);
    shell = std::make_shared<Shell>(o);
    app = platform::HeadlessApp::New(shell->FrameworkHooks()).Value();
    shell->Attach(app);
  }
};

}  // namespace velkor::desktop::shell::testing
