// The coordinator's account record, JSON interface, credentials and offline
// cache: the wiring of account.h, offlinecache.h and offlinestores.h into the
// stores, the link fields and the data handlers.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::coordinator {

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
  // The sections' stores come later in Init.
  o.fill_sections = [this](OfflineCacheRecord& record) { offline_stores_->Fill(record); };
  o.replay = [this](const data::SMCMessage& m) { return offline_stores_->Replay(m); };
  o.apply_account = [this](const AccountRecord& record) { account_->Apply(record); };
  o.forget_watermarks = [this] { offline_stores_->ForgetWatermarks(); };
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

}  // namespace velkor::coordinator
