/*
 * Turns the coordinator's live stores into the byte sections of an offline cache record and feeds
 * messages holding such data back into the same stores. Saving reads the catalogue, the last route
 * answer and the user data, and stamps each section with its kind's watermark. Loading passes one
 * message at a time to the handler of its type, so cached data takes the same path as a server
 * message. Watermarks are dropped by a separate call, which belongs after the last replay: a mark
 * set during a replay would outlive an earlier call.
 */
#include "coordinator/offlinestores.h"

#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "coordinator/stores.h"
#include "coordinator/titles.h"
#include "data/records.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;

void SetOfflineTimestamp(runtime::WallTime at, google::protobuf::Timestamp* out) {
  auto ns = at.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder, while
  // a Timestamp needs nanos from 0 to 999999999. For -1500000000 ns, secs -1 and rem -500000000
  // become -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  out->set_seconds(secs);
  out->set_nanos(static_cast<int32_t>(rem));
}

// A section that cannot be encoded is saved empty.
void EncodeOfflineSection(const google::protobuf::Message& m, std::vector<uint8_t>& out) {
  std::string bytes;
  if (m.SerializeToString(&bytes)) {
    out.assign(bytes.begin(), bytes.end());
  } else {
    // Drops whatever the section held before, so old bytes are not kept under a new record.
    out.clear();
  }
}

// Catalogue kinds whose watermarks a load forgets, so the next sync asks
// for everything.
constexpr data::UpdateType kOfflineKinds[] = {
    data::UPDATE_TYPE_REGIONS,    data::UPDATE_TYPE_GEOIP_OVERRIDES, data::UPDATE_TYPE_TITLES,
    data::UPDATE_TYPE_PROFILES,   data::UPDATE_TYPE_NODE_GROUPS,     data::UPDATE_TYPE_ROUTES,
    data::UPDATE_TYPE_NODES,      data::UPDATE_TYPE_USER_DATA,
};

}  // namespace

// Covers the same eight kinds that Fill writes and Replay accepts; a kind added to one belongs in
// all three.
void OfflineStores::ForgetWatermarks() {
  for (auto kind : kOfflineKinds) catalog_.Marks().ForgetWatermark(kind);
}

// Replaces the record's eight data sections and leaves its other fields to the caller.
void OfflineStores::Fill(OfflineCacheRecord& record) {
  auto watermark = [this](data::UpdateType kind, data::UpdatePayload* update) {
    auto at = catalog_.Marks().Watermark(kind);
    // A missing watermark and one at the epoch both count as none; the section then carries the
    // current wall time, so last_update_at is set in every case.
    SetOfflineTimestamp(at && *at != runtime::WallTime() ? *at : clock_.Wall(), update->mutable_last_update_at());
  };
  {
    data::RegionsDataPayload p;
    for (const auto& [key, v] : catalog_.GetRegions()) {
      *p.add_regions() = *v;
      // The key of each entry goes into current_ids, so the payload names the whole set held, not
      // a change to it. The catalogue sections below do the same.
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_REGIONS, p.mutable_update());
    EncodeOfflineSection(p, record.Regions);
  }
  {
    data::GeoipOverridesDataPayload p;
    for (const auto& [key, v] : catalog_.GetGeoipOverrides()) {
      *p.add_overrides() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_GEOIP_OVERRIDES, p.mutable_update());
    EncodeOfflineSection(p, record.GeoipOverrides);
  }
  {
    data::TitlesDataPayload p;
    for (const auto& [key, v] : catalog_.GetTitles()) {
      *p.add_titles() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_TITLES, p.mutable_update());
    EncodeOfflineSection(p, record.Titles);
  }
  {
    data::ProfilesDataPayload p;
    for (const auto& [key, v] : catalog_.GetProfiles()) {
      *p.add_profiles() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_PROFILES, p.mutable_update());
    EncodeOfflineSection(p, record.Profiles);
  }
  {
    data::NodeGroupsDataPayload p;
    for (const auto& [key, v] : catalog_.GetNodeGroups()) {
      *p.add_node_groups() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_NODE_GROUPS, p.mutable_update());
    EncodeOfflineSection(p, record.NodeGroups);
  }
  {
    data::NodesDataPayload p;
    for (const auto& [key, v] : catalog_.GetNodes()) {
      *p.add_nodes() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_NODES, p.mutable_update());
    EncodeOfflineSection(p, record.Nodes);
  }
  {
    // The server's route table is kept as its last answer.
    data::RoutesPayload p;
    if (auto answer = routes_.last_answer()) {
      data::RoutesPayload got;
      // Only the routes are taken over; the answer's own update fields give way to the watermark
      // set below. With no answer, or one that does not parse, the section holds a timestamp and
      // no routes.
      if (got.ParseFromString(answer->payload())) *p.mutable_routes() = got.routes();
    }
    watermark(data::UPDATE_TYPE_ROUTES, p.mutable_update());
    EncodeOfflineSection(p, record.Routes);
  }
  {
    data::UserData u;
    for (const auto& [key, v] : user_data_.GetTitleStates()) (*u.mutable_title_states())[key] = *v;
    for (const auto& [key, v] : user_data_.GetProfileStates()) (*u.mutable_profile_states())[key] = *v;
    if (auto info = user_data_.GetClientInfo()) *u.mutable_client_info() = *info;
    // The states come from the user data store, but their watermark is kept with the catalogue's
    // marks.
    watermark(data::UPDATE_TYPE_USER_DATA, u.mutable_update());
    EncodeOfflineSection(u, record.UserData);
  }
}

Error OfflineStores::Replay(const data::SMCMessage& m) {
  switch (m.type()) {
    case data::CMD_REGIONS_DATA:
      return catalog_.HandleRegionsData(m);
    case data::CMD_GEOIP_OVERRIDES_DATA:
      return catalog_.HandleGeoipOverridesData(m);
    case data::CMD_TITLES_DATA:
      return catalog_.HandleTitlesData(m);
    case data::CMD_PROFILES_DATA:
      return catalog_.HandleProfilesData(m);
    case data::CMD_NODE_GROUPS_DATA:
      return catalog_.HandleNodeGroupsData(m);
    case data::CMD_ROUTES_DATA: {
      data::RoutesPayload routes;
      // Parsed only to turn malformed bytes into an error before the route store sees them; the
      // decoded copy is dropped and handle gets the original message.
      if (!routes.ParseFromString(m.payload())) {
        return ex::New("unmarshal RoutesPayload: cannot parse invalid wire-format data");
      }
      return routes_.handle(m);
    }
    case data::CMD_NODES_DATA:
      return catalog_.HandleNodesData(m);
    case data::CMD_USER_DATA:
      return user_data_.HandleUserData(m);
    default:
      // A type outside the eight is an error, not silently skipped.
      return ex::New("no handler for ", data::Name(m.type()));
  }
}

}  // namespace velkor::coordinator
