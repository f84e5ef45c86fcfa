// The endpoint manager: the engine's endpoints by tag. It runs them at every
// stage but "start", where the outbound manager starts them in dependency
// order with the outbounds.
#pragma once

#include <memory>

#include "adapter/component_manager.h"
#include "adapter/endpoint/registry.h"

namespace velkor::adapter::endpoint {

class Manager : public adapter::EndpointManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<adapter::EndpointRegistry> registry, runtime::Clock* clock = nullptr);

  Error Start(StartStage stage) override { return table_.Start(stage); }
  Error Close() override { return table_.Close(); }
  Error Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, LoggerPtr logger,
               std::string tag, std::string type, OptionsValue options) override;
  Error Remove(std::string_view tag) override { return table_.Remove(tag); }
  std::shared_ptr<adapter::Endpoint> Get(std::string_view tag) override { return table_.Get(tag); }
  std::vector<std::shared_ptr<adapter::Endpoint>> Endpoints() override { return table_.List(); }

 private:
  std::shared_ptr<adapter::EndpointRegistry> registry_;
  ComponentManager<adapter::Endpoint> table_;
};

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::EndpointRegistry> registry,
                                    runtime::Clock* clock = nullptr);

}  // namespace velkor::adapter::endpoint
