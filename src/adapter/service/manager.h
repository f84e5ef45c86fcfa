// The service manager: the engine's services by tag.
#pragma once

#include <memory>

#include "adapter/component_manager.h"
#include "adapter/service/service_registry.h"

namespace velkor::adapter::service {

// Lifecycle, lookup and removal go straight to the table. Create alone uses both members: the
// registry builds the service and the table keeps it.
class Manager : public adapter::ServiceManager {
 public:
  // The registry must not be null, because Create calls it without a check. The clock is a plain
  // pointer that the manager does not own, passed on to the table as given, null included.
  Manager(LoggerPtr logger, std::shared_ptr<adapter::ServiceRegistry> registry, runtime::Clock* clock = nullptr);

  Error Start(StartStage stage) override { return table_.Start(stage); }
  Error Close() override { return table_.Close(); }
  Error Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag, std::string type,
               OptionsValue options) override;
  Error Remove(std::string_view tag) override { return table_.Remove(tag); }
  std::shared_ptr<adapter::Service> Get(std::string_view tag) override { return table_.Get(tag); }
  std::vector<std::shared_ptr<adapter::Service>> Services() override { return table_.List(); }

 private:
  std::shared_ptr<adapter::ServiceRegistry> registry_;
  ComponentManager<adapter::Service> table_;
};

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::ServiceRegistry> registry,
                                    runtime::Clock* clock = nullptr);

}  // namespace velkor::adapter::service
