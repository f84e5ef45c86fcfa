// The coordinator: the engine service that keeps the session with the
// coordination server. It owns the server link, the request API, the
// catalogue stores and the event bus, connects (WebSocket with the HTTP sync
// as fallback, or HTTP alone), checks the session, runs the data sync and
// its heartbeat loop, and assembles every later service of the coordinator
// (relays, legs, optimisation, observation, statistics, charts) with the
// hooks that join them (the wiring test checks that none is left unset).
//
// Locks: mu_ guards the session and link fields below it; it is held only
// for short sections, never across a dial, a request or a sync, and is taken
// before the handler's locks. No callback runs under it.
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

class Coordinator;
// The recovery's re-measurement of one relay within a limit, process-wide
// and replaceable; it starts as the coordinator's relay route refresh
// without forcing.
using RelayRecoveryHook = std::function<void(Coordinator* c, const std::string& relay_id, runtime::Duration limit)>;
RelayRecoveryHook& relayRecoveryHook();
// The re-measurement of a relay whose paths lost their server route,
// process-wide and replaceable; it starts as the coordinator's relay route
// refresh within kRefreshLimit, forced.
using LostRouteRefreshHook = std::function<void(Coordinator* c, const std::string& relay_id)>;
LostRouteRefreshHook& lostRouteRefreshHook();

class Coordinator : public adapter::Coordinator,
                    public std::enable_shared_from_this<Coordinator> {
 public:
  static std::shared_ptr<Coordinator> New(const runtime::Context& ctx, CoordinatorOptions options);
  ~Coordinator() override;

  std::string Name() const override { return "coordinator"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // Its roles, each answered by itself until the role moves to its service.
  adapter::CoordinatorLink& ServerLink() override { return *session; }
  adapter::ServerMessages& Messages() override { return *messaging; }
  adapter::ServerAccount& UserAccount() override { return *account_desk; }
  adapter::ServerData& Data() override { return *rules_; }
  adapter::ServerCatalogue& Catalogue() override { return *catalog_; }
  adapter::UserStates& User() override { return *user_data; }
  adapter::ClientSettingsStore& ClientSettings() override { return *settings; }
  adapter::ServerRouteTable& RouteList() override { return *data_sync; }
  adapter::ProfileDrafts& Drafts() override { return *profiles_; }
  adapter::Optimizer& Optimization() override { return *relay_route_plans_; }
  adapter::OptimizeRuns& Runs() override { return *optimizing_; }
  adapter::RouteMonitor& Monitoring() override { return *route_monitoring_; }
  adapter::RelaySelector& Selection() override { return *relay_selection_; }
  adapter::InterfacePlanner& Planning() override { return *interface_planning_; }
  adapter::InterfaceList& Interfaces() override { return *interface_listing_; }
  adapter::LoadBalancing& Balancing() override { return *load_balance_; }
  adapter::InternetPingTarget& PingTarget() override { return *internet; }
  adapter::GamingMode& GameMode() override { return *gaming_; }
  adapter::ConnectionStatsProvider& Stats() override { return *connection_desk_; }
  adapter::SessionRatings& Ratings() override { return *stats; }
  adapter::AppTrafficRules& Apps() override { return *app_rules_; }
  adapter::TrafficReporter& Traffic() override { return *traffic_reports_; }
  adapter::ChartProvider& Charts() override { return *chart_views_; }
  adapter::WireGuardTunnels& WireGuard() override { return *dedicated; }
  adapter::TicketDesk& Support() override { return *tickets; }

  // The device's side of every request and the session with the server
  // (session.h).
  std::unique_ptr<DeviceInfo> device;
  std::unique_ptr<Session> session;
  // The data sync, the update poll and heartbeats (datasync.h).
  std::unique_ptr<DataSync> data_sync;

  // Dedicated-IP WireGuard tunnels (dedicatedtunnels.h).
  std::unique_ptr<DedicatedTunnels> dedicated;
  // User data, title states and visits (titles.h).
  std::unique_ptr<UserData> user_data;

  // Title categories and the profile desk: overrides, title route settings,
  // drafts (drafting.cpp).
  std::vector<data::TitleCategory> GetTitleCategories();
  profiles::Profiles& ProfileDesk() { return *profiles_; }
  // A node may serve the group: any node for an empty or unknown group,
  // else one its node list names (every node when the list is empty).
  bool MatchesNodeGroup(const data::Node& node, std::string_view group_id);

  // Server versions and GeoIP overrides (versions.cpp).
  std::unique_ptr<Versions> versions;

  // The offline write queue (offlinequeue.h).
  std::unique_ptr<OfflineQueue> offline_queue;

  // Client settings, protocol settings and gaming priority (settings.h).
  std::unique_ptr<Settings> settings;

  // Requests, the data sync and the listeners (messaging.h); the account's
  // role (accountdesk.h).
  std::unique_ptr<Messaging> messaging;
  std::unique_ptr<AccountDesk> account_desk;
  // The account record, the JSON interface, the credentials and the
  // offline cache (accounts.cpp).
  Account& Accounts() { return *account_; }
  OfflineCache& Offline() { return *offline_cache_; }


  // The interface choice (interfacechoice.h): the verified lists, the
  // internet-down marks and the default interface.
  std::unique_ptr<InterfaceChoice> interfaces;

  // The usage statistics and crash reports (statistics.h).
  std::unique_ptr<Statistics> stats;

  // Support tickets (tickets.h).
  std::unique_ptr<Tickets> tickets;

  Handler& Link() { return *handler_; }
  // The request API over the link (SendRelayFailureReport goes through it).
  Requests& RequestAPI() { return *requests_; }
  Catalog& Stores() { return *catalog_; }
  EventBus& Events() { return *events_; }
  // The last answer of a kind kept as received (the routes table, which the
  // offline cache saves).
  Answer Received(data::ServerMessage type);
  IfaceEntryRTT& EntryRTTs() { return entry_rtt_; }

  // Relay health (relayhealth.cpp).
  RelayHealth& Relays() { return *relay_health_; }
  // Interface warm-up and the server route table (relayhealth.cpp).
  IfaceWarmup& Warmup() { return *warmup_; }
  ServerRoutes& Routes() { return *server_routes_; }
  // Tells the relay sessions of every stored state's multipath or
  // prevent-disconnect profile to re-plan.
  void NotifyMultipathRelayProfiles();
  // The option's hook when set, else the sessions registered for the profile.
  void NotifyRelayProfileUpdated(const std::string& profile_id);
  // A routes answer or push: the table stored, its change applied.
  Error HandleRoutesData(const data::SMCMessage& m);

  // Connection hooks: every routed stream and flow is wrapped in a tracker
  // (connections.cpp).
  std::shared_ptr<adapter::Conn> RoutedConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                                  const adapter::InboundContext& metadata,
                                                  std::shared_ptr<adapter::Rule> matched_rule,
                                                  std::shared_ptr<adapter::Outbound> outbound) override;
  std::shared_ptr<adapter::PacketConn> RoutedPacketConnection(const runtime::Context& ctx,
                                                              std::shared_ptr<adapter::PacketConn> conn,
                                                              const adapter::InboundContext& metadata,
                                                              std::shared_ptr<adapter::Rule> matched_rule,
                                                              std::shared_ptr<adapter::Outbound> outbound) override;
  trackers::AppTrafficView& AppTraffic() { return *app_traffic_; }
  // The chart loop's once-a-second sample (Unix ms).
  void SampleConnTraffic(int64_t now) { conn_charts_->SampleConnTraffic(now); }
  // Profile charts, route diagrams and location monitors (chartviews.cpp).
  views::ProfileCharts& ProfileChartViews() { return *profile_charts_; }
  views::LocationMonitors& LocationMonitorViews() { return *location_monitors_; }
  trackers::Registry& Trackers() { return *trackers_; }
  trackers::Rejections& Rejections() { return *rejections_; }

  // Relay choice, relay routes, leg shortage and the forwarded operations
  // (relayselect.cpp).
  RelayRouteStore& RelayRoutes() { return relay_routes_; }
  RelayChooser& Chooser() { return *relay_chooser_; }
  // The direct-first and domestic trims, the geographic rules, the chain
  // heading and failure counts of the relay choice and path assembly.
  RoutePolicy& RoutePolicies() { return *route_policy_; }
  RelayGeo& RelayGeography() { return *relay_geo_; }
  ChainHeading chainHeading() { return relay_geo_->chainHeading(); }
  chainFailures& chainFails() { return chain_fails_; }
  OptimizeProgress& optimizeProgress() { return optimize_progress_; }
  // The first data sync shows an optimisation on its way until it starts.
  void markOptimizePending() { optimize_progress_.markPending(optimizeRunning()); }
  void clearOptimizePending() { optimize_progress_.clearPending(optimizeRunning()); }
  bool optimizeRunning() {
    return (optimizer_ && optimizer_->optimizeRunning()) || (options_.optimize_running && options_.optimize_running());
  }
  // Removes a relay route key and tells the front end ("relay-routes" with
  // the key and an empty record); nothing when the key is not stored.
  void clearRelayRouteTag(const std::string& key, const std::string& relay_id, const std::string& addr,
                          int ip_version, const std::string& transport, const std::string& reason);
  // A bucket's record through the server route and dead-entry checks; with
  // commit also stored and announced to the relay's sessions.
  adapter::Ref<data::RelayRoute> storeAssembledRelayRoute(const std::string& key, adapter::Ref<data::RelayRoute> record,
                                                          bool commit);
  // Interface names of the progress record and of the path pings.
  // The optimisation runs and the node route store they fill
  // (optimizing.cpp, coordinator/optimize).
  OptimizeRunner& Optimizer() { return *optimizer_; }
  bool initialOptimizeDone() { return optimizer_ && optimizer_->initialOptimizeDone(); }
  // Path key to the usable stored paths under the key; none when nothing is stored.
  std::optional<std::map<std::string, PathRef>> previousRoutes(std::string_view relay_route_key);
  adapter::RefList<data::NodeRoute> pinDomesticRoute(const adapter::RefList<data::NodeRoute>& paths, int limit) {
    return route_policy_->pinDomesticRoute(paths, limit);
  }
  void correctUDPRelays() { relay_geo_->correctUDPRelays(); }
  // Re-measures one relay's routes and publishes the merged result (the
  // options' refresh_relay_route instead when set).
  void refreshWatchedRelayRoute(const std::string& relay_id, runtime::Duration limit, bool force);
  LegShortage& Legs() { return *leg_shortage_; }
  // The route observer (routeobserver.cpp, coordinator/observer).
  void StartWatchingRoute(std::string_view route_tag, Ref<data::RelayRoute> route,
                          const common::uuid::UUID& connection_id);
  observer::RouteObserver* RouteObserverOf() { return observer_.get(); }
  charts::RouteChartStore* RouteChartsOf() { return options_.chart_store.get(); }
  // The watched-route keys of a relay node's live connections.
  std::vector<std::string> activeRelayTagsForNode(std::string_view node_id);
  // Supplies every probe client of the observer's pools when set (tests,
  // benchmarks); set it before Start.
  void SetProbePingerHook(observer::PingerHook hook) { probe_pinger_hook_ = std::move(hook); }
  // The tracked connection's profile asks for game packets.
  bool RouteCarriesGamePackets(const common::uuid::UUID& connection_id);
  // The interface probe (interfaceprobe.h), the internet ping and health
  // (internetping.h) and the network monitor views (netmonitor.h).
  std::unique_ptr<InternetPing> internet;
  std::unique_ptr<InterfaceProbe> probe;
  std::unique_ptr<NetworkMonitors> monitors;
  charts::OverviewStats overview;  // the overview chart's rings, fed by the ping and the traffic reports
  // The first optimisation once the first sync's account load and the
  // start's interface probe have ended.
  std::shared_ptr<runtime::Signal> first_iface_probe_;  // under mu_; made at stage 1
  // The route observer's internet ping series and internet fault test.
  void WireInternetIntoObserver(observer::ObserverHooks& h);
  observer::RouteObserver& Observer() { return *observer_; }

  // Leg planning, load balance, the adapter order and adapter networks
  // (legplanning.cpp, coordinator/legs).
  std::vector<std::string> OrderedInterfaces(const std::vector<std::string>& names) {
    return adapter_order_.orderedInterfaces(names);
  }
  // GET_CLIENT_INFO through the interface, the hosts in rotation from the
  // next-host index (local hosts skipped); null when no host was tried.
  Result<legs::ClientInfoPtr> FetchClientInfoVia(const std::string& iface);
  legs::LegPlanner& LegPlanning() { return *leg_planner_; }
  // The estimated latency of a stored path from the interface's entry round
  // trips (whole ms, 0 none).
  int32_t entryRTTLatency(std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                          std::string_view network, const data::NodeRoute& path);

  // Dead entries, suspect servers and dropped relays (deadentries.cpp).
  deadentries::DeadEntryDesk& DeadEntryMemory() { return *dead_entries_; }

  // The lag fix and the replan generations (lagfixing.cpp, coordinator/lagfix).
  lagfix::LagFix& LagFixing() { return *lag_fix_; }
  // Profile log reports (profilelogs.cpp, coordinator/profilelog).
  profilelog::ProfileLogs& ProfileLogReports() { return *profile_logs_; }
  legs::LoadBalancer& LoadBalance() { return *load_balance_; }
  legs::AdapterNetworks& AdapterNets() { return *adapter_networks_; }

  // The hooks each service was assembled with.
  const HookWiring& Wiring() const { return wiring_; }
  bool AwaitClosedTasks(runtime::Duration limit, int* left = nullptr) override;
  // Every optional contract, each answered by its service.
  adapter::OptionalContracts Optional() override;
  // Tasks of the coordinator still running (tests wait for them). The chart
  // loops and the route observer's loop and rounds run for the engine's
  // whole life, so they count only once its context ended: what uses the
  // clock must be gone before the clock is.
  int RunningTasks() const {
    return tasks_.Running() + handler_->RunningTasks() + events_->Pending() + rules_->Pending() + profiles_->Pending() +
           relay_health_->RunningTasks() + warmup_->RunningTasks() + server_routes_->RunningTasks() +
           probe_publisher_->RunningTasks() +
           (optimizer_ ? optimizer_->RunningTasks() : 0) + (options_.iface_runs ? options_.iface_runs->RunningTasks() : 0) +
           (ctx_.Err() ? loops_->load() + (observer_ ? observer_->RunningTasks() : 0) : 0);
  }

 private:
  Coordinator(const runtime::Context& ctx, CoordinatorOptions options);
  void Init();
  void InitRouteObserver();
  void InitChartStore();
  void InitTrackers();
  void InitChartViews();
  void InitProfiles();
  void InitRelayHealth();
  void InitDeadEntries();
  void InitLagFix();
  void InitProfileLogs();
  void InitAccount();
  void InitRelayChoice();
  void InitRelayGeo();
  void startUDPRelayCorrection();
  void InitLegs();
  void Spawn(const char* name, std::function<void()> fn);
  void OnStatus(ConnectionStatus status);
  Error StoreReceived(const data::SMCMessage& m);
  void FlushOfflineQueue();
  void Log(common::logger::Level level, const std::string& text);
  void Startup(const std::string& line);
  std::shared_ptr<adapter::NetworkManager> Network() { return options_.network.lock(); }

  runtime::Context ctx_;
  runtime::Clock& clock_;
  HookWiring wiring_;
  CoordinatorOptions options_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Requests> requests_;
  std::shared_ptr<EventBus> events_;
  std::unique_ptr<Catalog> catalog_;
  std::shared_ptr<ProfileRules> rules_;
  std::shared_ptr<profiles::Profiles> profiles_;
  TaskGroup tasks_;
  // The chart loops; shared so that a loop never holds the coordinator.
  std::shared_ptr<std::atomic<int>> loops_ = std::make_shared<std::atomic<int>>(0);



  std::mutex received_mu_;
  std::map<int, Answer> received_;

  std::mutex mu_;  // the monitor registration and the first probe's signal

  void InitInternet();
  void AfterInterfaceAvailabilityChanged(const std::vector<std::string>& added, bool changed);
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> monitor_callback_;
  bool monitor_registered_ = false;  // under mu_

  IfaceEntryRTT entry_rtt_;
  observer::PingerHook probe_pinger_hook_;
  std::shared_ptr<observer::RouteObserver> observer_;
  std::unique_ptr<observer::TargetPlanner> probe_targets_;

  std::unique_ptr<deadentries::DeadEntryDesk> dead_entries_;
  std::unique_ptr<lagfix::LagFix> lag_fix_;
  std::unique_ptr<profilelog::ProfileLogs> profile_logs_;
  std::shared_ptr<RelayHealth> relay_health_;
  std::shared_ptr<IfaceWarmup> warmup_;
  std::shared_ptr<ServerRoutes> server_routes_;
  RelayRouteStore relay_routes_;
  OptimizeProgress optimize_progress_;
  void InitOptimizer();
  // The roles of the relay routes, the optimisation runs, the route
  // monitoring and the charts, over this coordinator's services; made last
  // in Init, once every service they hold exists.
  void InitOptimizationRoles();
  std::unique_ptr<roles::RelayRoutePlans> relay_route_plans_;
  std::unique_ptr<roles::Optimizing> optimizing_;
  std::unique_ptr<roles::RouteMonitoring> route_monitoring_;
  std::unique_ptr<roles::ChartViews> chart_views_;
  // notify_all_relay_profiles, or every profile with a relay session.
  void NotifyAllRelayProfiles();
  // The entry prober's hooks over this coordinator's interfaces.
  ProbeHooks InterfaceProbeHooks();
  std::shared_ptr<EntryProber> entry_prober_;
  std::shared_ptr<OptimizeRunner> optimizer_;
  PathPingCache path_pings_;
  std::unique_ptr<RelayChooser> relay_chooser_;
  std::unique_ptr<RoutePolicy> route_policy_;
  std::unique_ptr<RelayGeo> relay_geo_;
  std::unique_ptr<ServerDirectoryView> directory_;
  chainFailures chain_fails_;
  std::unique_ptr<LegShortage> leg_shortage_;
  std::shared_ptr<trackers::Registry> trackers_;
  std::unique_ptr<trackers::Rejections> rejections_;
  std::unique_ptr<trackers::AppTrafficView> app_traffic_;
  std::unique_ptr<trackers::ConnectionCharts> conn_charts_;
  // The connection, apps and traffic-report roles over the services above.
  std::unique_ptr<ConnectionDesk> connection_desk_;
  std::unique_ptr<AppRules> app_rules_;
  std::unique_ptr<TrafficReports> traffic_reports_;
  std::shared_ptr<views::ProfileCharts> profile_charts_;
  std::shared_ptr<views::LocationMonitors> location_monitors_;
  charts::StoreHooks StatsChartHooks();
  std::unique_ptr<OfflineCache> offline_cache_;
  std::unique_ptr<OfflineStores> offline_stores_;  // the cache's sections in the stores
  std::unique_ptr<Account> account_;
  legs::AdapterOrder adapter_order_;
  std::unique_ptr<legs::LegPlanner> leg_planner_;
  std::unique_ptr<legs::LoadBalancer> load_balance_;
  std::shared_ptr<legs::AdapterNetworks> adapter_networks_;
  // The relay and interface roles over the services above (made last in
  // Init).
  void InitRelaySelection();
  void InitInterfacePlanning();
  std::unique_ptr<RelaySelection> relay_selection_;
  std::unique_ptr<InterfacePlanning> interface_planning_;
  std::unique_ptr<InterfaceListing> interface_listing_;
  std::unique_ptr<GamingSwitch> gaming_;

 public:
  // Background server re-measurement, the relay route refresh and its
  // publication, probe figures into the relay routes (freshness.cpp,
  // coordinator/freshness).
  // The options' optimize_relay_fresh when set.
  void optimizeRelayFresh(const std::string& relay_id);
  std::vector<std::string> relayOptimizeItems(const std::string& relay_id, bool all_entries);
  int desiredRouteSlotsForNode(const std::string& relay_id);
  // A probe round's answered slots into the store, the connections and the
  // watched route.
  void propagateProbeMetrics(const std::string& route_key, const std::vector<charts::ProbedRouteSlot>& slots);
  freshness::RelayRefresh& RelayRefreshing() { return *relay_refresh_; }
  freshness::ServerRefresh& ServerRefreshing() { return *server_refresh_; }
  NodeRouteStore& NodeRoutes() { return optimizer_->NodeRoutes(); }

 private:
  void InitFreshness();
  void EachRouteFlow(const std::function<void(const freshness::RouteFlow&)>& visit);
  freshness::ProbeMetricSources ProbeMetricSourcesOf();
  std::shared_ptr<ProbePublisher> probe_publisher_;
  std::unique_ptr<freshness::RelayRefresh> relay_refresh_;
  std::unique_ptr<freshness::ServerRefresh> server_refresh_;

 public:
  // Lag judgement and repair, leg probe records, the transport learner and
  // leg switching (lagrepairing.cpp, coordinator/lagrepair).
  // The tunnel's link reports go to the route charts, which hand them on
  // to feedLegProbes and feedLegCarry.
  void feedLegProbes(const std::string& route_key, const adapter::LinkQuality* q);
  void feedLegCarry(const adapter::LinkQuality* q);
  lagrepair::Allowance internetAllowance(std::string_view iface);
  std::set<std::string> livePathsInUse(const std::string& route_key);
  lagrepair::LegLatencies measuredLegLatency(const std::string& route_key);
  // Distinct profile ids of the live connections on a relay route key.
  std::vector<std::string> profileIdsOnRoute(std::string_view route_key);
  lagrepair::BetterLegs betterLegs(const std::string& profile_id, const std::string& route_key);
  lagrepair::TransportLearner& Transports() { return *transports_; }
  lagrepair::ProtocolProbes& LegProbeRecords() { return *leg_probes_; }
  lagrepair::LagRepair* LagRepairing() { return lag_repair_.get(); }

 private:
  void InitLagRepair();
  void CloseLagRepair();
  void LagRepairTargetHooks(observer::TargetHooks& h);
  void LagRepairObserverHooks(observer::ObserverHooks& h);
  void LagRepairViewHooks(views::ViewHooks& h);
  // Publication of a relay route patch (publishRelayRoutePatch).
  std::map<std::string, observer::RelayRoutePtr> PublishLagPatch(const std::string& relay_id,
                                                                 std::map<std::string, observer::RelayRoutePtr> patch);
  std::shared_ptr<lagrepair::TransportLearner> transports_ = std::make_shared<lagrepair::TransportLearner>();
  std::shared_ptr<lagrepair::ProtocolProbes> leg_probes_ = std::make_shared<lagrepair::ProtocolProbes>();
  std::unique_ptr<lagrepair::LagRepair> lag_repair_;
  std::unique_ptr<lagrepair::LegSwitcher> leg_switcher_;
  std::unique_ptr<statistics::LagSwapJudge> lag_judge_;
};

}  // namespace velkor::coordinator
