// Rule actions: what happens to a connection, flow or DNS query once its
// rule matched. Made once with the rule and shared read-only by every match;
// only the reject action keeps state (its flood window, under its own lock).
// The router tells them apart by record kind (common Cast / dynamic_cast)
// and by Type().
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/metadata/addr.h"
#include "common/netip/addr.h"
#include "constant/network.h"
#include "data/coordinator.h"
#include "dns/message/message.h"
#include "dns/rule_actions.h"
#include "option/rule_action.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "sniff/sniff.h"

namespace velkor::route::rule {

namespace exceptions = common::exceptions;

using adapter::LoggerPtr;
using common::metadata::Socksaddr;

// The route options shared by "route", "route-options" and "find-node".
struct RouteOptions {
  Socksaddr OverrideAddress;  // invalid: none
  uint16_t OverridePort = 0;
  std::optional<constant::NetworkStrategy> NetworkStrategy;
  std::vector<constant::InterfaceType> NetworkType;
  std::vector<constant::InterfaceType> FallbackNetworkType;
  runtime::Duration FallbackDelay{};
  bool UDPDisableDomainUnmapping = false;
  bool UDPConnect = false;
  runtime::Duration UDPTimeout{};
  bool TLSFragment = false;
  runtime::Duration TLSFragmentFallbackDelay{};
};

// An action that carries route options the matching pass applies.
class RouteOptionsCarrier {
 public:
  virtual ~RouteOptionsCarrier() = default;
  virtual const RouteOptions& GetRouteOptions() const = 0;
};

class RuleActionRoute : public adapter::RuleAction, public RouteOptionsCarrier {
 public:
  std::string Outbound;
  rule::RouteOptions Options;
  std::string Type() const override { return "route"; }
  std::string String() const override;
  const rule::RouteOptions& GetRouteOptions() const override { return Options; }
};

class RuleActionRouteOptions : public adapter::RuleAction, public RouteOptionsCarrier {
 public:
  rule::RouteOptions Options;
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  const rule::RouteOptions& GetRouteOptions() const override { return Options; }
};

class RuleActionDirect : public adapter::RuleAction {
 public:
  std::shared_ptr<common::network::Dialer> Dialer;
  std::string Type() const override { return "direct"; }
  std::string String() const override { return "direct" + description_; }

 private:
  friend class ActionBuilder;
  std::string description_;
};

// Also the DNS reject action.
class RuleActionReject : public adapter::RuleAction, public dns::DNSRejectAction {
 public:
  RuleActionReject(std::string method, bool no_drop, LoggerPtr logger, runtime::Clock& clock);
  const std::string Method;
  const bool NoDrop;
  std::string Type() const override { return "reject"; }
  std::string String() const override;
  // The answer for one refused connection: "connection refused", or the
  // drop error once more than 50 refusals fell within 30 s, and always for
  // method "drop".
  velkor::Error Error(const runtime::Context& ctx);
  std::string RejectMethod() const override { return Method.empty() ? "default" : Method; }

 private:
  LoggerPtr logger_;
  runtime::Clock& clock_;
  std::mutex drop_access_;
  std::deque<runtime::MonoTime> drop_counter_;  // guarded by drop_access_
};

class RuleActionHijackDNS : public adapter::RuleAction {
 public:
  std::string Type() const override { return "hijack-dns"; }
  std::string String() const override { return "hijack-dns"; }
};

class RuleActionSniff : public adapter::RuleAction {
 public:
  std::vector<std::string> SnifferNames;
  std::vector<sniff::StreamSniffer> StreamSniffers;
  std::vector<sniff::PacketSniffer> PacketSniffers;
  runtime::Duration Timeout{};  // 0: the router's default
  std::string Type() const override { return "sniff"; }
  std::string String() const override;
  // Fills the sniffer lists from the names; "unknown sniffer: " and the
  // name at the first unknown one, keeping those before it.
  velkor::Error Build();
};

class RuleActionResolve : public adapter::RuleAction {
 public:
  std::string Server;
  uint8_t Strategy = 0;
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  common::netip::Prefix ClientSubnet;
  std::string Type() const override { return "resolve"; }
  std::string String() const override;
};

class RuleActionFindNode : public adapter::RuleAction, public RouteOptionsCarrier {
 public:
  std::shared_ptr<RuleActionRoute> Route;
  std::shared_ptr<RuleActionResolve> Resolve;
  std::shared_ptr<const data::Title> Title;
  std::shared_ptr<const data::TitleState> TitleState;
  std::shared_ptr<const data::Profile> Profile;
  std::shared_ptr<const data::ProfileState> ProfileState;
  std::string Tunnel;
  rule::RouteOptions Options;  // left empty: the route part's apply
  std::string Type() const override { return "find-node"; }
  std::string String() const override { return "find-node"; }
  const rule::RouteOptions& GetRouteOptions() const override { return Route->Options; }
};

// The DNS actions are the records the DNS router reads through its
// contracts (dns/rule_actions.h).
using DNSRouteOptions = dns::RouteActionOptions;

class RuleActionDNSRoute : public adapter::RuleAction, public dns::DNSRouteAction {
 public:
  std::string Server;
  DNSRouteOptions Options;
  std::string Type() const override { return "route"; }
  std::string String() const override;
  std::string ServerTag() const override { return Server; }
  DNSRouteOptions QueryOptions() const override { return Options; }
};

class RuleActionDNSRouteOptions : public adapter::RuleAction, public dns::DNSRouteOptionsAction {
 public:
  DNSRouteOptions Options;
  std::string Type() const override { return "route-options"; }
  std::string String() const override;
  DNSRouteOptions QueryOptions() const override { return Options; }
};

class RuleActionPredefined : public adapter::RuleAction, public dns::DNSPredefinedAction {
 public:
  int Rcode = 0;
  std::vector<dns::message::RR> Answer;
  std::vector<dns::message::RR> Ns;
  std::vector<dns::message::RR> Extra;
  std::string Type() const override { return "predefined"; }
  std::string String() const override;
  // A new authoritative answer to a one-question request; records owned by
  // "*" + suffix take the question's name when it ends with the suffix.
  dns::message::Msg Response(const dns::message::Msg& request) const override;
  int ResponseCode() const override { return Rcode; }
  std::vector<dns::message::RR> AnswerRecords() const override { return Answer; }
};

// Makes the dialer of a "direct" action. The engine registers the default
// dialer's builder in the context's service registry.
class DirectDialerFactory {
 public:
  virtual ~DirectDialerFactory() = default;
  virtual Result<std::shared_ptr<common::network::Dialer>> NewDirectDialer(const runtime::Context& ctx,
                                                                          const option::DialerOptions& options) = 0;
};

// Null action for an empty action text. A sniff action comes back with its
// Build error; any other failure gives no action. An action text or reject
// method outside the tables panics. A find-node action takes subject's
// records.
std::pair<std::shared_ptr<adapter::RuleAction>, Error> NewRuleAction(const runtime::Context& ctx, LoggerPtr logger,
                                                                     const option::RuleAction& options,
                                                                     const adapter::FindNodeSubject& subject = {});
std::shared_ptr<adapter::RuleAction> NewDNSRuleAction(const runtime::Context& ctx, LoggerPtr logger,
                                                      const option::DNSRuleAction& options);

// The shared hijack-dns action.
std::shared_ptr<RuleActionHijackDNS> HijackDNSAction();

inline constexpr size_t kRejectFloodLimit = 50;
inline constexpr runtime::Duration kRejectFloodWindow = std::chrono::seconds(30);

}  // namespace velkor::route::rule
