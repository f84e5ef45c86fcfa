/*
 * Builds inbounds by type word and keeps them by tag. The registry forwards to a type table that
 * makes default options and runs the registered constructors; the manager asks the registry for a
 * component, then hands it to its own component table, which handles stages, replacement and
 * closing. Lookups by tag fall through to the endpoint manager.
 */
#include "adapter/inbound/manager.h"
#include "adapter/inbound/registry.h"

namespace velkor::adapter::inbound {

// The two overloads differ only in parameter type and in how they report an unknown word. A bare
// string literal converts equally well to both, so callers must name the type they mean.
std::optional<OptionsValue> Registry::CreateOptions(std::string_view type) {
  auto made = table_.NewOptions(type);
  if (!made) return std::nullopt;
  return OptionsValue(*made);
}

std::pair<option::OptionsValue, bool> Registry::CreateOptions(const std::string& type) {
  auto made = table_.NewOptions(type);
  if (!made) return {option::OptionsValue(), false};
  return {*made, true};
}

Result<std::shared_ptr<adapter::Inbound>> Registry::Create(const runtime::Context& ctx,
                                                           std::shared_ptr<adapter::Router> router, LoggerPtr logger,
                                                           std::string tag, std::string type, OptionsValue options) {
  return table_.Create(type, ctx, std::move(router), std::move(logger), std::move(tag), options);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<adapter::InboundRegistry> registry,
                 std::shared_ptr<adapter::EndpointManager> endpoint, runtime::Clock* clock)
    : registry_(std::move(registry)),
      endpoint_(std::move(endpoint)),
      table_({.kind = "inbound", .logger = std::move(logger), .clock = clock}) {}

// A failed construction returns before the table is touched, so an inbound already held under this
// tag stays as it was.
Error Manager::Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router, LoggerPtr logger,
                      std::string tag, std::string type, OptionsValue options) {
  auto made = registry_->Create(ctx, std::move(router), std::move(logger), std::move(tag), std::move(type),
                                std::move(options));
  if (!made.Ok()) return made.Err();
  return table_.Add(std::move(made).Value());
}

// The manager's own table wins over an endpoint with the same tag. The cast gives null for an
// endpoint that is not also an Inbound.
std::shared_ptr<adapter::Inbound> Manager::Get(std::string_view tag) {
  if (auto found = table_.Get(tag)) return found;
  if (!endpoint_) return nullptr;
  return std::dynamic_pointer_cast<adapter::Inbound>(endpoint_->Get(tag));
}

std::shared_ptr<Manager> NewManager(LoggerPtr logger, std::shared_ptr<adapter::InboundRegistry> registry,
                                    std::shared_ptr<adapter::EndpointManager> endpoint, runtime::Clock* clock) {
  return std::make_shared<Manager>(std::move(logger), std::move(registry), std::move(endpoint), clock);
}

}  // namespace velkor::adapter::inbound
