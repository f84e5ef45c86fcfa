// The inbound type registry and the base record inbounds build on.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "adapter/adapter.h"
#include "adapter/type_registry.h"
#include "option/registry.h"

namespace velkor::adapter::inbound {

// Type and tag for components to build on.
class Adapter : public adapter::Inbound {
 public:
  Adapter(std::string type, std::string tag) : inboundType(std::move(type)), inboundTag(std::move(tag)) {}
  std::string Type() const override { return inboundType; }
  std::string Tag() const override { return inboundTag; }

 protected:
  std::string inboundType;
  std::string inboundTag;
};

using Table = TypeTable<adapter::Inbound, const runtime::Context&, std::shared_ptr<adapter::Router>, LoggerPtr,
                        std::string>;

class Registry : public adapter::InboundRegistry, public option::InboundOptionsRegistry {
 public:
  std::optional<OptionsValue> CreateOptions(std::string_view type) override;
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override;
  // Unknown words fail with "outbound type not found: " and the word.
  Result<std::shared_ptr<adapter::Inbound>> Create(const runtime::Context& ctx, std::shared_ptr<adapter::Router> router,
                                                   LoggerPtr logger, std::string tag, std::string type,
                                                   OptionsValue options) override;
  Table& table() { return table_; }

 private:
  Table table_;
};

std::shared_ptr<Registry> NewRegistry();

// constructor(ctx, router, logger, tag, T options) -> Result<shared_ptr<I>>, I an Inbound.
template <class T, class F>
void Register(Registry& registry, std::string type, F constructor) {
  RegisterTyped<T>(registry.table(), std::move(type), std::move(constructor));
}

}  // namespace velkor::adapter::inbound
