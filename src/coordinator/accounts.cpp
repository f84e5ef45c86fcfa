// The coordinator's account record, JSON interface, credentials and offline
// cache: the wiring of account.h and offlinecache.h into the stores, the
// link fields and the data handlers.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;

void SetOfflineTimestamp(runtime::WallTime at, google::protobuf::Timestamp* out) {
  auto ns = at.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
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

void Coordinator::InitAccount() {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  // Tasks hold the coordinator; none starts once it is going.
  auto spawn = [weak](const char* name, std::function<void()> fn) {
    if (auto self = weak.lock()) self->Spawn(name, std::move(fn));
  };

  OfflineCacheHooks o;
  o.ctx = ctx_;
  o.clock = &clock_;
  o.logger = options_.logger;
  o.path = options_.offline_cache_path;
  o.token = [this] { return session->Token(); };
  o.fill_sections = [this](OfflineCacheRecord& record) { FillOfflineSections(record); };
  o.replay = [this](const data::SMCMessage& m) { return ReplayOfflineSection(m); };
  o.apply_account = [this](const AccountRecord& record) { account_->Apply(record); };
  o.forget_watermarks = [this] {
    for (auto kind : kOfflineKinds) catalog_->Marks().ForgetWatermark(kind);
  };
  o.connected = [this] { return session->Status().value == 1; };
  o.spawn = spawn;
  wiring_.Note("offline_cache", o);
  offline_cache_ = std::make_unique<OfflineCache>(std::move(o));

  AccountHooks a;
  a.ctx = ctx_;
  a.clock = &clock_;
  a.logger = options_.logger;
  a.link = [this] { return session->AccountLinkState(); };
  a.exchange = options_.api_exchange;
  if (!a.exchange) {
    a.exchange = [this](const runtime::Context& ctx, const std::string& host, common::http::Request request,
                        runtime::Duration timeout, bool* dial_failed) {
      return HTTPRequestHost(ctx, session->Dialing().EnsureHTTPClient()->dialer, host, std::move(request), timeout, dial_failed);
    };
  }
  a.headers = [this] { return session->DeviceHTTPHeaders(std::nullopt); };
  a.device_hash = [this] { return device->DeviceHash(); };
  a.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  a.set_protocol = [this](std::shared_ptr<const option::VelkorProtocol> p) { settings->SetProtocolSettings(std::move(p)); };
  a.remember = [this](const AccountRecord& record) { offline_cache_->Remember(record); };
  a.update_node_groups = [this] { return catalog_->UpdateNodeGroups(); };
  a.update_nodes = [this] { return catalog_->UpdateNodes(); };
  a.update_routes = [this] { return data_sync->UpdateRoutes(); };
  // The server route table is assembled after the account.
  a.schedule_routes_refetch = [this] {
    if (server_routes_) server_routes_->scheduleRoutesRefetch();
  };
  a.spawn = spawn;
  wiring_.Note("account", a);
  account_ = std::make_unique<Account>(std::move(a));
}

Result<std::string> Coordinator::LoadOfflineCache() { return offline_cache_->Load(); }

void Coordinator::SetOfflineIdentity(std::string identity) { offline_cache_->SetIdentity(identity); }

void Coordinator::FillOfflineSections(OfflineCacheRecord& record) {
  auto watermark = [this](data::UpdateType kind, data::UpdatePayload* update) {
    auto at = catalog_->Marks().Watermark(kind);
    SetOfflineTimestamp(at && *at != runtime::WallTime() ? *at : clock_.Wall(), update->mutable_last_update_at());
  };
  {
    data::RegionsDataPayload p;
    for (const auto& [key, v] : catalog_->GetRegions()) {
      *p.add_regions() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_REGIONS, p.mutable_update());
    EncodeOfflineSection(p, record.Regions);
  }
  {
    data::GeoipOverridesDataPayload p;
    for (const auto& [key, v] : catalog_->GetGeoipOverrides()) {
      *p.add_overrides() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_GEOIP_OVERRIDES, p.mutable_update());
    EncodeOfflineSection(p, record.GeoipOverrides);
  }
  {
    data::TitlesDataPayload p;
    for (const auto& [key, v] : catalog_->GetTitles()) {
      *p.add_titles() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_TITLES, p.mutable_update());
    EncodeOfflineSection(p, record.Titles);
  }
  {
    data::ProfilesDataPayload p;
    for (const auto& [key, v] : catalog_->GetProfiles()) {
      *p.add_profiles() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_PROFILES, p.mutable_update());
    EncodeOfflineSection(p, record.Profiles);
  }
  {
    data::NodeGroupsDataPayload p;
    for (const auto& [key, v] : catalog_->GetNodeGroups()) {
      *p.add_node_groups() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_NODE_GROUPS, p.mutable_update());
    EncodeOfflineSection(p, record.NodeGroups);
  }
  {
    data::NodesDataPayload p;
    for (const auto& [key, v] : catalog_->GetNodes()) {
      *p.add_nodes() = *v;
      p.add_current_ids(key);
    }
    watermark(data::UPDATE_TYPE_NODES, p.mutable_update());
    EncodeOfflineSection(p, record.Nodes);
  }
  {
    // The server's route table is kept as its last answer.
    data::RoutesPayload p;
    if (auto answer = Received(data::CMD_ROUTES_DATA)) {
      data::RoutesPayload got;
      if (got.ParseFromString(answer->payload())) *p.mutable_routes() = got.routes();
    }
    watermark(data::UPDATE_TYPE_ROUTES, p.mutable_update());
    EncodeOfflineSection(p, record.Routes);
  }
  {
    data::UserData u;
    for (const auto& [key, v] : user_data->GetTitleStates()) (*u.mutable_title_states())[key] = *v;
    for (const auto& [key, v] : user_data->GetProfileStates()) (*u.mutable_profile_states())[key] = *v;
    if (auto info = user_data->GetClientInfo()) *u.mutable_client_info() = *info;
    watermark(data::UPDATE_TYPE_USER_DATA, u.mutable_update());
    EncodeOfflineSection(u, record.UserData);
  }
}

Error Coordinator::ReplayOfflineSection(const data::SMCMessage& m) {
  switch (m.type()) {
    case data::CMD_REGIONS_DATA:
      return catalog_->HandleRegionsData(m);
    case data::CMD_GEOIP_OVERRIDES_DATA:
      return catalog_->HandleGeoipOverridesData(m);
    case data::CMD_TITLES_DATA:
      return catalog_->HandleTitlesData(m);
    case data::CMD_PROFILES_DATA:
      return catalog_->HandleProfilesData(m);
    case data::CMD_NODE_GROUPS_DATA:
      return catalog_->HandleNodeGroupsData(m);
    case data::CMD_ROUTES_DATA: {
      data::RoutesPayload routes;
      if (!routes.ParseFromString(m.payload())) {
        return ex::New("unmarshal RoutesPayload: cannot parse invalid wire-format data");
      }
      return HandleRoutesData(m);
    }
    case data::CMD_NODES_DATA:
      return catalog_->HandleNodesData(m);
    case data::CMD_USER_DATA:
      return user_data->HandleUserData(m);
    default:
      return ex::New("no handler for ", data::Name(m.type()));
  }
}

}  // namespace velkor::coordinator
