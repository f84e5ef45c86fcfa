// A whole engine run by cmd::Run on a thread of its own, for tests that
// drive one: started with a configuration file and a coordinator session,
// stopped and joined by Stop or at destruction.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "adapter/coordinator.h"
#include "cmd/run.h"
#include "service/registry.h"

namespace velkor::cmd::testing {

class EngineRun {
 public:
  EngineRun() = default;
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun() { (void)Stop(); }

  void Start(const std::string& config_path, const CoordinatorSession& session) {
    RegisterComponents(session);
    registry_ = service::NewDefaultRegistry();
    auto parent = service::ContextWithRegistry(runtime::Background(), registry_);
    thread_ = std::thread([this, parent, config_path, session] {
      err_ = Run(parent, config_path, [this] { stop_.get_future().wait(); }, session);
      ended_ = true;
    });
  }
  // The run ended by itself; Err() is then its error.
  bool Ended() const { return ended_.load(); }
  const Error& Err() const { return err_; }
  bool Started() const { return thread_.joinable(); }
  // The engine's coordinator, once it has one.
  std::shared_ptr<adapter::Coordinator> Coordinator() const {
    if (!registry_) return nullptr;
    return service::FromContext<adapter::Coordinator>(service::ContextWithRegistry(runtime::Background(), registry_));
  }
  // Ends the run, waits for it and gives its error.
  Error Stop() {
    if (thread_.joinable()) {
      stop_.set_value();
      thread_.join();
    }
    return err_;
  }

 private:
  std::shared_ptr<service::Registry> registry_;
  std::thread thread_;
  std::promise<void> stop_;
  std::atomic<bool> ended_{false};
  Error err_;
};

}  // namespace velkor::cmd::testing
