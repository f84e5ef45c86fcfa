// The service type registry. Services have no base record.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "adapter/adapter.h"
#include "adapter/type_registry.h"
#include "option/registry.h"

namespace velkor::adapter::service {

using Table = TypeTable<adapter::Service, const runtime::Context&, LoggerPtr, std::string>;

// Serves two interfaces from one table: one for building services, one for making the options of a
// type. Both therefore know the same set of types.
class Registry : public adapter::ServiceRegistry, public option::ServiceOptionsRegistry {
 public:
  std::optional<OptionsValue> CreateOptions(std::string_view type) override;
  // Gives the same answer as the overload above in another form: an unknown type is a false flag
  // here and an empty optional there.
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override;
  Result<std::shared_ptr<adapter::Service>> Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag,
                                                   std::string type, OptionsValue options) override;
  Table& table() { return table_; }

 private:
  Table table_;
};

// The registry starts without types; each must be added with Register before use.
std::shared_ptr<Registry> NewRegistry();

// constructor(ctx, logger, tag, T options) -> Result<shared_ptr<S>>, S a Service.
template <class T, class F>
void Register(Registry& registry, std::string type, F constructor) {
  RegisterTyped<T>(registry.table(), std::move(type), std::move(constructor));
}

}  // namespace velkor::adapter::service
