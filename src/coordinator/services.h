// The parts the coordinator assembles: every service, store and role object
// of the session with the coordination server, with the options they were
// built from. Assemble (assembly.h) builds them in order and joins them with
// hooks that reach each other through this; the coordinator holds it for
// its whole life, so a hook that runs only inside a service's own calls may
// hold a plain pointer, and one that may outlive the coordinator holds
// `weak`.
//
// The fields are destroyed in reverse order: the later services' hooks reach
// the earlier ones, and the device and session parts go last.
//
// Locks: mu guards the monitor registration and the first probe's signal;
// it is held only for short sections, never across a dial, a request or a
// sync, and is taken before the handler's locks. No callback runs under it.
#pragma once

#include <any>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/control/finder.h"
#include "common/control/interface.h"
#include "tun/monitor/monitor.h"
#include "common/logger/logger.h"
#include "coordinator/account.h"
#include "coordinator/accountdesk.h"
#include "coordinator/datasync.h"
#include "coordinator/dedicatedtunnels.h"
#include "coordinator/deadentries/deadentries.h"
#include "coordinator/lagfix/lagfix.h"
#include "coordinator/lagrepair/legprobes.h"
#include "coordinator/lagrepair/repair.h"
#include "coordinator/lagrepair/switching.h"
#include "coordinator/profilelog/profilelog.h"
#include "coordinator/events.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/freshness/probemetrics.h"
#include "coordinator/freshness/relayrefresh.h"
#include "coordinator/freshness/serverrefresh.h"
#include "coordinator/handler.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/interfaceprobe.h"
#include "coordinator/internetping.h"
#include "coordinator/netmonitor.h"
#include "coordinator/internet/availability.h"
#include "coordinator/internet/gateways.h"
#include "coordinator/internet/health.h"
#include "coordinator/internet/pingloop.h"
#include "coordinator/internet/takeover.h"
#include "coordinator/internet/monitors.h"
#include "coordinator/charts/overview.h"
#include "coordinator/latency/model.h"
#include "coordinator/link.h"
#include "coordinator/messaging.h"
#include "coordinator/offlinecache.h"
#include "coordinator/offlinequeue.h"
#include "coordinator/offlinestores.h"
#include "coordinator/offlinesync.h"
#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/ifaceruns.h"
#include "coordinator/optimize/progress.h"
#include "coordinator/optimize/pathpings.h"
#include "coordinator/optimize/run.h"
#include "coordinator/legshortage.h"
#include "coordinator/legs/adapters.h"
#include "coordinator/legs/loadbalance.h"
#include "coordinator/legs/planner.h"
#include "coordinator/observer/observer.h"
#include "coordinator/observer/targets.h"
#include "coordinator/profiles.h"
#include "coordinator/profiles/desk.h"
#include "coordinator/relays/health.h"
#include "coordinator/relays/serverroutes.h"
#include "coordinator/relays/warmup.h"
#include "coordinator/relaychoice.h"
#include "coordinator/relayselection.h"
#include "coordinator/interfaceplanning.h"
#include "coordinator/interfacelisting.h"
#include "coordinator/gamingmode.h"
#include "coordinator/directory.h"
#include "coordinator/relaygeo.h"
#include "coordinator/routepolicy.h"
#include "coordinator/roles/apprules.h"
#include "coordinator/roles/connections.h"
#include "coordinator/roles/trafficreports.h"
#include "coordinator/roles/chart_views.h"
#include "coordinator/roles/optimizing.h"
#include "coordinator/roles/relay_route_plans.h"
#include "coordinator/roles/route_monitoring.h"
#include "coordinator/relayroutes.h"
#include "coordinator/request.h"
#include "coordinator/stores.h"
#include "coordinator/session.h"
#include "coordinator/settings.h"
#include "coordinator/statistics.h"
#include "coordinator/sysinfo.h"
#include "coordinator/tickets.h"
#include "coordinator/titles.h"
#include "coordinator/trackers/apptraffic.h"
#include "coordinator/trackers/conncharts.h"
#include "coordinator/trackers/registry.h"
#include "coordinator/versions.h"
#include "coordinator/taskgroup.h"
#include "coordinator/wiring.h"
#include "coordinator/views/location.h"
#include "coordinator/views/profilechart.h"
#include "crashlog/crashlog.h"
#include "data/stats.h"
#include "coordinator/stats/loop.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/signal.h"

namespace velkor::coordinator {


struct CoordinatorOptions {
  runtime::Clock* clock = nullptr;  // the system clock when null
  // The dedicated-IP store's file; the user's config folder when unset.
  std::optional<std::string> wireguard_path;
  // Dedicated-IP servers' names: the DNS-over-HTTPS resolvers (an IP
  // literal, optionally with a port, and the path), tried in order, and the
  // authorities their certificates chain to (the system's when empty); the
  // geolocation service that tells a tunnel's exit.
  std::vector<std::pair<std::string, std::string>> doh_resolvers = {{"1.1.1.1", "/dns-query"},
                                                                    {"8.8.8.8", "/resolve"}};
  std::vector<std::string> doh_roots;
  std::string geolocation_host = "ip-api.com";
  std::shared_ptr<common::logger::Logger> logger;
  LinkDialer dialer;                    // for the default dial functions
  WebSocketDialFunc dial_websocket;     // DialWebSocket through dialer when empty
  HTTPSyncDialFunc http_sync;           // HTTPSync through dialer when empty
  std::string hardware_root = "/";      // procfs and sysfs are read below it
  std::string core_version = "unknown";
  std::string client_version;           // the shell's; the core's when empty
  std::string device_hash;              // the device hash of the machine
  // Gives the device hash on first need when device_hash is empty (the
  // machine's is computed once, on a task of its own from stage 1).
  std::function<std::string()> device_hash_source;
  bool virtual_machine = false;
  std::FILE* startup_out = stdout;      // the "startup: " lines
  // The engine's rule engine, router, DNS router and packet filter; the
  // coordinator fills the store lookups, the saving and the events.
  ProfileSinks profile_sinks;
  // Local endpoints get the token and the hardware headers in the clear, and
  // endpoints come from unauthenticated discovery: kept only when allowed.
  bool allow_local_endpoints = false;
  // How server addresses are dialled on the bind interface (the engine's
  // dialer and DNS router); the system dialer, bound, when empty. Not used
  // when dialer.dial is set.
  ServerDialing server_dialing;
  // The proxy settings of the HTTP sync (never of the WebSocket dial).
  GetEnvFunc proxy_env = ProcessEnv;
  // The network manager: interface finder and default-interface monitor;
  // none disables the interface choice. Held weakly: through its outbounds
  // the engine's network manager reaches back to the coordinator.
  std::weak_ptr<adapter::NetworkManager> network;
  // Its optional abilities: the direct-traffic override (true when the
  // stored override changed) and whether the TUN adapter captures.
  std::function<bool(std::string name)> set_default_interface_override;
  std::function<bool()> tun_capture;
  // The client settings' default interface; GetClientSettings' when empty.
  std::function<std::string()> configured_default_interface;
  // The account's poll (Account::Poll when empty) and the offline write
  // queue's flush (FlushOfflineSync when empty), run by the update poll and
  // on connecting.
  std::function<void()> poll_account;
  std::function<void()> flush_offline_queue;
  // The internet ping: one probe (PingDNSTarget through the network
  // manager's finder when empty), and the health checks' cycle and latency
  // report that a poke runs (nothing when empty).
  std::function<float(const std::string& target, const common::control::Interface& iface)> ping_dns_target;
  std::function<void()> internet_health_ping;
  std::function<void()> report_ping_metrics;
  // The resolvers the interface probe and the internet ping go to; the
  // built-in public table when unset (tests and benches give their own).
  std::optional<internet::PingTargetPresets> ping_target_presets;
  // Runs the interface probe when stage 1 starts, the internet ping loop
  // with the coordinator's loops, the interface runs and the first
  // optimisation after the first data sync: everything that probes the
  // network unasked (the programs turn it on; tests keep it off).
  bool internet_checks = false;
  // The adapter details of the interface probe (the system's when empty).
  std::function<internet::AdapterInfo(int index, const std::string& name)> adapter_info;
  // The system calls of the traffic takeover watch (the system's when unset).
  std::optional<internet::TakeoverHooks> takeover_hooks;
  // The runs of one interface's optimisation: the probe's "checking" and
  // "unavailable" statuses, a new interface's run and the run after a long
  // outage go through them; none when null.
  std::shared_ptr<IfaceOptimizer> iface_runs;
  // The crash folder the crash upload reads; the process-wide one when null.
  crashlog::Store* crash_store = nullptr;
  // The traffic meter; the engine's (from the service registry) when null,
  // none when the engine runs without packet capture.
  std::shared_ptr<trackers::TrafficMeter> app_traffic;
  // The route chart store (connection charts, the listed connections' live
  // ping); the coordinator makes its own when null.
  std::shared_ptr<charts::RouteChartStore> chart_store;
  // The statistics store's file ("stats.json"); the user's config folder
  // when unset, memory only when empty.
  std::optional<std::string> stats_path;
  // The offline write queue's file (OfflineSyncPath in the engine); without
  // one the coordinator runs without a queue.
  std::function<Result<std::string>()> offline_sync_path;
  // The profile code's handling of own profile states (the coordinator's
  // own where a function is empty).
  ProfileStateHooks profile_state_hooks;
  // Tells every relay session of every profile to re-plan (the preferred
  // transport or the usable interfaces changed); the coordinator's own
  // (every profile with a session) when empty.
  std::function<void()> notify_all_relay_profiles;
  // Tells the running relay sessions of one profile that its settings
  // changed, and measures one relay in the background within a limit (the
  // relay health's notification and the relay route refresh when empty).
  std::function<void(const std::string& profile_id)> notify_relay_profile_updated;
  std::function<void(const std::string& node_id, runtime::Duration limit)> measure_relay;
  // The IP-to-country reader of the GeoIP overrides; the process-wide one
  // (geoip::New) when empty.
  std::function<std::shared_ptr<geoip::Reader>()> geoip_reader;
  // Sees every close of a title's connections on an active-flag change
  // (all: the title went off); tests watch it.
  std::function<void(const std::string& title_id, bool all)> title_connections_closing;
  // The offline cache's file (OfflineCachePath in the engine); without one
  // nothing is saved or loaded.
  std::function<Result<std::string>()> offline_cache_path;
  // One exchange with a host of the server's JSON interface ("/data",
  // "/user/name"); HTTPRequestHost through the shared HTTP client when empty.
  APIExchangeFunc api_exchange;
  // The relay choice's hooks into the observation and route code (the
  // reject hold and the limited warnings are the trackers' when empty).
  RelayChoiceHooks relay_choice;
  // Re-measures one relay's routes in the background (leg shortage, the
  // relay choice); the relay route refresh when empty.
  std::function<void(const std::string& relay_id, runtime::Duration limit, bool force)> refresh_relay_route;
  // A fresh scoped optimisation of one relay, waited for (the relay
  // refresh's when empty).
  std::function<void(const std::string& relay_id)> optimize_relay_fresh;
  // Whether a full optimisation run is in progress (never when empty).
  std::function<bool()> optimize_running;
  // 53 random bits for the load balance's draw (getrandom when empty).
  std::function<uint64_t()> load_balance_random;
  // The optimisation run as the relay refresh and the background rebuild
  // call it (its context carries the relay scope and the commit flag):
  // relay routes by store key; the coordinator's Optimize when empty.
  // Whether the first run has finished and whether an interface
  // optimisation runs (the coordinator's own when empty).
  std::function<adapter::RelayRouteMap(const runtime::Context& ctx, Ref<data::OptimizeRequest> request)> optimize_run;
  std::function<bool()> initial_optimize_done;
  std::function<bool()> iface_optimize_running;
};

struct Services {
  Services(const runtime::Context& ctx, CoordinatorOptions options);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The coordinator's own handle (aliasing its owner), set before the
  // assembly: what may outlive the coordinator reaches the parts through it.
  std::weak_ptr<Services> weak;

  // The device's side of every request and the session with the server.
  std::unique_ptr<DeviceInfo> device;
  std::unique_ptr<Session> session;
  // The data sync, the update poll and heartbeats.
  std::unique_ptr<DataSync> data_sync;
  // Dedicated-IP WireGuard tunnels.
  std::unique_ptr<DedicatedTunnels> dedicated;
  // User data, title states and visits.
  std::unique_ptr<UserData> user_data;
  // Server versions and GeoIP overrides.
  std::unique_ptr<Versions> versions;
  std::unique_ptr<OfflineQueue> offline_queue;
  // Client settings, protocol settings and gaming priority.
  std::unique_ptr<Settings> settings;
  // Requests, the data sync and the listeners; the account's role.
  std::unique_ptr<Messaging> messaging;
  std::unique_ptr<AccountDesk> account_desk;
  // The interface choice: the verified lists, the internet-down marks and
  // the default interface.
  std::unique_ptr<InterfaceChoice> interfaces;
  // The usage statistics and crash reports.
  std::unique_ptr<Statistics> stats;
  std::unique_ptr<Tickets> tickets;
  // The internet ping and health, the interface probe and the network
  // monitor views.
  std::unique_ptr<InternetPing> internet;
  std::unique_ptr<InterfaceProbe> probe;
  std::unique_ptr<NetworkMonitors> monitors;
  charts::OverviewStats overview;  // the overview chart's rings, fed by the ping and the traffic reports
  // The first optimisation once the first sync's account load and the
  // start's interface probe have ended.
  std::shared_ptr<runtime::Signal> first_iface_probe;  // under mu; made at stage 1

  runtime::Context ctx;
  runtime::Clock& clock;
  // The hooks each service was assembled with.
  HookWiring wiring;
  CoordinatorOptions options;
  std::shared_ptr<Handler> handler;
  // The request API over the link (SendRelayFailureReport goes through it).
  std::unique_ptr<Requests> requests;
  std::shared_ptr<EventBus> events;
  std::unique_ptr<Catalog> catalog;
  std::shared_ptr<ProfileRules> rules;
  std::shared_ptr<profiles::Profiles> profiles;
  TaskGroup tasks;
  // The chart loops; shared so that a loop never holds the coordinator.
  std::shared_ptr<std::atomic<int>> loops = std::make_shared<std::atomic<int>>(0);

  // The last answer of a kind kept as received (the routes table, which the
  // offline cache saves).
  std::mutex received_mu;
  std::map<int, Answer> received;

  std::mutex mu;  // the monitor registration and the first probe's signal
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> monitor_callback;
  bool monitor_registered = false;  // under mu

  IfaceEntryRTT entry_rtt;
  // Supplies every probe client of the observer's pools when set (tests,
  // benchmarks); set it before Start.
  observer::PingerHook probe_pinger_hook;
  std::shared_ptr<observer::RouteObserver> observer;
  std::unique_ptr<observer::TargetPlanner> probe_targets;

  // Dead entries, suspect servers and dropped relays.
  std::unique_ptr<deadentries::DeadEntryDesk> dead_entries;
  // The lag fix and the replan generations.
  std::unique_ptr<lagfix::LagFix> lag_fix;
  std::unique_ptr<profilelog::ProfileLogs> profile_logs;
  // Relay health, interface warm-up and the server route table.
  std::shared_ptr<RelayHealth> relay_health;
  std::shared_ptr<IfaceWarmup> warmup;
  std::shared_ptr<ServerRoutes> server_routes;
  RelayRouteStore relay_routes;
  OptimizeProgress optimize_progress;
  // The roles of the relay routes, the optimisation runs, the route
  // monitoring and the charts; made last, once every service they hold
  // exists.
  std::unique_ptr<roles::RelayRoutePlans> relay_route_plans;
  std::unique_ptr<roles::Optimizing> optimizing;
  std::unique_ptr<roles::RouteMonitoring> route_monitoring;
  std::unique_ptr<roles::ChartViews> chart_views;
  std::shared_ptr<EntryProber> entry_prober;
  // The optimisation runs and the node route store they fill.
  std::shared_ptr<OptimizeRunner> optimizer;
  PathPingCache path_pings;
  std::unique_ptr<RelayChooser> relay_chooser;
  // The direct-first and domestic trims, the geographic rules, the chain
  // heading and failure counts of the relay choice and path assembly.
  std::unique_ptr<RoutePolicy> route_policy;
  std::unique_ptr<RelayGeo> relay_geo;
  std::unique_ptr<ServerDirectoryView> directory;
  chainFailures chain_fails;
  std::unique_ptr<LegShortage> leg_shortage;
  std::shared_ptr<trackers::Registry> trackers;
  std::unique_ptr<trackers::Rejections> rejections;
  std::unique_ptr<trackers::AppTrafficView> app_traffic;
  std::unique_ptr<trackers::ConnectionCharts> conn_charts;
  // The connection, apps and traffic-report roles over the services above.
  std::unique_ptr<ConnectionDesk> connection_desk;
  std::unique_ptr<AppRules> app_rules;
  std::unique_ptr<TrafficReports> traffic_reports;
  std::shared_ptr<views::ProfileCharts> profile_charts;
  std::shared_ptr<views::LocationMonitors> location_monitors;
  std::unique_ptr<OfflineCache> offline_cache;
  std::unique_ptr<OfflineStores> offline_stores;  // the cache's sections in the stores
  std::unique_ptr<Account> account;
  legs::AdapterOrder adapter_order;
  std::unique_ptr<legs::LegPlanner> leg_planner;
  std::unique_ptr<legs::LoadBalancer> load_balance;
  std::shared_ptr<legs::AdapterNetworks> adapter_networks;
  // The relay and interface roles over the services above (made last).
  std::unique_ptr<RelaySelection> relay_selection;
  std::unique_ptr<InterfacePlanning> interface_planning;
  std::unique_ptr<InterfaceListing> interface_listing;
  std::unique_ptr<GamingSwitch> gaming;
  // Background server re-measurement, the relay route refresh and its
  // publication, probe figures into the relay routes.
  std::shared_ptr<ProbePublisher> probe_publisher;
  std::unique_ptr<freshness::RelayRefresh> relay_refresh;
  std::unique_ptr<freshness::ServerRefresh> server_refresh;
  // Lag judgement and repair, leg probe records, the transport learner and
  // leg switching.
  std::shared_ptr<lagrepair::TransportLearner> transports = std::make_shared<lagrepair::TransportLearner>();
  std::shared_ptr<lagrepair::ProtocolProbes> leg_probes = std::make_shared<lagrepair::ProtocolProbes>();
  std::unique_ptr<lagrepair::LagRepair> lag_repair;
  std::unique_ptr<lagrepair::LegSwitcher> leg_switcher;
  std::unique_ptr<statistics::LagSwapJudge> lag_judge;
};

}  // namespace velkor::coordinator
