// The coordinator's account record, JSON interface, credentials and offline
// cache: the wiring of account.h, offlinecache.h and offlinestores.h into the
// stores, the link fields and the data handlers.
#include "common/exceptions/exceptions.h"
#include "coordinator/assembly.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::coordinator {

void AssembleAccount(Services& svc) {
  std::weak_ptr<Services> weak = svc.weak;
  // Tasks hold the coordinator; none starts once it is going.
  auto spawn = [weak](const char* name, std::function<void()> fn) {
    if (auto self = weak.lock()) Spawn(*self, name, std::move(fn));
  };

  OfflineCacheHooks o;
  o.ctx = svc.ctx;
  o.clock = &svc.clock;
  o.logger = svc.options.logger;
  o.path = svc.options.offline_cache_path;
  o.token = [&svc] { return svc.session->Token(); };
  // The sections' stores come later in the assembly.
  o.fill_sections = [&svc](OfflineCacheRecord& record) { svc.offline_stores->Fill(record); };
  o.replay = [&svc](const data::SMCMessage& m) { return svc.offline_stores->Replay(m); };
  o.apply_account = [&svc](const AccountRecord& record) { svc.account->Apply(record); };
  o.forget_watermarks = [&svc] { svc.offline_stores->ForgetWatermarks(); };
  o.connected = [&svc] { return svc.session->Status().value == 1; };
  o.spawn = spawn;
  svc.wiring.Note("offline_cache", o);
  svc.offline_cache = std::make_unique<OfflineCache>(std::move(o));

  AccountHooks a;
  a.ctx = svc.ctx;
  a.clock = &svc.clock;
  a.logger = svc.options.logger;
  a.link = [&svc] { return svc.session->AccountLinkState(); };
  a.exchange = svc.options.api_exchange;
  if (!a.exchange) {
    a.exchange = [&svc](const runtime::Context& ctx, const std::string& host, common::http::Request request,
                        runtime::Duration timeout, bool* dial_failed) {
      return HTTPRequestHost(ctx, svc.session->Dialing().EnsureHTTPClient()->dialer, host, std::move(request), timeout,
                             dial_failed);
    };
  }
  a.headers = [&svc] { return svc.session->DeviceHTTPHeaders(std::nullopt); };
  a.device_hash = [&svc] { return svc.device->DeviceHash(); };
  a.emit = [&svc](std::string_view event, std::any value) { svc.events->Emit(event, std::move(value)); };
  a.set_protocol = [&svc](std::shared_ptr<const option::VelkorProtocol> p) {
    svc.settings->SetProtocolSettings(std::move(p));
  };
  a.remember = [&svc](const AccountRecord& record) { svc.offline_cache->Remember(record); };
  a.update_node_groups = [&svc] { return svc.catalog->UpdateNodeGroups(); };
  a.update_nodes = [&svc] { return svc.catalog->UpdateNodes(); };
  a.update_routes = [&svc] { return svc.data_sync->UpdateRoutes(); };
  // The server route table is assembled after the account.
  a.schedule_routes_refetch = [&svc] {
    if (svc.server_routes) svc.server_routes->scheduleRoutesRefetch();
  };
  a.spawn = spawn;
  svc.wiring.Note("account", a);
  svc.account = std::make_unique<Account>(std::move(a));
}

}  // namespace velkor::coordinator
