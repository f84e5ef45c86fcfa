// The client's settings and those the service keeps.
#include "data/records.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Reads and changes the client settings, which the coordinator holds, and the gaming, load
// balancing and metered interface settings, which go to the service. Changes for an absent
// receiver are dropped without an error. The two ApplyLaunchAtLogin functions at the end turn the
// launch-at-login choice into an autostart entry.
std::vector<Entry> SettingsMethods() {
  return {
      Method("GetClientSettings",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->ClientSettings().GetClientSettings());
             }),
      Method("SetClientSettings", {"settings"},
             [](Shell& s, WithText<Ref<data::ClientSettings>> sent) {
               // The argument arrives both parsed and as its JSON text, and both are needed below.
               const auto& settings = sent.value;
               C_OR(None());
               // Null settings are ignored and the call succeeds, so a null never reaches
               // ApplyClientSettings.
               if (!settings) return None();
               // The page sends every list, empty ones too: an emptied list must
               // clear the stored one, which only the JSON text tells.
               if (Error err = c->ClientSettings().ApplyClientSettings(settings, sent.text)) return Fail(err);
               // Runs only after the settings were applied; an error above returns first and
               // leaves the startup settings alone.
               s.ApplyStartupSettings();
               return None();
             }),
      Method("SetRoutingSettings",
             {"routeAccuracy", "routeProtocol", "routeIp", "realtimeOptimization", "proxyDNSRequests"},
             [](Shell& s, int64_t accuracy, int64_t protocol, int64_t ip, bool realtime, bool proxy_dns) {
               // Comes before C_OR on purpose of order: the service gets the choice even when no
               // coordinator exists and the handler ends at the next line.
               if (s.service()) s.service()->SetProxyDNSRequests(proxy_dns);
               C_OR(None());
               // A fresh message with just these five fields set; the client's other settings stay
               // unset in it.
               auto settings = std::make_shared<data::ClientSettings>();
               // The page's integers are cast directly, so they must be the numbers of the enum;
               // the same goes for protocol and IP.
               settings->set_route_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
               settings->set_route_protocol(static_cast<data::OptimizeProtocol>(protocol));
               settings->set_route_ip(static_cast<data::OptimizeIP>(ip));
               settings->set_realtime_optimization(realtime);
               settings->set_proxy_dns_requests(proxy_dns);
               c->ClientSettings().SetClientSettings(settings);
               return None();
             }),
      Method("SetInternetPingTarget", {"target"},
             [](Shell& s, std::string target) {
               C_OR(None());
               // An empty target means "bestPing", the same id GetInternetPingTarget answers
               // without a coordinator.
               c->PingTarget().SetInternetPingTarget(target.empty() ? "bestPing" : target);
               return None();
             }),
      Method("GetInternetPingTarget",
             [](Shell& s) {
               C_OR(Val(std::string("bestPing")));
               return Val(c->PingTarget().InternetPingTargetID());
             }),
      Method("SetGamingPriority", {"enabled"},
             [](Shell& s, bool on) {
               if (s.service()) s.service()->SetGamingPriority(on);
               return None();
             }),
      Method("SetLoadBalanceWeights", {"weights"},
             [](Shell& s, std::map<std::string, uint32_t> w) {
               if (s.service()) s.service()->SetLoadBalanceWeights(std::move(w));
               return None();
             }),
      Method("SetLoadBalancePool", {"names"},
             [](Shell& s, std::vector<std::string> names) {
               if (s.service()) s.service()->SetLoadBalancePool(std::move(names));
               return None();
             }),
      Method("SetMeteredInterfaces", {"names"},
             [](Shell& s, std::vector<std::string> names) {
               if (s.service()) s.service()->SetMeteredInterfaces(std::move(names));
               return None();
             }),
      Method("GetLoadBalanceShares", {"names"},
             [](Shell& s, std::vector<std::string> names) {
               C_OR(Raw("[]"));
               // No names answer an empty list without asking the coordinator.
               if (names.empty()) return Raw("[]");
               return Val(c->Balancing().LoadBalanceShares(std::move(names)));
             }),
  };
}

}  // namespace velkor::desktop::shell::table

namespace velkor::desktop::shell {

// The client settings' launch-at-login choice, applied to the autostart
// entry (shell.cpp).
void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url, std::optional<bool> on,
                        std::optional<bool> minimized) {
  // An unset choice counts as off and removes the entry instead of leaving it alone. With a
  // development server URL the entry is removed even if the choice is on, so on = true gives an
  // entry only when the URL is empty.
  if (!devserver_url.empty() || !on.value_or(false)) {
    (void)autostart.Disable();
    return;
  }
  std::vector<std::string> args;
  // Minimized true gives the argument list {"--minimized"}; false or unset gives an empty one, a
  // normal start.
  if (minimized.value_or(false)) args.push_back("--minimized");
  (void)autostart.Enable(args);
}

// Turns the message's fields into optionals and calls the overload above. The has_ tests keep an
// unset field as nullopt, leaving the meaning of "unset" to that one function.
void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url,
                        const data::ClientSettings& settings) {
  ApplyLaunchAtLogin(
      autostart, devserver_url,
      settings.has_launch_on_startup() ? std::optional<bool>(settings.launch_on_startup()) : std::nullopt,
      settings.has_launch_on_startup_minimize() ? std::optional<bool>(settings.launch_on_startup_minimize())
                                                : std::nullopt);
}

}  // namespace velkor::desktop::shell
