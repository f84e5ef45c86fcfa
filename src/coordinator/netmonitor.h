// The network monitor views: the cards of the verified interfaces (kind,
// status, internet ping chart from the overview's latency rings, traffic,
// gateway line, nearest servers), the summary, the interface detail view,
// the overview chart, and the events of the open views; the gateway pings
// that feed the cards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "coordinator/charts/overview.h"
#include "coordinator/charts/store.h"
#include "coordinator/directory.h"
#include "coordinator/events.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/internet/gateways.h"
#include "coordinator/internet/monitors.h"
#include "coordinator/legs/adapters.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/relayroutes.h"
#include "coordinator/relays/warmup.h"
#include "coordinator/stores.h"
#include "coordinator/taskgroup.h"
#include "coordinator/wiring.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

// The stores and views the cards are drawn from.
struct MonitorSources {
  Catalog& catalog;
  InterfaceChoice& interfaces;
  charts::OverviewStats& overview;
  IfaceEntryRTT& entry_rtt;
  RelayRouteStore& relay_routes;
  IfaceWarmup& warmup;
  legs::AdapterNetworks& adapter_networks;
  ServerDirectoryView& directory;
  // The route chart store's live legs; none when it is not there.
  std::shared_ptr<charts::RouteChartStore> chart_store;
};

class NetworkMonitors : public adapter::InternetPingReporter {
 public:
  // adapter_info: the adapter details (the system's when empty).
  NetworkMonitors(runtime::Clock& clock, EventBus& events, TaskGroup& tasks, HookWiring& wiring,
                  MonitorSources sources,
                  std::function<internet::AdapterInfo(int index, const std::string& name)> adapter_info);

  std::optional<adapter::NetworkMonitor> SetNetworkMonitorRange(std::string_view watch_key, std::string_view range);
  std::optional<adapter::InterfaceMonitorDetail> SetInterfaceMonitorRange(std::string_view watch_key,
                                                                          std::string_view iface,
                                                                          std::string_view range,
                                                                          std::string_view language);
  adapter::NetworkMonitor NetworkMonitorSnapshot(int rng, int64_t now_ms);
  adapter::InterfaceMonitorDetail InterfaceMonitorDetailOf(int rng, const std::string& iface, int64_t now_ms,
                                                           const std::string& lang = "en");
  std::vector<adapter::InterfaceGameRoute> InterfaceGameRoutesOf(const std::string& iface, const std::string& lang,
                                                                 int64_t now_ms);
  std::optional<adapter::OverviewChart> SetOverviewRange(std::string_view watch_key, std::string_view range);
  // The best ping of the "1m" network monitor; none when it is down.
  std::optional<int32_t> BestInternetPing() override;
  // One emit pass of the open monitors, and of the overview's watches.
  void EmitNetworkMonitor();
  void EmitOverview();
  // The gateway pings of one loop tick (more often while a monitor is open).
  void PingGateways();
  adapter::InterfaceGateway GatewaySnapshot(const std::string& name) { return gateways_->Snapshot(name); }

 private:
  adapter::NetworkInterfaceMonitor InterfaceCard(const common::control::Interface& iface, int rng, int64_t now_ms,
                                                 const internet::LiveLegs& legs);
  internet::LiveLegs LiveLegsNow(int64_t now_ms);
  std::optional<internet::ServerNode> ServerNodeOf(const std::string& node_id);
  internet::AdapterInfo AdapterInfoOf(int index, const std::string& name);

  runtime::Clock& clock_;
  EventBus& events_;
  MonitorSources src_;
  std::function<internet::AdapterInfo(int, const std::string&)> adapter_info_;
  internet::MonitorWatches watches_;
  std::unique_ptr<internet::GatewayPings> gateways_;
};

}  // namespace velkor::coordinator
