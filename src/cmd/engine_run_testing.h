// A whole engine run by cmd::Run on a thread of its own, for tests that
// drive one: started with a configuration file and a coordinator session,
// stopped and joined by Stop or at destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "adapter/coordinator.h"
#include "cmd/run.h"
#include "netns/netns.h"
#include "service/registry.h"

namespace velkor::cmd::testing {

class EngineRun {
 public:
  EngineRun() = default;
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun() { (void)Stop(); }

  void Start(const std::string& config_path, const CoordinatorSession& session) {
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
  // Waits, up to limit, for the engine's coordinator to be connected to its
  // server and for the routes of the TUN device tun to be in; empty when
  // both came, else what did not.
  std::string AwaitConnected(std::string_view tun, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto until = [&](auto done) {
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return true;
    };
    if (!until([&] { return Coordinator() != nullptr || Ended(); }) || !Coordinator())
      return "no coordinator: " + err_.Text();
    if (!until([&] { return Coordinator()->ServerLink().Status() == adapter::ConnectionStatusConnected; }))
      return "coordinator not connected";
    const std::string routes = "ip route show table all";
    if (!until([&] { return tools::netns::Sh(routes + " | grep -q " + std::string(tun)); }))
      return "no routes of " + std::string(tun) + ": " + tools::netns::Out(routes);
    return {};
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

// The configuration of an engine whose TUN inbound (userspace stack, auto
// route) takes the namespace's traffic, routed to "direct-out" unless a
// rule says otherwise.
struct TunConfig {
  std::string log_level = "info";
  std::string log_output;  // empty: standard output
  std::string tun_name;
  std::string address;         // the TUN's prefix, e.g. "172.19.6.1/30"
  std::string inbounds_before;  // inbound objects ahead of the TUN, each followed by a comma
  std::string outbounds = R"([{"type": "direct", "tag": "direct-out"}])";
  std::string route_extra;  // more members of "route", each with a leading comma
};
inline std::string TunConfigJson(const TunConfig& c) {
  std::string log = R"({"level": ")" + c.log_level + "\"";
  if (!c.log_output.empty()) log += R"(, "output": ")" + c.log_output + "\"";
  log += "}";
  return R"({"log": )" + log + R"(, "inbounds": [)" + c.inbounds_before + R"({"type": "tun", "tag": "tun-in", "interface_name": ")" +
         c.tun_name + R"(", "address": [")" + c.address +
         R"("], "auto_route": true, "stack": "userspace"}], "outbounds": )" + c.outbounds +
         R"(, "route": {"final": "direct-out", "auto_detect_interface": true)" + c.route_extra + "}}";
}

// A coordinator session with the test server listening on ws at loopback,
// in the clear.
inline CoordinatorSession ServerSession(uint16_t ws, std::string token) {
  CoordinatorSession s;
  s.endpoints = {"127.0.0.1:" + std::to_string(ws)};
  s.local_in_clear = true;
  s.token = std::move(token);
  return s;
}

// Writes config as dir/config.json, starts run with it and session, and
// waits for it to be connected with its TUN device's routes in; empty when
// it is, else what did not come (EngineRun::AwaitConnected).
inline std::string StartTun(EngineRun& run, const std::filesystem::path& dir, const TunConfig& config,
                            const CoordinatorSession& session) {
  std::ofstream(dir / "config.json") << TunConfigJson(config);
  run.Start((dir / "config.json").string(), session);
  return run.AwaitConnected(config.tun_name);
}

}  // namespace velkor::cmd::testing
