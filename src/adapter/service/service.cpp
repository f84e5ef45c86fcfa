/*
 * Turns a registered type name, a tag and options into a service, and keeps the result in the
 * manager's table. The registry does the building through its type table, and the manager adds
 * what was built, so a type must be registered before a service of it can be created.
 */
#include "adapter/service/manager.h"
#include "adapter/service/service_registry.h"

namespace velkor::adapter::service {

std::optional<OptionsValue> Registry::CreateOptions(std::string_view type) {
  auto made = table_.NewOptions(type);
  if (!made) return std::nullopt;
  return OptionsValue(*made);
}

std::pair<option::OptionsValue, bool> Registry::CreateOptions(const std::string& type) {
  auto made = table_.NewOptions(type);
  // The flag tells an unknown type apart from a known one; the options beside it are then just an
  // empty placeholder.
  if (!made) return {option::OptionsValue(), false};
  return {*made, true};
}

Result<std::shared_ptr<adapter::Service>> Registry::Create(const runtime::Context& ctx, LoggerPtr logger,
                                                           std::string tag, std::string type, OptionsValue options) {
  return table_.Create(type, ctx, std::move(logger), std::move(tag), options);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<adapter::ServiceRegistry> registry, runtime::Clock* clock)
    : registry_(std::move(registry)), table_({.kind = "service", .logger = std::move(logger), .clock = clock}) {}

Error Manager::Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag, std::string type,
                      OptionsValue options) {
  auto made = registry_->Create(ctx, std::move(logger), std::move(tag), std::move(type), std::move(options));
  // A failed build returns here, before the table is touched, so a service already held under that
  // tag stays as it was.
  if (!made.Ok()) return made.Err();
  return table_.Add(std::move(made).Value());
}

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::ServiceRegistry> registry,
                                    runtime::Clock* clock) {
  return std::make_shared<Manager>(std::move(logger), std::move(registry), clock);
}

}  // namespace velkor::adapter::service
