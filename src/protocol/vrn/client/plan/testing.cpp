// The route builders of the planning tests; they build schema records, which
// only source files may see.
#include "protocol/vrn/client/plan/testing.h"

#include "adapter/fakecoordinator.h"
#include "data/records.h"

namespace velkor::protocol::vrn::client::plan::testing {

RouteRef Ref(std::vector<std::string> hops, bool udp) {
  return std::make_shared<const data::NodeRoute>(adapter::testing::MakeNodeRoute(std::move(hops), udp));
}

std::shared_ptr<const data::RelayRoute> Relay(std::string tag, std::string addr,
                                              std::vector<std::vector<std::string>> routes) {
  std::vector<data::NodeRoute> made;
  for (auto& hops : routes) made.push_back(adapter::testing::MakeNodeRoute(std::move(hops)));
  return adapter::testing::MakeRelayRoute(std::move(tag), std::move(made), std::move(addr));
}

}  // namespace velkor::protocol::vrn::client::plan::testing
