/*
 * Each method first records its arguments as text in the shared book, and those that return
 * something then take the answer from the book's table. Single-route lookups and the public tag
 * method build their key with one helper, so the two cannot drift apart. Ranking and filtering run
 * a function that the test put in the table, and hand the routes back unchanged when there is
 * none. Recording has to come first there, because the arguments are moved on afterwards.
 */
#include "adapter/fake_optimizer.h"

#include "data/records.h"

namespace velkor::adapter::testing {

namespace {

// A store_tag function in the table replaces the built-in form entirely. Without one, relay "r1"
// with an IPv6 destination and transport "tcp" gives "r1-ipv6-tcp"; a destination for which
// IsIPv6() is false gets "ipv4" instead.
std::string StoreTag(const FakeTable& t, std::string_view relay_id, const Socksaddr& destination,
                     std::string_view transport) {
  if (t.store_tag) return t.store_tag(relay_id, destination, transport);
  return std::string(relay_id) + (destination.IsIPv6() ? "-ipv6-" : "-ipv4-") + std::string(transport);
}

}  // namespace

std::string FakeOptimizer::RelayRouteStoreTag(std::string_view relay_id, const Socksaddr& destination,
                                              std::string_view transport) {
  book_->Record("RelayRouteStoreTag", {std::string(relay_id), destination.String(), std::string(transport)});
  return StoreTag(book_->Table(), relay_id, destination, transport);
}

Ref<data::RelayRoute> FakeOptimizer::GetRelayRoute(std::string_view relay_id, const Socksaddr& destination,
                                                   std::string_view transport) {
  book_->Record("GetRelayRoute", {std::string(relay_id), destination.String(), std::string(transport)});
  auto t = book_->Table();
  // Goes to the helper and not to RelayRouteStoreTag, which would add a second entry to the book
  // for a single lookup.
  std::string tag = StoreTag(t, relay_id, destination, transport);
  auto it = t.relay_routes.find(tag);
  return it == t.relay_routes.end() ? nullptr : it->second;
}

RelayRouteMap FakeOptimizer::GetRelayRoutes() {
  book_->Record("GetRelayRoutes", {});
  auto t = book_->Table();
  return RelayRouteMap(t.relay_routes.begin(), t.relay_routes.end());
}

RefList<data::NodeRoute> FakeOptimizer::RankRoutesForInterface(std::string_view iface,
                                                               RefList<data::NodeRoute> routes) {
  book_->Record("RankRoutesForInterface", {std::string(iface), ArgText(routes)});
  auto rank = book_->Table().rank;
  // Only one arm of the conditional runs, so the move cannot empty the list that the other arm
  // returns.
  return rank ? rank(iface, std::move(routes)) : routes;
}

RefList<data::NodeRoute> FakeOptimizer::DomesticRoutesOn(std::string_view iface, RefList<data::NodeRoute> routes,
                                                         Ref<data::ProfileState> state,
                                                         const Socksaddr& destination) {
  book_->Record("DomesticRoutesOn", {std::string(iface), ArgText(routes), ArgText(state), destination.String()});
  // The same domestic_filter also serves FilterDomesticRoutes. It is not given the interface,
  // which shows up only in the record.
  auto filter = book_->Table().domestic_filter;
  return filter ? filter(std::move(routes), std::move(state), destination) : routes;
}

RefList<data::NodeRoute> FakeOptimizer::FilterDomesticRoutes(RefList<data::NodeRoute> routes,
                                                             Ref<data::ProfileState> state,
                                                             const Socksaddr& destination) {
  book_->Record("FilterDomesticRoutes", {ArgText(routes), ArgText(state), destination.String()});
  auto filter = book_->Table().domestic_filter;
  return filter ? filter(std::move(routes), std::move(state), destination) : routes;
}

bool FakeOptimizer::AllowLocalRoutes(Ref<data::ProfileState> state) {
  book_->Record("AllowLocalRoutes", {ArgText(state)});
  return book_->Table().allow_local_routes;
}

void FakeOptimizer::AutoFixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) {
  book_->Record("AutoFixProfileLagOn", {std::string(profile_id), ArgText(interfaces)});
}

uint64_t FakeOptimizer::ProfileReplanGeneration(std::string_view profile_id) {
  book_->Record("ProfileReplanGeneration", {std::string(profile_id)});
  auto t = book_->Table();
  auto it = t.replan_generation.find(std::string(profile_id));
  return it == t.replan_generation.end() ? 0 : it->second;
}

uint64_t FakeOptimizer::ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) {
  book_->Record("ProfileReplanGenerationOn", {std::string(profile_id), std::string(iface)});
  auto t = book_->Table();
  // Shares one map with ProfileReplanGeneration under a longer key: profile "p1" on "eth0" reads
  // "p1|eth0", while the other method reads "p1". Neither falls back to the other, and a missing
  // key reads as 0.
  auto it = t.replan_generation.find(std::string(profile_id) + "|" + std::string(iface));
  return it == t.replan_generation.end() ? 0 : it->second;
}

}  // namespace velkor::adapter::testing
