// Fuzz target: rule texts (route, DNS and headless) as the server sends them
// are read, built into rules and matched against a few connections. Building
// may refuse the rule; it must never crash, and a built rule must match
// without fault and print its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/metadata/addr.h"
#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"
#include "process/searcher.h"
#include "route/rule/rule.h"

namespace {

using velkor::adapter::InboundContext;

void Exercise(velkor::adapter::HeadlessRule& rule) {
  static const char* destinations[] = {"10.0.0.1:443", "example.com:80", "[2001:db8::1]:53", "Shop.Example.COM:8443"};
  for (const char* d : destinations) {
    InboundContext m;
    m.Network = "udp";
    m.Source = velkor::common::metadata::ParseSocksaddr("192.168.1.2:1500");
    m.Destination = velkor::common::metadata::ParseSocksaddr(d);
    m.Domain = m.Destination.Fqdn;
    m.QueryType = 1;
    auto info = std::make_shared<velkor::process::Info>();
    info->ProcessPath = "C:\\Games\\game.exe";
    m.ProcessInfo = info;
    m.ResetRuleCache();
    (void)rule.Match(m);
    m.DestinationAddresses = {velkor::common::netip::Addr::V4(203, 0, 113, 7)};
    m.ResetRuleCache();
    (void)rule.Match(m);
  }
  (void)rule.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  velkor::runtime::Context ctx;
  velkor::option::Rule route;
  if (!route.UnmarshalJSON(text)) {
    auto r = velkor::route::rule::NewRule(ctx, nullptr, route, size % 2 == 0);
    if (r.Ok()) Exercise(**r);
  }
  velkor::option::DNSRule dns;
  if (!dns.UnmarshalJSON(text)) {
    auto r = velkor::route::rule::NewDNSRule(ctx, nullptr, size % 2 == 1, dns);
    if (r.Ok()) {
      Exercise(**r);
      InboundContext m;
      m.DestinationAddresses = {velkor::common::netip::Addr::V4(10, 1, 1, 1)};
      (void)(*r)->WithAddressLimit();
      (void)(*r)->MatchAddressLimit(m);
    }
  }
  velkor::option::HeadlessRule headless;
  if (!headless.UnmarshalJSON(text)) {
    auto r = velkor::route::rule::NewHeadlessRule(ctx, headless);
    if (r.Ok()) Exercise(**r);
  }
  return 0;
}
