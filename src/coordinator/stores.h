// The local copy of the server's catalogue: nodes, regions, titles,
// profiles, node groups and GeoIP overrides, each filled by an incremental sync (the held
// keys and the kind's watermark go out, changes and the names of what still
// exists come back), kept current by update and delete pushes and read
// through snapshots. Events announce changes ("nodes", "node-delete", …).
//
// A catalogue answer only changes a store once it is accepted: an answer
// that failed (success false) or never came fails the sync step and leaves
// stores and watermarks as they were; a nodes answer's clear empties the
// store only for an accepted answer.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/coordinator.h"
#include "coordinator/handler.h"
#include "coordinator/watermarks.h"
#include "data/coordinator.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

using adapter::Ref;
using adapter::RefList;

// Records of one kind the catalogue holds at most: new ones past it are
// dropped with a log line, updates of held ones still apply.
inline constexpr size_t kMaxCatalogRecords = 50000;
using adapter::RefMap;

// An RFC 3339 date-time ("2024-05-01T10:00:00.5Z", numeric offsets too).
std::optional<runtime::WallTime> ParseRFC3339(std::string_view text);

struct CatalogHooks {
  // Fetch: a request whose answer only the caller reads.
  std::function<Result<Answer>(data::ClientMessage type, const google::protobuf::Message* payload)> fetch;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(std::string_view text)> log_error;
  // A stored profile without a state: make one (null when none is made);
  // its application is the owner's.
  std::function<Ref<data::ProfileState>(Ref<data::Profile> profile)> profile_added;
  // Everything hung on a removed profile (states, rules, connections).
  std::function<void(const std::string& profile_id)> profile_removed;
  // The GeoIP override store changed (its whole set goes to the reader).
  std::function<void()> geoip_overrides_changed;
  // A node group was pushed or deleted: the server route table is asked for
  // again soon.
  std::function<void()> schedule_routes_refetch;
};

class Catalog : public adapter::ServerCatalogue {
 public:
  explicit Catalog(CatalogHooks hooks);
  ~Catalog() override;

  // Sync steps: "update nodes", "update regions", … wrapping the failure.
  Error UpdateNodes() override;
  Error UpdateRegions() override;
  Error UpdateTitles() override;
  Error UpdateProfiles() override;
  Error UpdateNodeGroups() override;
  Error UpdateGeoipOverrides();

  // Data answers and pushes; each registered with the link for its type.
  Error HandleNodesData(const data::SMCMessage& m);
  Error HandleRegionsData(const data::SMCMessage& m);
  Error HandleTitlesData(const data::SMCMessage& m);
  Error HandleProfilesData(const data::SMCMessage& m);
  Error HandleNodeGroupsData(const data::SMCMessage& m);
  Error HandleGeoipOverridesData(const data::SMCMessage& m);
  Error HandleGeoipOverrideUpdate(const data::SMCMessage& m);
  Error HandleNodeUpdate(const data::SMCMessage& m);
  Error HandleRegionUpdate(const data::SMCMessage& m);
  Error HandleTitleUpdate(const data::SMCMessage& m);
  Error HandleProfileUpdate(const data::SMCMessage& m);
  Error HandleNodeGroupUpdate(const data::SMCMessage& m);
  Error HandleDelete(const data::SMCMessage& m);
  void Register(Handler& link);

  RefMap<data::Node> GetNodes() override;
  RefMap<data::Region> GetRegions() override;
  RefMap<data::Title> GetTitles() override;
  RefMap<data::Profile> GetProfiles() override;
  RefMap<data::NodeGroup> GetNodeGroups() override;
  RefMap<data::GeoipOverride> GetGeoipOverrides();
  Ref<data::Node> GetNode(std::string_view id) override;
  Ref<data::Region> GetRegion(std::string_view tag) override;
  Ref<data::Profile> GetProfile(std::string_view id) override;
  Ref<data::Title> GetTitle(std::string_view id) override;
  Ref<data::NodeGroup> GetNodeGroup(std::string_view id) override;
  // Every node, in the store's walk order (no map is built).
  RefList<data::Node> NodeList();

  // The kinds' watermarks (the user data's, the routes' and the server
  // versions' too).
  Watermarks& Marks() { return marks_; }

  struct Stores;  // the maps, defined with the code

 private:
  template <class K>
  Error Sync(const char* what);
  template <class K>
  Error HandleData(const data::SMCMessage& m);
  template <class K>
  Error HandleUpdate(const data::SMCMessage& m);
  template <class K>
  void Upsert(const RefList<typename K::Record>& received);
  void RemoveProfile(const std::string& id);

  CatalogHooks hooks_;
  std::unique_ptr<Stores> stores_;
  Watermarks marks_;
};

}  // namespace velkor::coordinator
