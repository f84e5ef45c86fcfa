// Fakes for the DHCP transport's tests: a logger that keeps its lines, a
// default-interface monitor whose interface and changes the test sets, and
// a network manager holding a real interface finder and that monitor.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/control/finder.h"
#include "common/logger/logger.h"
#include "route/rule/testing.h"
#include "tun/monitor/monitor.h"

namespace velkor::dns::transport::dhcp::testing {

class Lines final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Log(level, std::move(message));
  }
  bool Has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Lines that begin with prefix.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Monitor final : public tun::monitor::DefaultInterfaceMonitor {
 public:
  using Callback = tun::monitor::DefaultInterfaceUpdateCallback;
  explicit Monitor(std::shared_ptr<common::control::InterfaceFinder> finder) : finder_(std::move(finder)) {}

  // The default interface from now on, by name; empty for none.
  void Set(std::string name) {
    std::lock_guard lock(mu_);
    current_ = std::move(name);
  }
  // Tells every registered callback, on the calling task.
  void Fire() {
    std::vector<Callback> all;
    {
      std::lock_guard lock(mu_);
      for (auto* e = callbacks_.Front(); e != nullptr; e = e->Next()) all.push_back(e->Value);
    }
    auto iface = DefaultInterface();
    for (auto& cb : all) cb(iface, 0);
  }
  int64_t Callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_.Len();
  }

  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override {
    std::string name;
    {
      std::lock_guard lock(mu_);
      name = current_;
    }
    if (name.empty()) return nullptr;
    auto found = finder_->ByName(name);
    if (!found.Ok()) return nullptr;
    return std::make_shared<const common::control::Interface>(*found);
  }
  std::string MyInterface() override { return {}; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<Callback> RegisterCallback(Callback cb) override {
    std::lock_guard lock(mu_);
    return callbacks_.PushBack(std::move(cb));
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<Callback>& element) override {
    std::lock_guard lock(mu_);
    if (element) callbacks_.Remove(element.get());
  }

 private:
  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::mutex mu_;
  std::string current_;
  common::x::list::List<Callback> callbacks_;
};

class Network final : public route::rule::testing::FakeNetworkManager {
 public:
  // with_monitor false: a network manager without an interface monitor.
  explicit Network(bool with_monitor)
      : finder_(common::control::NewDefaultInterfaceFinder()),
        monitor_(with_monitor ? std::make_shared<Monitor>(finder_) : nullptr) {}
  std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder() override { return finder_; }
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override {
    if (other_) return other_;
    return monitor_;
  }
  const std::shared_ptr<Monitor>& monitor() const { return monitor_; }
  // Offered in place of the fake from now on (set before the transport is made).
  void UseMonitor(std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> other) { other_ = std::move(other); }

 private:
  std::shared_ptr<common::control::InterfaceFinder> finder_;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> other_;
};

}  // namespace velkor::dns::transport::dhcp::testing
