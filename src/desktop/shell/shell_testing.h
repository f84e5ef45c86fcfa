// Pieces of the shell tests: a shell over the headless framework, its
// coordinator made of the roles a test gives (shell_roles_testing.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/coordinator_testing.h"
#include "desktop/platform/headless.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/shell_roles_testing.h"

namespace velkor::desktop::shell::testing {

// Keeps the login entry in memory. Enable replaces the arguments and Disable drops them, so a test
// can preset the state and read back exactly what the last call left.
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

// Owns a shell attached to a headless app and records what the shell would do to the outside: its
// exit code and the jumps it opens. The callbacks hold a pointer to the fixture, so it has to stay
// in place while the shell lives.
struct Fixture {
  // Without roles the shell has no coordinator.
  explicit Fixture(std::string version = "v0.1.3-beta.15", std::shared_ptr<FakeRoles> c = nullptr,
                   std::function<void(ShellOptions&)> adjust = nullptr)
      : roles(c) {
    Start(std::move(version), c ? std::make_shared<adapter::testing::RoleCoordinator>(c->Roles()) : nullptr,
          std::move(adjust));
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

  // Null when the fixture was made without roles or from a CoordinatorRoles value.
  std::shared_ptr<FakeRoles> roles;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<platform::HeadlessApp> app;
  // -1 until the shell exits. Atomic because a test may read it while the quit runs on another
  // thread.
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
    // Runs after the defaults are set and before the shell is built, so a test can replace any of
    // them.
    if (adjust) adjust(o);
    shell = std::make_shared<Shell>(o);
    // The app needs the shell's hooks and the shell needs the app, so the shell is made first and
    // attached last.
    app = platform::HeadlessApp::New(shell->FrameworkHooks()).Value();
    shell->Attach(app);
  }
};

}  // namespace velkor::desktop::shell::testing
