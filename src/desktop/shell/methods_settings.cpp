// The client's settings and those the service keeps.
#include "desktop/shell/table.h"

#include "coordinator/coordinator.h"
#include "data/records.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> SettingsMethods() {
  return {
      {"GetClientSettings", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetClientSettings()); }},
      {"SetClientSettings", {"settings"},
       [](Shell& s, const Args& a) {
         auto settings = a.Msg<data::ClientSettings>(0);
         C_OR(None());
         if (!settings) return None();
         // The page sends every list, empty ones too: an emptied list must
         // clear the stored one, which only the JSON text tells.
         if (auto* co = dynamic_cast<coordinator::Coordinator*>(c.get())) {
           if (Error err = co->SetClientSettingsJSON(a.Raw(0))) return Fail(err);
         } else {
           c->SetClientSettings(settings);
         }
         s.ApplyStartupSettings();
         return None();
       }},
      {"SetRoutingSettings", {"routeAccuracy", "routeProtocol", "routeIp", "realtimeOptimization", "proxyDNSRequests"},
       [](Shell& s, const Args& a) {
         int64_t accuracy = a.I(0), protocol = a.I(1), ip = a.I(2);
         bool realtime = a.B(3), proxy_dns = a.B(4);
         if (s.service()) s.service()->SetProxyDNSRequests(proxy_dns);
         C_OR(None());
         auto settings = std::make_shared<data::ClientSettings>();
         settings->set_route_accuracy(static_cast<data::OptimizeAccuracy>(accuracy));
         settings->set_route_protocol(static_cast<data::OptimizeProtocol>(protocol));
         settings->set_route_ip(static_cast<data::OptimizeIP>(ip));
         settings->set_realtime_optimization(realtime);
         settings->set_proxy_dns_requests(proxy_dns);
         c->SetClientSettings(settings);
         return None();
       }},
      {"SetInternetPingTarget", {"target"},
       [](Shell& s, const Args& a) {
         std::string target = a.S(0);
         C_OR(None());
         c->SetInternetPingTarget(target.empty() ? "bestPing" : target);
         return None();
       }},
      {"GetInternetPingTarget", {},
       [](Shell& s, const Args&) {
         C_OR(Val(std::string("bestPing")));
         return Val(c->InternetPingTargetID());
       }},
      {"SetGamingPriority", {"enabled"},
       [](Shell& s, const Args& a) {
         bool on = a.B(0);
         if (s.service()) s.service()->SetGamingPriority(on);
         return None();
       }},
      {"SetLoadBalanceWeights", {"weights"},
       [](Shell& s, const Args& a) {
         auto w = a.Get<std::map<std::string, uint32_t>>(0);
         if (s.service()) s.service()->SetLoadBalanceWeights(std::move(w));
         return None();
       }},
      {"SetLoadBalancePool", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         if (s.service()) s.service()->SetLoadBalancePool(std::move(names));
         return None();
       }},
      {"SetMeteredInterfaces", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         if (s.service()) s.service()->SetMeteredInterfaces(std::move(names));
         return None();
       }},
      {"GetLoadBalanceShares", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         C_OR(Raw("[]"));
         if (names.empty()) return Raw("[]");
         return Val(c->LoadBalanceShares(std::move(names)));
       }},
  };
}

}  // namespace velkor::desktop::shell::table

namespace velkor::desktop::shell {

// The client settings' launch-at-login choice, applied to the autostart
// entry (shell.cpp).
void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url, std::optional<bool> on,
                        std::optional<bool> minimized) {
  if (!devserver_url.empty() || !on.value_or(false)) {
    (void)autostart.Disable();
    return;
  }
  std::vector<std::string> args;
  if (minimized.value_or(false)) args.push_back("--minimized");
  (void)autostart.Enable(args);
}

void ApplyLaunchAtLogin(platform::Autostart& autostart, const std::string& devserver_url,
                        const data::ClientSettings& settings) {
  ApplyLaunchAtLogin(autostart, devserver_url,
                     settings.has_launch_on_startup() ? std::optional<bool>(settings.launch_on_startup()) : std::nullopt,
                     settings.has_launch_on_startup_minimize()
                         ? std::optional<bool>(settings.launch_on_startup_minimize())
                         : std::nullopt);
}

}  // namespace velkor::desktop::shell
