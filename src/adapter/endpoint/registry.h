// The endpoint type registry and the base record endpoints build on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/type_registry.h"
#include "option/registry.h"
#include "option/shared.h"

namespace velkor::adapter::endpoint {

// Type, tag, networks and dependencies for components to build on.
class Adapter : public adapter::Endpoint {
 public:
  // In each initialiser the outer name is the member and the inner one the parameter, so
  // network(std::move(network)) moves the argument in.
  Adapter(std::string type, std::string tag, std::vector<std::string> network, std::vector<std::string> dependencies)
      : endpointType(std::move(type)),
        endpointTag(std::move(tag)),
        network(std::move(network)),
        dependencies(std::move(dependencies)) {}
  std::string Type() const override { return endpointType; }
  std::string Tag() const override { return endpointTag; }
  std::vector<std::string> Network() const override { return network; }
  std::vector<std::string> Dependencies() const override { return dependencies; }

 protected:
  std::string endpointType;
  std::string endpointTag;
  std::vector<std::string> network;
  std::vector<std::string> dependencies;
};

// The detour, when the dialer options name one, is the one dependency.
inline std::vector<std::string> DialerDependencies(const option::DialerOptions& dialer) {
  // An empty list, not a list holding an empty tag, which would read as a dependency on a
  // component with no name. A Detour of "proxy" gives {"proxy"}.
  if (dialer.Detour.empty()) return {};
  return {dialer.Detour};
}

using Table = TypeTable<adapter::Endpoint, const runtime::Context&, std::shared_ptr<adapter::Router>, LoggerPtr,
                        std::string>;

// The two bases each ask for a CreateOptions, told apart by parameter type. A std::string argument
// picks the const std::string& overload, an exact match; a string literal converts equally well to
// both and is ambiguous, so a caller must pass one of the two types.
class Registry : public adapter::EndpointRegistry, public option::EndpointOptionsRegistry {
 public:
  std::optional<OptionsValue> CreateOptions(std::string_view type) override;
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override;
  Result<std::shared_ptr<adapter::Endpoint>> Create(const runtime::Context& ctx,
                                                    std::shared_ptr<adapter::Router> router, LoggerPtr logger,
                                                    std::string tag, std::string type,
                                                    OptionsValue options) override;
  Table& table() { return table_; }

 private:
  Table table_;
};

std::shared_ptr<Registry> NewRegistry();

// T must be named by the caller, since it appears in no parameter; F is deduced. The registry's
// table is changed directly.
template <class T, class F>
void Register(Registry& registry, std::string type, F constructor) {
  RegisterTyped<T>(registry.table(), std::move(type), std::move(constructor));
}

}  // namespace velkor::adapter::endpoint
