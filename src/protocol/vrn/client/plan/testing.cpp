// The route builders of the planning tests; they build schema records, which
// only source files may see.
#include "protocol/vrn/client/plan/testing.h"

#include "data/records.h"

namespace velkor::protocol::vrn::client::plan::testing {

namespace {
data::NodeRoute planRoute(std::vector<std::string> hops, bool udp) {
  data::NodeRoute r;
  for (auto& h : hops) r.add_hops()->set_ip(std::move(h));
  r.set_udp_available(udp);
  r.set_tcp_available(true);
  return r;
}
}  // namespace

RouteRef Ref(std::vector<std::string> hops, bool udp) {
  return std::make_shared<const data::NodeRoute>(planRoute(std::move(hops), udp));
}

std::shared_ptr<const data::RelayRoute> Relay(std::string tag, std::string addr,
                                              std::vector<std::vector<std::string>> routes) {
  auto rr = std::make_shared<data::RelayRoute>();
  rr->set_tag(std::move(tag));
  rr->set_addr(std::move(addr));
  for (auto& h : routes) *rr->add_routes() = planRoute(std::move(h), true);
  return rr;
}

}  // namespace velkor::protocol::vrn::client::plan::testing
