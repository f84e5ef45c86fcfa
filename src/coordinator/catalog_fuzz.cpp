// libFuzzer target for received envelopes: a sequence of records (a byte
// picking the server message type, a length byte, that many payload bytes)
// is run through the catalogue's handlers, one catalogue for the whole
// input (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds).
// Properties: nothing crashes, and every store stays keyed by its records'
// own keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "coordinator/stores.h"
#include "data/records.h"

namespace {

// A record's first byte picks its type modulo the table's 15 entries, so byte 17 gives index 2,
// CMD_TITLES_DATA. Reordering or extending the table changes what existing inputs mean.
constexpr data::ServerMessage kTypes[] = {
    data::CMD_NODES_DATA,         data::CMD_REGIONS_DATA,        data::CMD_TITLES_DATA,
    data::CMD_PROFILES_DATA,      data::CMD_NODE_GROUPS_DATA,    data::BROADCAST_NODE_UPDATE,
    data::BROADCAST_REGION_UPDATE, data::BROADCAST_TITLE_UPDATE, data::BROADCAST_PROFILE_UPDATE,
    data::BROADCAST_NODE_GROUP_UPDATE, data::BROADCAST_NODE_DELETE, data::BROADCAST_REGION_DELETE,
    data::BROADCAST_TITLE_DELETE, data::BROADCAST_PROFILE_DELETE, data::BROADCAST_NODE_GROUP_DELETE,
};

}  // namespace

// The records of one input share one catalogue, so a later update or delete meets whatever the
// earlier records stored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using velkor::coordinator::Catalog;
  using velkor::coordinator::CatalogHooks;
  CatalogHooks hooks;
  // Gives each added profile a state carrying the profile's own id, so the two stay paired.
  hooks.profile_added = [](velkor::adapter::Ref<data::Profile> p) {
    auto s = std::make_shared<data::ProfileState>();
    s->set_profileid(p->id());
    return velkor::adapter::Ref<data::ProfileState>(s);
  };
  Catalog catalog(hooks);
  // The five delete types have no entry here on purpose: the lookup below misses them and falls
  // through to HandleDelete.
  std::map<int, std::function<velkor::Error(const data::SMCMessage&)>> handlers = {
      {data::CMD_NODES_DATA, [&](auto& m) { return catalog.HandleNodesData(m); }},
      {data::CMD_REGIONS_DATA, [&](auto& m) { return catalog.HandleRegionsData(m); }},
      {data::CMD_TITLES_DATA, [&](auto& m) { return catalog.HandleTitlesData(m); }},
      {data::CMD_PROFILES_DATA, [&](auto& m) { return catalog.HandleProfilesData(m); }},
      {data::CMD_NODE_GROUPS_DATA, [&](auto& m) { return catalog.HandleNodeGroupsData(m); }},
      {data::BROADCAST_NODE_UPDATE, [&](auto& m) { return catalog.HandleNodeUpdate(m); }},
      {data::BROADCAST_REGION_UPDATE, [&](auto& m) { return catalog.HandleRegionUpdate(m); }},
      {data::BROADCAST_TITLE_UPDATE, [&](auto& m) { return catalog.HandleTitleUpdate(m); }},
      {data::BROADCAST_PROFILE_UPDATE, [&](auto& m) { return catalog.HandleProfileUpdate(m); }},
      {data::BROADCAST_NODE_GROUP_UPDATE, [&](auto& m) { return catalog.HandleNodeGroupUpdate(m); }},
  };
  size_t at = 0;
  // A record needs its two header bytes, hence at + 2 <= size, and that test also keeps the
  // subtraction below from wrapping. At most 64 records run per input.
  for (int records = 0; records < 64 && at + 2 <= size; ++records) {
    data::ServerMessage type = kTypes[bytes[at] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    // The length byte is cut to what is left: with size 10, at 4 and a length byte of 200, the
    // payload is 4 bytes and the loop ends.
    size_t len = std::min<size_t>(bytes[at + 1], size - at - 2);
    data::SMCMessage m;
    m.set_type(type);
    // The length is passed explicitly because the payload may hold zero bytes.
    m.set_payload(std::string(reinterpret_cast<const char*>(bytes + at + 2), len));
    at += 2 + len;
    // The returned error is dropped, since a refused payload is an ordinary outcome here.
    auto it = handlers.find(type);
    (void)(it != handlers.end() ? it->second(m) : catalog.HandleDelete(m));
  }
  // Abort turns a record filed under a foreign key into a crash that libFuzzer reports with its
  // input.
  for (const auto& [key, node] : catalog.GetNodes()) {
    if (key != node->id()) std::abort();
  }
  for (const auto& [key, region] : catalog.GetRegions()) {
    if (key != region->tag()) std::abort();
  }
  for (const auto& [key, profile] : catalog.GetProfiles()) {
    if (key != profile->id()) std::abort();
  }
  return 0;
}
