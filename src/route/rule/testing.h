// Test helpers: rules from JSON text and a network manager whose default
// interface and Wi-Fi state the test sets.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapter/router.h"
#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"
#include "route/rule/rule.h"
#include "service/registry.h"

namespace velkor::route::rule::testing {

// Implements the manager interface with inert answers: errors come back empty, pointers null and
// lists empty. Code under test must therefore cope with a null monitor or finder. Put it in a
// context with service::ContextWith to make the network-state keys of a rule take effect.
class FakeNetworkManager : public adapter::NetworkManager {
 public:
  // Empty until a test fills it, which stands for a host with no default interface. It is returned
  // by copy, so a later change shows at the next call.
  std::optional<adapter::NetworkInterface> default_interface;
  adapter::WIFIState wifi;

  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder() override { return nullptr; }
  Error UpdateInterfaces() override { return {}; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() override { return default_interface; }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() override { return {}; }
  bool AutoDetectInterface() override { return false; }
  common::control::Func AutoDetectInterfaceFunc() override { return {}; }
  common::control::Func ProtectFunc() override { return {}; }
  adapter::NetworkOptions DefaultOptions() override { return {}; }
  Error RegisterAutoRedirectOutputMark(uint32_t) override { return {}; }
  uint32_t AutoRedirectOutputMark() override { return 0; }
  common::control::Func AutoRedirectOutputMarkFunc() override { return {}; }
  std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() override { return nullptr; }
  std::shared_ptr<tun::monitor::NetworkUpdateMonitor> NetworkMonitor() override { return nullptr; }
  std::shared_ptr<process::PackageManager> PackageManager() override { return nullptr; }
  adapter::WIFIState WIFIState() override { return wifi; }
  void ResetNetwork() override {}
};

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. Bad
// JSON thus fails the test, but the options are still returned as far as they were read.
inline option::Rule RuleOptions(const std::string& json) {
  option::Rule r;
  Error err = r.UnmarshalJSON(json);
  EXPECT_FALSE(err) << json << ": " << err.String();
  return r;
}

// The outbound check is off by default, so a test can give conditions alone. Build errors are
// returned to the caller, not reported here.
inline Result<std::shared_ptr<adapter::Rule>> BuildRule(const std::string& json, bool check_outbound = false,
                                                        const runtime::Context& ctx = runtime::Context()) {
  return NewRule(ctx, nullptr, RuleOptions(json), check_outbound);
}

// Unlike BuildRule, the check is on by default: a rule that needs a server must name one or pass
// false.
inline Result<std::shared_ptr<adapter::DNSRule>> BuildDNSRule(const std::string& json, bool check_server = true,
                                                              const runtime::Context& ctx = runtime::Context()) {
  option::DNSRule r;
  Error err = r.UnmarshalJSON(json);
  EXPECT_FALSE(err) << json << ": " << err.String();
  return NewDNSRule(ctx, nullptr, check_server, r);
}

// Headless rules carry no outbound or server, so there is no check to switch; ctx supplies
// services such as the network manager.
inline Result<std::shared_ptr<adapter::Rule>> BuildHeadless(const std::string& json,
                                                            const runtime::Context& ctx = runtime::Context()) {
  option::HeadlessRule r;
  Error err = r.UnmarshalJSON(json);
  EXPECT_FALSE(err) << json << ": " << err.String();
  return NewHeadlessRule(ctx, r);
}

inline adapter::Socksaddr Addr(const char* text) { return common::metadata::ParseSocksaddr(text); }

}  // namespace velkor::route::rule::testing
