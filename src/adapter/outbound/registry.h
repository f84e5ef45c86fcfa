// The outbound type registry and the base record outbounds build on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/type_registry.h"
#include "option/registry.h"
#include "option/shared.h"

namespace velkor::adapter::outbound {

// Type, tag, networks and dependencies for components to build on.
class Adapter : public adapter::Outbound {
 public:
  // In the initializers, network and dependencies inside std::move are the parameters, which hide
  // the members of the same name.
  Adapter(std::string type, std::string tag, std::vector<std::string> network, std::vector<std::string> dependencies)
      : outboundType(std::move(type)),
        outboundTag(std::move(tag)),
        network(std::move(network)),
        dependencies(std::move(dependencies)) {}
  // An outbound that dials through a detour depends on it.
  Adapter(std::string type, std::string tag, std::vector<std::string> network, const option::DialerOptions& dialer)
      : Adapter(std::move(type), std::move(tag), std::move(network),
                dialer.Detour.empty() ? std::vector<std::string>{} : std::vector<std::string>{dialer.Detour}) {}
  std::string Type() const override { return outboundType; }
  std::string Tag() const override { return outboundTag; }
  std::vector<std::string> Network() const override { return network; }
  // Returns a copy, so a caller cannot change the record through it.
  std::vector<std::string> Dependencies() const override { return dependencies; }

 protected:
  std::string outboundType;
  std::string outboundTag;
  std::vector<std::string> network;
  // Tags of other outbounds or endpoints, not pointers to them. Built from dialer options it holds
  // at most one: a detour of "B" gives {"B"}, an empty one gives an empty list.
  std::vector<std::string> dependencies;
};

using Table = TypeTable<adapter::Outbound, const runtime::Context&, std::shared_ptr<adapter::Router>, LoggerPtr,
                        std::string>;

class Registry : public adapter::OutboundRegistry, public option::OutboundOptionsRegistry {
 public:
  // The argument's type picks the overload: a std::string_view comes here, a std::string goes to
  // the next one, and a bare string literal would be ambiguous.
  std::optional<OptionsValue> CreateOptions(std::string_view type) override;
  std::pair<option::OptionsValue, bool> CreateOptions(const std::string& type) override;
  Result<std::shared_ptr<adapter::Outbound>> CreateOutbound(const runtime::Context& ctx,
                                                            std::shared_ptr<adapter::Router> router,
                                                            LoggerPtr logger, std::string tag, std::string type,
                                                            OptionsValue options) override;
  // Handed out by mutable reference because Register adds constructors through it.
  Table& table() { return table_; }

 private:
  Table table_;
};

std::shared_ptr<Registry> NewRegistry();

// T is the options type the constructor takes as its last argument, after context, router, logger
// and tag. Callers must name it, as in Register<option::StubOptions>, since it cannot be deduced.
template <class T, class F>
void Register(Registry& registry, std::string type, F constructor) {
  RegisterTyped<T>(registry.table(), std::move(type), std::move(constructor));
}

}  // namespace velkor::adapter::outbound
