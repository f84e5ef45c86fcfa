#include "coordinator/engine.h"

#include "coordinator/coordinator.h"
#include "device/device.h"
#include "route/rule/rule.h"
#include "service/registry.h"

namespace velkor::coordinator {

std::shared_ptr<adapter::Coordinator> NewForEngine(const runtime::Context& ctx,
                                                   std::shared_ptr<log::ObservableFactory> factory,
                                                   const EngineSettings& settings) {
  std::shared_ptr<common::logger::Logger> logger;
  if (factory) logger = factory->NewLogger("coordinator");
  // Missing components stay empty: their rules are then not installed.
  auto router = service::FromContext<adapter::Router>(ctx);
  auto dns_router = service::FromContext<adapter::DNSRouter>(ctx);

  CoordinatorOptions o;
  o.logger = logger;
  o.dialer.roots = settings.roots;
  o.allow_local_endpoints = settings.allow_local_endpoints;
  o.core_version = settings.core_version;
  o.client_version = settings.client_version;
  o.device_hash_source = [] { return device::DeviceHash(); };
  o.virtual_machine = device::IsVirtualMachine();

  ProfileSinks& s = o.profile_sinks;
  s.logger = logger;
  auto rule_logger = factory ? factory->NewLogger("router") : nullptr;
  s.build_rule = [ctx, rule_logger](const option::Rule& r) { return route::rule::NewRule(ctx, rule_logger, r, true); };
  s.build_dns_rule = [ctx, rule_logger](const option::DNSRule& r) {
    return route::rule::NewDNSRule(ctx, rule_logger, true, r);
  };
  // The router keeps the coordinator as a connection tracker: weak
  // references here leave no cycle.
  std::weak_ptr<adapter::Router> weak_router = router;
  std::weak_ptr<adapter::DNSRouter> weak_dns = dns_router;
  s.upsert_rule = [weak_router, logger](std::shared_ptr<adapter::Rule> rule) -> Error {
    auto r = weak_router.lock();
    if (!r) return {};
    if (logger) {
      std::string action = rule->Action() ? " => " + rule->Action()->String() : "";
      logger->Info("profile rule " + rule->Tag() + ": " + rule->String() + action);
    }
    return r->UpsertRule(std::move(rule));
  };
  s.remove_rule = [weak_router, logger](std::string_view tag) -> Error {
    auto r = weak_router.lock();
    if (!r) return {};
    Error err = r->RemoveRule(tag);
    if (!err && logger) logger->Info("profile rule removed: " + std::string(tag));
    return err;
  };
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
  return Coordinator::New(ctx, std::move(o));
}

}  // namespace velkor::coordinator
