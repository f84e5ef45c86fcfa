// Pieces of the service tests: a front end that records events and a base
// context without the tunnel (service_roles_testing.h holds the coordinator).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace velkor::desktop::testing
