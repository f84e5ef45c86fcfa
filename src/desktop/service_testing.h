// Pieces of the service tests: a front end that records events and a
// coordinator that records the shell's calls.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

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
#include "adapter/outbound/registry.h"
#include "desktop/service.h"
#include "engine/engine.h"
#include "include/registries.h"
#include "option/outbound.h"
#include "protocol/direct/outbound.h"
#include "service/registry.h"

namespace velkor::desktop::testing {

// A base context whose "vrn" outbound is a direct one: a stand-in for the
// tunnel where no relay exists.
inline runtime::Context DirectVrnContext() {
  auto outbounds = include::OutboundRegistry();
  adapter::outbound::Register<option::StubOptions>(
      *outbounds, "vrn",
      [](const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, adapter::LoggerPtr logger,
         std::string tag, option::StubOptions) -> Result<std::shared_ptr<adapter::Outbound>> {
        auto made = protocol::direct::Outbound::New(ctx, std::move(router), std::move(logger), std::move(tag), {});
        if (!made.Ok()) return made.Err();
        return std::shared_ptr<adapter::Outbound>(made.Value());
      });
  return engine::Context(service::ContextWithDefaultRegistry(runtime::Background()), include::InboundRegistry(),
                         outbounds, include::EndpointRegistry(), include::DNSTransportRegistry(),
                         include::ServiceRegistry());
}

class RecordingApp final : public App {
 public:
  void Emit(std::string_view event, std::any) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
  }
  std::vector<std::string> Take(std::string_view only_prefix = "service-") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) {
      if (e.rfind(only_prefix, 0) == 0) out.push_back(e);
    }
    events_.clear();
    return out;
  }
  int Count(std::string_view name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The roles the service's calls reach, recorded; the service gets a
// coordinator of them (the rest do nothing).
class RecordingRoles final : public adapter::testing::NoopGamingMode,
                             public adapter::testing::NoopLoadBalancing,
                             public adapter::testing::NoopChartProvider,
                             public adapter::testing::NoopConnectionStatsProvider,
                             public adapter::testing::NoopCoordinatorLink,
                             public adapter::testing::NoopWireGuardTunnels,
                             public adapter::testing::NoopUserStates,
                             public adapter::testing::NoopServerData,
                             public adapter::testing::NoopServerMessages {
 public:
  void SetGamingPriority(bool on) override { Note("gaming " + std::string(on ? "on" : "off")); }
  void SetLoadBalanceWeights(std::map<std::string, uint32_t> w) override {
    std::string t = "weights";
    for (auto& [k, v] : w) t += " " + k + "=" + std::to_string(v);
    Note(t);
  }
  void SetLoadBalancePool(std::vector<std::string> p) override { Note("pool " + Join(p)); }
  void SetMeteredInterfaces(std::vector<std::string> p) override { Note("metered " + Join(p)); }
  void SetUIBackground(bool on) override { Note(std::string("background ") + (on ? "on" : "off")); }
  void CloseAllConnections() override { Note("close all"); }
  void Disconnect() override { Note("disconnect"); }
  void WireGuardReady() override { Note("wireguard ready"); }
  Error ApplyAllTitleStates() override {
    Note("title states");
    return {};
  }
  Error ApplyAllProfileStates() override {
    Note("profile states");
    return {};
  }
  void Listen(adapter::ListenerFunc listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }
  // Delivers an event as the coordinator's bus would.
  void EmitEvent(std::string_view name) {
    std::vector<adapter::ListenerFunc> ls;
    {
      std::lock_guard lock(mu_);
      ls = listeners_;
    }
    for (auto& l : ls) l(name, std::any(int64_t(1)));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    auto c = Calls();
    return static_cast<int>(std::count(c.begin(), c.end(), call));
  }

 private:
  static std::string Join(const std::vector<std::string>& v) {
    std::string t;
    for (auto& s : v) t += (t.empty() ? "" : ",") + s;
    return t;
  }
  void Note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<adapter::ListenerFunc> listeners_;
};

}  // namespace velkor::desktop::testing
