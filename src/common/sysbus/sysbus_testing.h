// Tests only: a private bus with stand-ins for the host's resolver and login
// manager (tools/fakebus), made the process's system bus while it lives.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http/child_testing.h"

namespace velkor::common::sysbus::testing {

class FakeHostBus {
 public:
  struct Options {
    bool resolver = true;   // own the resolver's name
    bool fail = false;      // the resolver refuses every call
  };

  FakeHostBus() : FakeHostBus(Options{}) {}
  explicit FakeHostBus(Options o) {
    char tmpl[] = "/tmp/vkbus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    log_ = dir_ + "/calls.jsonl";
    daemon_ = std::make_unique<http::testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork",
                                 "--print-address"},
        1);
    if (daemon_->Lines().empty()) return;
    address_ = daemon_->Lines().front();
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    std::vector<std::string> argv{"/usr/bin/python3", VELKOR_FAKEBUS, "--address", address_, "--log", log_};
    if (!o.resolver) argv.push_back("--no-resolver");
    if (o.fail) argv.push_back("--fail");
    fake_ = std::make_unique<http::testing::ChildProcess>(argv, 1);
    if (fake_->Lines().empty() || fake_->Lines().front() != "ready\n") return;
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_ = old, had_ = true;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = true;
  }
  ~FakeHostBus() {
    if (ready_) {
      if (had_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
      else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    fake_.reset();
    daemon_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }

  // The resolver calls so far, one JSON object a line.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // Waits (at most 20 s) until at least n calls are recorded.
  std::vector<std::string> AwaitCalls(size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto calls = Calls();
    while (calls.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      calls = Calls();
    }
    return calls;
  }

  // Has the login manager announce a sleep (true) or a resume (false).
  bool EmitSleep(bool sleeping) const {
    std::string cmd = "/usr/bin/dbus-send --bus=" + address_ +
                      " --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1"
                      " org.velkortest.Control.EmitSleep boolean:" + (sleeping ? "true" : "false") + " >/dev/null";
    return system(cmd.c_str()) == 0;
  }

 private:
  std::string dir_, log_, address_, saved_;
  bool had_ = false, ready_ = false;
  std::unique_ptr<http::testing::ChildProcess> daemon_, fake_;
};

// Waits, at most 20 s, until done() holds under mu; the signals reach the
// watcher on the bus's own thread.
template <class F>
bool WaitUnder(std::mutex& mu, F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velkor::common::sysbus::testing
