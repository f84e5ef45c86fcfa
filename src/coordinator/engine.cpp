/*
 * Connects the coordinator to the engine it runs in. NewForEngine turns the settings and the
 * services found in the run context into CoordinatorOptions and hands these to Coordinator::New.
 * The router, the DNS router and the network manager are looked up once while the options are
 * built, so they must be registered by then, whereas the packet filter and the DNS router of the
 * server lookup are looked up at each use. Profile rules are made by the build functions,
 * installed by the upsert functions and removed by tag.
 */
#include "coordinator/engine.h"

#include <algorithm>

#include "dialer/detour.h"
#include "common/metadata/addr.h"
#include "coordinator/coordinator.h"
#include "device/device.h"
#include <re2/re2.h>

#include "common/netipx/ipset.h"
#include "route/network/manager.h"
#include "route/router.h"
#include "route/rule/rule.h"
#include "service/registry.h"

namespace velkor::coordinator {

// Nothing is dialed or looked up here: the two functions keep a copy of ctx and do their work when
// called. Each call of dialer_for sets up a new dialer for the named interface and returns its
// error if that fails.
ServerDialing ServerDialingForEngine(const runtime::Context& ctx) {
  ServerDialing d;
  d.dialer_for = [ctx](const std::string& iface) -> Result<DialFunc> {
    dialer::DialerSetup setup;
    setup.Context = ctx;
    setup.Options.BindInterface = iface;
    // The option counts in nanoseconds, so the timeout is converted explicitly: 5 s becomes
    // 5,000,000,000.
    setup.Options.ConnectTimeout.ns = std::chrono::nanoseconds(kDialTimeout).count();
    option::DomainResolveOptions resolver;
    resolver.Server = "bootstrap";
    resolver.Strategy.value = 3;  // IPv4 only
    resolver.DisableCache = true;
    setup.Options.DomainResolver = resolver;
    setup.ResolveDestination = true;
    auto dialer = dialer::NewWithOptions(setup);
    if (!dialer.Ok()) return dialer.Err();
    // The function keeps its own handle on the dialer and so stays usable after dialer_for has
    // returned. The context c of each call governs that one dial; ctx served the set-up.
    return DialFunc([dialer = *dialer](const runtime::Context& c, const std::string& address) -> Result<ConnPtr> {
      return dialer->DialContext(c, "tcp", common::metadata::ParseSocksaddr(address));
    });
  };
  d.lookup_ipv4 = [ctx](const runtime::Context& c, const std::string& name)
      -> Result<std::vector<common::netip::Addr>> {
    // Looked up at each call, so a DNS router registered after the set-up is found too. Without
    // one the caller gets an error, which it can tell from a name that has no addresses.
    auto router = service::FromContext<adapter::DNSRouter>(ctx);
    if (!router) return common::exceptions::New("no DNS router");
    adapter::DNSQueryOptions q;
    q.Strategy = 3;  // IPv4 only
    return router->Lookup(c, name, q);
  };
  return d;
}

std::shared_ptr<adapter::Coordinator> NewForEngine(const runtime::Context& ctx,
                                                   std::shared_ptr<log::ObservableFactory> factory,
                                                   const EngineSettings& settings) {
  std::shared_ptr<common::logger::Logger> logger;
  // Without a factory the logger stays null, which is why the sinks below test it before they log.
  if (factory) logger = factory->NewLogger("coordinator");
  // Missing components stay empty: their rules are then not installed.
  auto router = service::FromContext<adapter::Router>(ctx);
  auto dns_router = service::FromContext<adapter::DNSRouter>(ctx);

  CoordinatorOptions o;
  o.logger = logger;
  o.dialer.roots = settings.roots;
  o.dialer.local_in_clear = settings.local_in_clear;
  o.allow_local_endpoints = settings.allow_local_endpoints;
  o.internet_checks = settings.internet_checks;
  o.ping_target_presets = settings.ping_target_presets;
  // The system's answer is taken first and only its hardware flag is raised, and only for a listed
  // name. With "veth0" listed, "veth0" counts as hardware while "veth1" keeps what the system
  // reported.
  if (!settings.hardware_adapters.empty()) {
    o.adapter_info = [names = settings.hardware_adapters](int index, const std::string& name) {
      auto a = internet::LookupAdapterInfo(index, name);
      if (std::find(names.begin(), names.end(), name) != names.end()) a.hardware = true;
      return a;
    };
  }
  o.server_dialing = ServerDialingForEngine(ctx);
  if (auto network = service::FromContext<adapter::NetworkManager>(ctx)) {
    o.network = network;
    // The override and capture abilities are the engine's network manager's.
    if (auto m = std::dynamic_pointer_cast<route::network::Manager>(network)) {
      // Weak, so that the options do not keep the manager alive; once it is gone both functions
      // answer false. With a network manager of another type neither function is set at all.
      std::weak_ptr<route::network::Manager> weak = m;
      o.set_default_interface_override = [weak](std::string name) {
        auto m = weak.lock();
        return m && m->SetDefaultInterfaceOverride(std::move(name));
      };
      o.tun_capture = [weak] {
        auto m = weak.lock();
        return m && m->TunCapture();
      };
    }
  }
  o.core_version = settings.core_version;
  o.client_version = settings.client_version;
  o.device_hash_source = [] { return device::DeviceHash(); };
  o.virtual_machine = device::IsVirtualMachine();
  o.offline_sync_path = OfflineSyncPath;
  o.offline_cache_path = OfflineCachePath;
  // Has to follow the default set just above, which it replaces. The path is copied into the
  // lambda because settings is only a reference and may be gone when the path is asked for.
  if (!settings.offline_cache_path.empty()) {
    o.offline_cache_path = [path = settings.offline_cache_path]() -> Result<std::string> { return path; };
  }

  ProfileSinks& s = o.profile_sinks;
  s.logger = logger;
  // Rules log under the name "router", apart from the coordinator's own logger, and get a null
  // logger when there is no factory.
  auto rule_logger = factory ? factory->NewLogger("router") : nullptr;
  s.build_rule = [ctx, rule_logger](const option::Rule& r, const adapter::FindNodeSubject& subject) {
    return route::rule::NewRule(ctx, rule_logger, r, true, subject);
  };
  s.build_dns_rule = [ctx, rule_logger](const option::DNSRule& r) {
    return route::rule::NewDNSRule(ctx, rule_logger, true, r);
  };
  // The router keeps the coordinator as a connection tracker: weak
  // references here leave no cycle.
  std::weak_ptr<adapter::Router> weak_router = router;
  std::weak_ptr<adapter::DNSRouter> weak_dns = dns_router;
  // A router that is missing or gone counts as success, so the caller sees an error only when a
  // live router refuses the rule. The log line is written first because the return statement moves
  // the rule away; it therefore appears for a refused rule as well.
  s.upsert_rule = [weak_router, logger](std::shared_ptr<adapter::Rule> rule) -> Error {
    auto r = weak_router.lock();
    if (!r) return {};
    if (logger) {
      std::string action = rule->Action() ? " => " + rule->Action()->String() : "";
      logger->Info("profile rule " + rule->Tag() + ": " + rule->String() + action);
    }
    return r->UpsertRule(std::move(rule));
  };
  // Unlike the upsert, this logs after the call and only on success, since the tag is still at
  // hand then. A router that is gone again gives no error.
  s.remove_rule = [weak_router, logger](std::string_view tag) -> Error {
    auto r = weak_router.lock();
    if (!r) return {};
    Error err = r->RemoveRule(tag);
    if (!err && logger) logger->Info("profile rule removed: " + std::string(tag));
    return err;
  };
  // The DNS counterpart of upsert_rule, with the same order of logging before the move and the
  // same quiet success without a router.
  s.upsert_dns_rule = [weak_dns, logger](std::shared_ptr<adapter::DNSRule> rule) -> Error {
    auto r = weak_dns.lock();
    if (!r) return {};
    if (logger) {
      std::string action = rule->Action() ? " => " + rule->Action()->String() : "";
      logger->Info("profile DNS rule " + rule->Tag() + ": " + rule->String() + action);
    }
    return r->UpsertRule(std::move(rule));
  };
  s.remove_dns_rule = [weak_dns, logger](std::string_view tag) -> Error {
    auto r = weak_dns.lock();
    if (!r) return {};
    Error err = r->RemoveRule(tag);
    if (!err && logger) logger->Info("profile DNS rule removed: " + std::string(tag));
    return err;
  };
  // No value means that there is no router to ask, either because it is gone or because it is of
  // another type; the cast of a null pointer is null, so one test covers both. An empty list, by
  // contrast, is a router without rules. The caller gets a list of its own.
  s.router_rules = [weak_router]() -> std::optional<std::vector<std::shared_ptr<adapter::Rule>>> {
    auto r = std::dynamic_pointer_cast<route::Router>(weak_router.lock());
    if (!r) return std::nullopt;
    return *r->GetRules();
  };
  // The packet filter exists only with capture on; looked up when used.
  s.packet_filter = [ctx] { return service::FromContext<adapter::PacketFilter>(ctx); };
  // Turns the rule's patterns and address sets into the shared read-only objects the packet filter
  // takes. Without a filter it returns before any pattern is compiled.
  s.set_filter_rule = [ctx](const ProfileFilterRule& rule) {
    auto pf = service::FromContext<adapter::PacketFilter>(ctx);
    if (!pf) return;
    std::vector<adapter::RegexPtr> patterns;
    // RE2 does not throw on a pattern it cannot parse: the result is an object that matches
    // nothing, and Quiet keeps the parse error out of the log.
    for (const auto& p : rule.path_patterns) patterns.push_back(std::make_shared<const re2::RE2>(p, RE2::Quiet));
    std::vector<adapter::IPSetPtr> sets;
    for (const auto& set : rule.ip_sets) sets.push_back(std::make_shared<const common::netipx::IPSet>(set));
    pf->SetProfileRule(rule.profile_id, rule.process_names, rule.process_paths, std::move(patterns), std::move(sets),
                       rule.hijack_dns);
  };
  s.remove_filter_rule = [ctx](const std::string& id) {
    if (auto pf = service::FromContext<adapter::PacketFilter>(ctx)) pf->RemoveProfileRule(id);
  };
  return Coordinator::New(ctx, std::move(o));
}

}  // namespace velkor::coordinator
