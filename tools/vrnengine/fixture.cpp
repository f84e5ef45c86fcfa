/*
 * Turns a JSON fixture into the answers of a fake coordinator. LoadFixture reads the four records
 * first, then the profile and interface sections into local maps, and fills the coordinator's
 * table in one Script call at the end, so a fixture refused on the way leaves the table as it was.
 * The node, route and version also go to the selection, whose FindBestNode puts them into each
 * flow's metadata.
 */
#include "vrnengine/fixture.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "common/exceptions/exceptions.h"
#include "data/records.h"

namespace velkor::tools::vrnengine {

namespace ex = common::exceptions;
namespace pb = google::protobuf;

// The base call runs first so that the fixture's records replace what it set. A record that was
// not loaded is null and leaves the base's value in place.
void FixtureSelection::FindBestNode(adapter::InboundContext& metadata) {
  adapter::testing::FakeRelaySelector::FindBestNode(metadata);
  metadata.RelayIssue = {};
  if (node) metadata.Node = node;
  if (relay_route) metadata.RelayRoute = relay_route;
  if (server_version) metadata.ServerVersion = server_version;
}

namespace {

Result<std::string> JSONOf(const pb::Value& value) {
  std::string out;
  auto status = pb::util::MessageToJsonString(value, &out);
  if (!status.ok()) return ex::New("fixture: " + std::string(status.message()));
  return out;
}

// A missing key gives a null record and no error, which LoadFixture then reports as a missing
// requirement; a value of the wrong kind is an error at once. The value goes back to JSON text
// because data::ReadJSON takes text.
template <class Record>
Result<std::shared_ptr<Record>> ReadRecord(const pb::Struct& root, const std::string& key) {
  auto it = root.fields().find(key);
  if (it == root.fields().end()) return std::shared_ptr<Record>();
  if (!it->second.has_struct_value()) return ex::New("fixture: " + key + " is not an object");
  auto text = JSONOf(it->second);
  if (!text.Ok()) return text.Err();
  auto record = std::make_shared<Record>();
  if (Error err = data::ReadJSON(*text, record.get())) return ex::Cause(err, "fixture: " + key);
  return record;
}

}  // namespace

Error LoadFixture(const std::string& text, FixtureCoordinator& coordinator) {
  pb::Struct root;
  auto status = pb::util::JsonStringToMessage(text, &root);
  if (!status.ok()) return ex::New("fixture: not a JSON object: " + std::string(status.message()));
  auto credentials = ReadRecord<data::CredentialsPayload>(root, "credentials");
  auto node = ReadRecord<data::Node>(root, "node");
  auto version = ReadRecord<data::ServerVersion>(root, "server_version");
  auto route = ReadRecord<data::RelayRoute>(root, "relay_route");
  // Faults inside a record come before missing ones: with valid credentials, a node of 3 and
  // nothing else, the answer is that node is not an object.
  for (const Error* err : {&credentials.Err(), &node.Err(), &version.Err(), &route.Err()}) {
    if (*err) return *err;
  }
  if (!*credentials || !*node || !*version || !*route)
    return ex::New("fixture: credentials, node, server_version and relay_route are required");
  coordinator.fixture->node = *node;
  coordinator.fixture->relay_route = *route;
  coordinator.fixture->server_version = *version;

  std::map<std::string, std::vector<std::string>> profile_interfaces;
  if (auto it = root.fields().find("profile_interfaces"); it != root.fields().end()) {
    if (!it->second.has_struct_value()) return ex::New("fixture: profile_interfaces is not an object");
    for (const auto& [profile, list] : it->second.struct_value().fields()) {
      if (!list.has_list_value()) return ex::New("fixture: profile_interfaces." + profile + " is not a list");
      for (const auto& name : list.list_value().values()) {
        if (!name.has_string_value()) return ex::New("fixture: profile_interfaces." + profile + ": not a name");
        profile_interfaces[profile].push_back(name.string_value());
      }
    }
  }
  std::map<std::string, uint32_t> udp, tcp;
  std::map<std::string, std::string> prefixes;
  if (auto it = root.fields().find("interfaces"); it != root.fields().end()) {
    if (!it->second.has_struct_value()) return ex::New("fixture: interfaces is not an object");
    for (const auto& [name, v] : it->second.struct_value().fields()) {
      if (!v.has_struct_value()) return ex::New("fixture: interfaces." + name + " is not an object");
      const auto& f = v.struct_value().fields();
      auto count = [&](const char* key, std::map<std::string, uint32_t>& into) -> Error {
        auto c = f.find(key);
        // An absent key leaves the interface without an entry, which differs from a stored 0.
        if (c == f.end()) return {};
        double n = c->second.number_value();
        // The range is checked before the cast, which keeps the conversion defined, and casting
        // back catches fractions: 1.5 becomes 1 and differs.
        if (!c->second.has_number_value() || n < 0 || n > 16 || n != double(uint32_t(n)))
          return ex::New("fixture: interfaces." + name + "." + key + " is not a count from 0 to 16");
        into[name] = uint32_t(n);
        return {};
      };
      if (Error err = count("udp_routes", udp)) return err;
      if (Error err = count("tcp_routes", tcp)) return err;
      if (auto p = f.find("hop_prefix"); p != f.end()) {
        if (!p->second.has_string_value()) return ex::New("fixture: interfaces." + name + ".hop_prefix is not text");
        prefixes[name] = p->second.string_value();
      }
    }
  }
  std::shared_ptr<const data::CredentialsPayload> creds = *credentials;
  coordinator.Script([&](adapter::testing::FakeTable& t) {
    t.credentials = creds;
    t.server_version = coordinator.fixture->server_version;
    t.relay_routes[coordinator.fixture->relay_route->tag()] = coordinator.fixture->relay_route;
    t.profile_interfaces = profile_interfaces;
    t.udp_routes = udp;
    t.tcp_routes = tcp;
    // The filter holds its own copy of the prefixes, since it outlives this call.
    if (!prefixes.empty()) {
      // An interface reaches only the entries of its own network.
      t.dead_filter = [prefixes](std::string_view, std::string_view iface, adapter::RefList<data::NodeRoute> routes) {
        auto p = prefixes.find(std::string(iface));
        if (p == prefixes.end()) return routes;
        std::erase_if(routes, [&](const adapter::Ref<data::NodeRoute>& r) {
          // Drops routes without hops and those whose first hop does not start with the prefix as
          // text. The prefix should end in a dot, because one cut inside a number also matches
          // longer numbers: 10.7 would match an address in 10.77.
          return r->hops().empty() || r->hops()[0].ip().rfind(p->second, 0) != 0;
        });
        return routes;
      };
    }
  });
  return {};
}

}  // namespace velkor::tools::vrnengine
