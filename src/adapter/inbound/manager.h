// The inbound manager: the engine's inbounds by tag. A tag it does not hold
// is looked up among the endpoints.
#pragma once

#include <memory>

#include "adapter/component_manager.h"
#include "adapter/inbound/registry.h"

namespace velkor::adapter::inbound {

class Manager : public adapter::InboundManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<adapter::InboundRegistry> registry,
          std::shared_ptr<adapter::EndpointManager> endpoint, runtime::Clock* clock = nullptr);

  Error Start(StartStage stage) override { return table_.Start(stage); }
  Error Close() override { return table_.Close(); }
  Error Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, LoggerPtr logger,
               std::string tag, std::string type, OptionsValue options) override;
  Error Remove(std::string_view tag) override { return table_.Remove(tag); }
  // An endpoint is found here when it offers the inbound contract too.
  std::shared_ptr<adapter::Inbound> Get(std::string_view tag) override;
  std::vector<std::shared_ptr<adapter::Inbound>> Inbounds() override { return table_.List(); }

 private:
  std::shared_ptr<adapter::InboundRegistry> registry_;
  std::shared_ptr<adapter::EndpointManager> endpoint_;
  ComponentManager<adapter::Inbound> table_;
};

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::InboundRegistry> registry,
                                    std::shared_ptr<adapter::EndpointManager> endpoint,
                                    runtime::Clock* clock = nullptr);

}  // namespace velkor::adapter::inbound
