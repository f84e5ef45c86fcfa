/*
 * Pins the text formats by which routes are stored and found again: hop addresses joined with "->"
 * for a path, and a relay id followed by IP version and transport for a store entry. The tests go
 * both ways, building keys and taking them apart, and cover how the destination and the stored
 * paths decide the version in the key. A last test covers turning the node map into a list.
 */
#include <gtest/gtest.h>

#include "coordinator/optimize/catalog.h"
#include "coordinator/optimize/optimize.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/relaykeys.h"
#include "coordinator/optimize/testing.h"

namespace velkor::coordinator {
namespace {

using namespace testing;
using common::metadata::Socksaddr;

// The parse result is dereferenced unchecked, so text must be a valid address literal.
Socksaddr IPDest(const char* text) {
  Socksaddr s;
  s.Addr = *common::netip::ParseAddr(text);
  s.Port = 443;
  return s;
}

TEST(RelayKeys, PathKeysAndFirstHop) {
  EXPECT_EQ(firstHopFromPathKey("10.0.0.1->10.0.0.2"), "10.0.0.1");
  EXPECT_EQ(firstHopFromPathKey("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(firstHopFromPathKey(""), "");
  // The empty middle hop keeps its place in the key, hence the double arrow, but is left out of
  // the address list: three hops, two addresses. A host name is skipped in the same way below.
  auto path = MakePath({"10.0.0.1", "", "fd00::2"}, 30);
  EXPECT_EQ(nodeRoutePathKey(&path), "10.0.0.1->->fd00::2");
  EXPECT_EQ(nodeRoutePathKey(nullptr), "");
  auto ips = routeChainIPs(&path);
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[1].String(), "fd00::2");
  auto bad = MakePath({"relay.example", "10.0.0.9"}, 30);
  EXPECT_EQ(routeChainIPs(&bad).size(), 1u);
}

TEST(RelayKeys, SuffixesComeOffOnlyAtTheEnd) {
  struct Case {
    const char* key;
    const char* relay;
  };
  // The fourth part "-x" keeps the third key whole, and a key that is nothing but a suffix leaves
  // an empty id.
  Case cases[] = {{"fra-1-ipv4-udp", "fra-1"}, {"fra-1-ipv6-tcp", "fra-1"}, {"fra-1-ipv4-udp-x", "fra-1-ipv4-udp-x"},
                  {"fra-1", "fra-1"}, {"-ipv4-tcp", ""}};
  for (const auto& c : cases) EXPECT_EQ(relayIDOfRouteKey(c.key), c.relay) << c.key;
  EXPECT_EQ(stripNodeRouteVersionSuffix("fra-1-ipv6"), "fra-1");
  EXPECT_EQ(stripNodeRouteVersionSuffix("fra-ipv4-1"), "fra-ipv4-1");
  EXPECT_EQ(stripNodeRouteVersionSuffix("-ipv4"), "");
  data::RelayRoute tagged;
  tagged.set_tag("ams-2");
  // The stored route's tag wins over the key; without a route the id is cut from the key.
  EXPECT_EQ(relayOfStoredRoute("x-ipv4-udp", &tagged), "ams-2");
  EXPECT_EQ(relayOfStoredRoute("x-ipv4-udp", nullptr), "x");
}

TEST(RelayKeys, StoreTagByDestinationFamily) {
  std::map<std::string, std::shared_ptr<const data::RelayRoute>> store;
  std::map<std::string, std::shared_ptr<const data::Node>> nodes;
  // Both lookups capture the maps by reference, so later changes to store and nodes show in the
  // next call.
  RelayKeyLookups lookups{
      [&](std::string_view k) {
        auto it = store.find(std::string(k));
        return it == store.end() ? nullptr : it->second;
      },
      [&](std::string_view id) {
        auto it = nodes.find(std::string(id));
        return it == nodes.end() ? nullptr : it->second;
      }};
  Socksaddr domain;
  domain.Fqdn = "game.example";
  // A destination with only a domain name gets IPv4, and the transport is put in lower case.
  EXPECT_EQ(relayRouteStoreTag("r1", domain, "UDP", lookups), "r1-ipv4-udp");
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("::ffff:1.2.3.4"), "tcp", lookups), "r1-ipv4-tcp");
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("1.2.3.4"), "tcp", lookups), "r1-ipv4-tcp");

  // The IPv6 entry holds only lost paths.
  auto lost = std::make_shared<data::RelayRoute>();
  *lost->add_routes() = MakePath({"fd00::1"}, 30, 100);
  *lost->add_routes() = MakePath({"fd00::1"}, 0, 0);
  store["r1-ipv6-udp"] = lost;
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("2001:db8::1"), "udp", lookups), "r1-ipv6-udp");  // no node
  nodes["r1"] = MakeNode("r1", "198.51.100.1", "2001:db8::9");
  // Same lost entry as before: what turns the key to IPv4 is the node now being known with an IPv6
  // address.
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("2001:db8::1"), "udp", lookups), "r1-ipv4-udp");
  nodes["r1"] = MakeNode("r1", "198.51.100.1", "none");  // no ":" is no IPv6
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("2001:db8::1"), "udp", lookups), "r1-ipv6-udp");
  auto good = std::make_shared<data::RelayRoute>(*lost);
  *good->add_routes() = MakePath({"fd00::1"}, 30, 50);
  // One usable path beside the two lost ones is enough to return to IPv6.
  store["r1-ipv6-udp"] = good;
  EXPECT_EQ(relayRouteStoreTag("r1", IPDest("2001:db8::1"), "udp", lookups), "r1-ipv6-udp");
}

TEST(Catalog, NodesAsAList) {
  std::map<std::string, std::shared_ptr<const data::Node>> nodes{
      {"b", MakeNode("b", "1.1.1.2")}, {"a", MakeNode("a", "1.1.1.1")}, {"c", nullptr}};
  // The null entry is dropped, and "a" comes first although "b" was listed before it.
  auto list = catalogNodes(nodes);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->id(), "a");
}

}  // namespace
}  // namespace velkor::coordinator
