// Relay health: whether a relay's service answers (checked while routes are
// assembled, confirmed over several rounds in the background), the
// diagnosis of relays whose live traffic failed, unavailable marks on relay
// route keys, the failure reports to the server, the live verification of a
// freshly chosen relay route, and the registry of running relay sessions
// (sessions.h) that republished routes and profile changes reach.
//
// Locks: diagnosis_mu_, live_verify_mu_, failures_.mu, the sessions' and
// the marks' locks are leaf locks; none is held while probing, sending,
// publishing or calling a hook. Work that probes runs on tasks of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/control/finder.h"
#include "common/logger/logger.h"
#include "common/uuid/uuid.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/serverlegs.h"
#include "coordinator/relays/marks.h"
#include "coordinator/relays/servers.h"
#include "coordinator/relays/sessions.h"
#include "data/fwd.h"
#include "protocol/vrn/client/client.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace data {
class RelayFailureReport;
}

namespace velkor::coordinator {

inline constexpr runtime::Duration kServiceProbeTimeout = std::chrono::milliseconds(1500);
inline constexpr runtime::Duration kConfirmProbeTimeout = std::chrono::milliseconds(2500);
inline constexpr runtime::Duration kCheckProvenForConfirm = std::chrono::seconds(120);
inline constexpr runtime::Duration kCheckProvenForDiagnosis = std::chrono::hours(1);
inline constexpr runtime::Duration kServerAliveWindow = std::chrono::seconds(120);
inline constexpr runtime::Duration kDeadServerBan = std::chrono::minutes(10);
inline constexpr runtime::Duration kDiagnosisEvery = std::chrono::seconds(10);
inline constexpr runtime::Duration kDiagnosisTimeout = std::chrono::seconds(8);
inline constexpr runtime::Duration kRelayDownFirst = std::chrono::seconds(120);
inline constexpr runtime::Duration kRelayDownMax = std::chrono::seconds(1800);
inline constexpr runtime::Duration kRelayDownKeep = std::chrono::seconds(30);
inline constexpr runtime::Duration kRecheckBefore = std::chrono::seconds(15);
inline constexpr runtime::Duration kLiveVerifyEvery = std::chrono::seconds(4);
inline constexpr runtime::Duration kLiveVerifyBudget = std::chrono::seconds(5);
inline constexpr runtime::Duration kDataPlaneUnavailable = std::chrono::seconds(45);
// The diagnosis trigger of a relay session that gave up.
inline constexpr std::string_view kLostSessionTrigger = "lost-session";
// A connection receives on a relay when its last download is this recent.
inline constexpr runtime::Duration kReceivingWindow = std::chrono::seconds(5);
inline constexpr runtime::Duration kFailureDedupe = std::chrono::seconds(300);
inline constexpr runtime::Duration kFailureMaxAge = std::chrono::seconds(1800);
inline constexpr size_t kFailureQueueMax = 50;

using CredentialsPtr = std::shared_ptr<const data::CredentialsPayload>;
using RelayCheckDial = protocol::vrn::client::RelayCheckDial;

// The tunnel's relay check: (context, dial, path, service port, TCP,
// credentials) -> time until the answer. Process-wide, set to the tunnel's
// CheckRelay; nothing in the program replaces it.
using RelayCheckHook = std::function<Result<runtime::Duration>(
    const runtime::Context& ctx, const RelayCheckDial& dial, const data::NodeRoute* path, uint16_t port, bool tcp,
    CredentialsPtr credentials)>;
extern RelayCheckHook relayCheckHook;

class RelayHealth;
// Whether the chain of a path answers echo probes over an internet (empty:
// unbound). Process-wide, set to the entry prober's chain verification with
// two probes.
using ChainVerifyHook = std::function<bool(RelayHealth& health, const runtime::Context& ctx, std::string_view iface,
                                           const data::NodeRoute* path, std::string_view transport)>;
extern ChainVerifyHook chainVerifyHook;

// One tracked connection as relay health reads it.
struct RelayConnView {
  std::string node_id;  // the chosen node's id; empty without one
  bool closed = false;
  int64_t download = 0;
  std::shared_ptr<const data::RelayRoute> relay_route;
  runtime::MonoTime last_download{};  // the zero time: never received
};

// What a sent failure report came back with.
struct ReportOutcome {
  Error err;              // transport failure, or no answer
  bool success = false;
  std::string error_text;  // the server's error of a refused report
};

// What relay health takes from the coordinator.
struct RelayHealthHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;

  // The relay route store.
  std::function<RelayRoutePtr(std::string_view key)> relay_route;
  std::function<RelayRoutePatch()> relay_routes;
  std::function<CredentialsPtr()> credentials;
  std::function<std::shared_ptr<const data::ServerVersion>()> server_version;
  std::function<NodeMap()> nodes;

  // Interfaces: the available names of a family, the user's adapter order,
  // the internet-down mark and the network manager's finder (none: checks
  // dial unbound).
  std::function<std::vector<std::string>(bool ipv6)> available_interfaces;
  std::function<std::vector<std::string>(std::vector<std::string> names)> ordered_interfaces;
  std::function<bool(std::string_view iface)> interface_internet_down;
  std::function<std::shared_ptr<common::control::InterfaceFinder>()> interface_finder;

  // The tracked connections, visited one by one.
  std::function<void(const std::function<void(const RelayConnView&)>& visit)> each_connection;

  // The dead-entry memory: ban a server, lift a ban (true when there was
  // one), republish a relay's routes through it, forget a dropped relay
  // route, ask for the affected profiles' logs.
  std::function<void(std::string_view addr, runtime::Duration d)> ban_server;
  std::function<bool(std::string_view addr)> unban_server;
  std::function<void(std::string_view relay_id)> republish_relay_routes;
  std::function<void(std::string_view route_key)> clear_dropped_relay;
  std::function<void(std::string_view relay_id, std::string_view trigger)> report_relay_problem;
  // The same memory's servers that answered: note one alive now (which
  // lifts its ban), ask whether any of some answered within a window.
  std::function<void(std::string_view addr)> note_alive;
  std::function<bool(const std::vector<std::string>& addrs, runtime::Duration window)> alive_within;

  // The route observer: path events, patches (filtered, stored, notified),
  // its own copy of a route.
  std::function<void(adapter::RelayPathEvent event)> notify_path_event;
  std::function<void(const RelayRoutePatch& patch)> publish_relay_route_patch;
  std::function<void(std::string_view key, RelayRoutePtr route)> update_route;

  // The chain verification of entry probing (path, transport, probes,
  // interface; empty for unbound).
  std::function<RoutePtr(const runtime::Context& ctx, const data::NodeRoute* path, std::string_view transport,
                         int count, std::string_view iface)>
      verify_chain;

  // Failure reports: the statistics switch, whether the server can be
  // reached, the request (waits for the reply) and the report's fields.
  std::function<bool()> statistics_enabled;
  std::function<bool()> can_sync;
  std::function<ReportOutcome(const data::RelayFailureReport& report)> send_report;
  std::function<std::string()> device_hash;
  std::string app_version;
  std::string client_version;

  // Tests: the whole check on an internet in place of the dial and the
  // process-wide check, and the chain verification in place of the
  // process-wide one.
  std::function<Result<runtime::Duration>(const runtime::Context& ctx, const std::string& iface,
                                          const data::NodeRoute* path, uint16_t port, bool tcp, CredentialsPtr creds)>
      check_relay_on;
  ChainVerifyHook chain_verify;
};

enum class RelayVerdict { kUnknown = 0, kFine = 1, kServiceDown = 2, kUnreachable = 3 };
std::string_view VerdictText(RelayVerdict v);

enum class ServiceCheck { kUnknown = 0, kAnswered = 1, kSilent = 2 };

struct DiagnosisPath {
  std::shared_ptr<const data::NodeRoute> route;
  int ver = 4;
  std::string proto;
};

struct DiagnosisResult {
  RelayVerdict verdict = RelayVerdict::kUnknown;
  bool echo_answered = false;
  int paths_checked = 0;
  int edge_paths_checked = 0;
};

struct ServiceAnswer {
  std::shared_ptr<const data::NodeRoute> path;
  std::string iface;
  runtime::Duration took{};
};

// The relay id of a relay route key: the text before the last "-ipv4-"
// (else "-ipv6-") when that marker is not at the start, else the key.
std::string relayIDFromRouteTag(std::string_view key);
bool isIPv4Addr(std::string_view addr);
std::string ipVersionName(int ver);
// The compact duration text: 45s, 2m0s, 10m0s.
std::string compactDuration(runtime::Duration d);

// The failure reports waiting to go out, oldest first.
class RelayFailureQueue {
 public:
  using ReportPtr = std::shared_ptr<data::RelayFailureReport>;
  // Forgets keys queued kFailureDedupe or longer ago; a known key drops the
  // report; otherwise queues it (the oldest beyond kFailureQueueMax go).
  bool add(const std::string& key, ReportPtr report, runtime::WallTime now);
  // Drops reports made more than kFailureMaxAge before now; the oldest left.
  ReportPtr next(runtime::WallTime now);
  // Removes the report when it is still at the front.
  void done(const ReportPtr& report);
  size_t size();

  std::atomic<bool> sending{false};

 private:
  std::mutex mu_;
  std::deque<ReportPtr> pending_;
  std::map<std::string, runtime::WallTime> reported_;
};

class RelayHealth : public std::enable_shared_from_this<RelayHealth> {
 public:
  explicit RelayHealth(RelayHealthHooks hooks);

  // Service check and confirmation.
  ServiceCheck relayServiceCheck(const runtime::Context& ctx, const std::string& relay_id, const std::string& addr,
                                 int ver, const std::string& transport,
                                 const std::vector<std::shared_ptr<const data::NodeRoute>>& paths);
  std::optional<ServiceAnswer> askRelayService(const runtime::Context& ctx, const std::string& label,
                                               const std::vector<std::shared_ptr<const data::NodeRoute>>& paths,
                                               size_t at_most, size_t workers, runtime::Duration timeout,
                                               std::vector<std::string> ifaces, uint16_t port, int ver,
                                               const std::string& transport, CredentialsPtr creds);
  Result<runtime::Duration> checkRelayOn(const runtime::Context& ctx, const std::string& iface,
                                         const data::NodeRoute* path, uint16_t port, bool tcp, CredentialsPtr creds);
  // The check itself: the dial bound to the interface and the process-wide
  // relay check (checkRelayOn without the test hook).
  Result<runtime::Duration> checkRelayOnDirect(const runtime::Context& ctx, const std::string& iface,
                                               const data::NodeRoute* path, uint16_t port, bool tcp,
                                               CredentialsPtr creds);
  std::vector<std::string> relayCheckInternets(int ver);
  using ConfirmFunc = std::function<void(const std::string& key, const std::string& addr, int ver,
                                         const std::string& transport, RelayRoutePtr route)>;
  void confirmSilentRelay(const std::string& key, const std::string& addr, int ver, const std::string& transport,
                          RelayRoutePtr route, const ConfirmFunc& confirm);
  // The servers banned, revived and alive (servers.h).
  DeadServers& Servers() { return *servers_; }

  // Diagnosis.
  std::vector<DiagnosisPath> relayDiagnosisPaths(const std::string& relay_id);
  DiagnosisResult diagnoseRelay(const runtime::Context& ctx, const std::string& relay_id);
  std::string relayAddrOf(const std::string& relay_id);
  // True when a diagnosis was started.
  // After a lost session the relay is held out of new choices until the
  // verdict (at most the diagnosis' time-out): the game's next flow comes
  // within milliseconds of the give-up and would go back to the same relay.
  bool scheduleRelayDiagnosis(const std::string& relay_id, const std::string& trigger);
  void applyRelayDiagnosis(const std::string& relay_id, const std::string& trigger, const DiagnosisResult& r);
  // Lifts the marks of a relay that end no later than held.
  void releaseHeld(const std::string& relay_id, runtime::MonoTime held);
  void recheckRelayLater(const std::string& relay_id, runtime::Duration d);

  // Live chain verification and data-plane failures.
  void scheduleLiveRelayChainVerify(const std::string& relay_id, const common::metadata::Socksaddr& destination,
                                    std::string_view network, RelayRoutePtr route);
  bool tryBeginLiveChainVerify(const std::string& key);
  void runLiveRelayChainVerify(const std::string& key, const std::string& relay_id, const std::string& addr,
                               const std::string& network, const common::metadata::Socksaddr& destination,
                               const std::vector<std::shared_ptr<const data::NodeRoute>>& paths);
  std::set<std::string> liveRelayPathKeys(const std::string& relay_id);
  int relayConnectionsReceiving(const std::string& relay_id);
  void MarkRelayDataPlaneUnreachable(const std::string& relay_id, const common::metadata::Socksaddr& destination,
                                     std::string_view network, const std::string& reason);

  // Unavailable marks, proven relay checks and down streaks (marks.h).
  RelayMarks& Marks() { return *marks_; }

  // Failure reports.
  void ReportFailedRelay(const adapter::FailedRelayReport& report);
  void sendRelayFailures();
  RelayFailureQueue& Failures() { return failures_; }

  // The registry of running relay sessions (sessions.h).
  RelaySessions& Sessions() { return sessions_; }

  const RelayHealthHooks& Hooks() const { return hooks_; }
  int RunningTasks() const { return tasks_.load(); }

 private:
  void Log(common::logger::Level level, const std::string& text);
  // False when the task could not start (fn has not run).
  bool Spawn(const char* name, std::function<void()> fn);
  // Waits d on the clock; false when the coordinator's context ended first.
  bool Wait(runtime::Duration d);
  bool haveCheckPrerequisites(CredentialsPtr* creds, uint16_t* port);

  RelayHealthHooks hooks_;
  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};

  std::shared_ptr<RelayMarks> marks_;
  std::shared_ptr<DeadServers> servers_;

  std::mutex diagnosis_mu_;
  std::map<std::string, runtime::MonoTime> diagnosed_at_;

  std::mutex live_verify_mu_;
  std::map<std::string, runtime::MonoTime> live_verify_last_;

  RelayFailureQueue failures_;
  RelaySessions sessions_;
};

}  // namespace velkor::coordinator
