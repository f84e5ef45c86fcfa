// The coordinator as the programs assemble it (NewForEngine, which both
// `velkor --coordinator` and the desktop service call): every hook of every
// service is set, except the few below that are optional by design.
#include "coordinator/wiring.h"

#include <gtest/gtest.h>

#include <set>

#include "coordinator/coordinator.h"
#include "coordinator/engine.h"
#include "runtime/context.h"

namespace velkor::coordinator {
namespace {

struct Optional {
  std::string service;
  std::string path;
  const char* reason;
};

template <class H, class Member>
Optional Opt(const char* service, Member member, const char* reason) {
  return {service, HookPath<H>(member), reason};
}

// Hooks with a built-in answer when empty, test seams, and the traffic
// meter's, which exists only with packet capture.
std::vector<Optional> OptionalHooks() {
  return {
      Opt<observer::ObserverHooks>("observer", [](auto& h) -> auto& { return h.after_result; }, "test seam"),
      Opt<RelayHealthHooks>("relay_health", [](auto& h) -> auto& { return h.check_relay_on; },
                            "test seam: the process-wide relay check when empty"),
      Opt<RelayHealthHooks>("relay_health", [](auto& h) -> auto& { return h.chain_verify; },
                            "test seam: the process-wide chain verification when empty"),
      Opt<ProbeHooks>("entry_prober", [](auto& h) -> auto& { return h.new_pinger; }, "the real echo clients when empty"),
      Opt<ProbeHooks>("relay_health_prober", [](auto& h) -> auto& { return h.new_pinger; },
                      "the real echo clients when empty"),
      Opt<legs::LoadBalanceHooks>("load_balance", [](auto& h) -> auto& { return h.random53; }, "getrandom when empty"),
      Opt<trackers::AppTrafficHooks>("app_traffic", [](auto& h) -> auto& { return h.sleep; },
                                     "a sleep on the clock when empty"),
      Opt<RelayChoiceHooks>("relay_chooser", [](auto& h) -> auto& { return h.log_once_per_minute; },
                            "the choice's own once-a-minute gate when empty"),
      Opt<trackers::RejectHooks>("rejections", [](auto& h) -> auto& { return h.selection_text; },
                                 "the profile state's own selection text when empty"),
      Opt<AccountHooks>("account", [](auto& h) -> auto& { return h.request_context; },
                        "the coordinator's context when empty"),
      Opt<profiles::Hooks>("profiles", [](auto& h) -> auto& { return h.seen_programs; },
                           "the traffic meter's: none without packet capture"),
      Opt<profiles::Hooks>("profiles", [](auto& h) -> auto& { return h.traffic_rows; },
                           "the traffic meter's: none without packet capture"),
  };
}

// Every service the coordinator assembles notes its hooks.
const char* const kServices[] = {
    "account", "adapter_networks", "app_traffic", "catalog", "chart_store", "dead_entries", "entry_prober",
    "gateways", "iface_runs", "lag_fix", "lag_repair", "leg_planner", "leg_shortage", "leg_switcher",
    "load_balance", "observer", "offline_cache", "optimizer", "probe_publisher", "probe_targets", "profile_logs",
    "probe_metrics", "profile_rules", "profiles", "rejections", "relay_chooser", "relay_health", "relay_health_prober", "relay_refresh",
    "server_refresh", "server_routes", "stats_loop", "takeover", "tickets", "trackers", "views", "warmup",
};

TEST(CoordinatorWiring, EveryRequiredHookIsSet) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  EngineSettings settings;
  settings.internet_checks = true;  // as the programs run it
  auto built = NewForEngine(ctx, nullptr, settings);
  auto* c = dynamic_cast<Coordinator*>(built.get());
  ASSERT_NE(c, nullptr);
  auto records = c->Wiring().Records();
  for (const char* name : kServices) EXPECT_TRUE(records.count(name)) << "service not noted: " << name;

  std::set<std::pair<std::string, std::string>> optional;
  for (const auto& o : OptionalHooks()) {
    ASSERT_FALSE(o.path.empty()) << o.service << ": not a hook member";
    optional.insert({o.service, o.path});
  }
  std::vector<std::string> unset;
  for (const auto& [service, record] : records) {
    for (const auto& [path, set] : record.set) {
      if (!set && !optional.count({service, path})) unset.push_back(service + " " + record.type.name() + " " + path);
    }
  }
  for (const auto& u : unset) ADD_FAILURE() << "unset hook: " << u;
  cancel();
  (void)built->Close();
}

}  // namespace
}  // namespace velkor::coordinator
