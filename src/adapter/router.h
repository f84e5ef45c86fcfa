// Routing, DNS and network contracts: the connection router and its rules,
// the DNS router with its client, transports, fake-IP store and query log,
// and the network manager that knows the host's interfaces and gives dialers
// their defaults.
//
// Rule evaluation, for both routers: before each rule the caller resets the
// record's scratch (ResetRuleCache) and calls Match; the first rule that
// matches wins, in ascending Order. Match writes only the scratch of the
// record it is given, so each concurrent match gets its own record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "common/control/bind.h"
#include "common/control/interface.h"
#include "common/netip/addr.h"
#include "constant/network.h"
#include "dns/message/message.h"
#include "json/json.h"

namespace velkor::common::control {
class InterfaceFinder;
}
namespace velkor::tun::monitor {
class DefaultInterfaceMonitor;
class NetworkUpdateMonitor;
}  // namespace velkor::tun::monitor
namespace velkor::geoip {
class Reader;
}
namespace velkor::process {
class Searcher;
class PackageManager;
}  // namespace velkor::process

namespace velkor::adapter {

using dns::message::Msg;
using common::netip::Addr;

class RuleAction {
 public:
  virtual ~RuleAction() = default;
  // "route", "route-options", "direct", "reject", "hijack-dns", "sniff",
  // "resolve", "predefined" or "find-node".
  virtual std::string Type() const = 0;
  virtual std::string String() const = 0;
};

// A rule inside a rule set: no tag, order or action.
class HeadlessRule {
 public:
  virtual ~HeadlessRule() = default;
  virtual bool Match(InboundContext& metadata) = 0;
  virtual std::string String() const = 0;
};

class Rule : public HeadlessRule {
 public:
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;  // "default" or "logical"
  virtual uint32_t Order() const = 0;
  virtual std::shared_ptr<RuleAction> Action() const = 0;
};

class DNSRule : public Rule {
 public:
  // The rule has address items that can only be judged on an answer.
  virtual bool WithAddressLimit() const = 0;
  // Matches the answer's addresses, held in DestinationAddresses.
  virtual bool MatchAddressLimit(InboundContext& metadata) = 0;
};

struct DNSQueryOptions {
  std::shared_ptr<DNSTransport> Transport;  // null: chosen by the rules
  uint8_t Strategy = 0;
  uint8_t LookupStrategy = 0;
  bool DisableCache = false;
  std::optional<uint32_t> RewriteTTL;
  common::netip::Prefix ClientSubnet;  // invalid: unset
};

// One entry of the DNS router's query log.
struct DNSQueryRecord {
  uint64_t ID = 0;
  int64_t Time = 0;  // Unix milliseconds
  std::string Name;
  std::string Type;
  std::string Network;
  std::string Source;
  std::string Process;
  std::string Rule;
  std::string Server;
  // "answered", "rejected", "cache", "fakeip", "proxied", "direct", "failed"
  std::string Outcome;
  std::string Rcode;
  std::vector<std::string> Answers;
  int64_t DurationMs = 0;
  std::string Error;
};
void JSONDescribe(json::Record<DNSQueryRecord>& r);

// The engine-wide dialer defaults.
struct NetworkOptions {
  std::string BindInterface;
  uint32_t RoutingMark = 0;
  std::string DomainResolver;
  DNSQueryOptions DomainResolveOptions;
  std::optional<constant::NetworkStrategy> NetworkStrategy;
  std::vector<constant::InterfaceType> NetworkType;
  std::vector<constant::InterfaceType> FallbackNetworkType;
  runtime::Duration FallbackDelay{};
};

class Router : public Lifecycle, public ConnectionRouterEx {
 public:
  // The rejection error when the matching rule's action is "reject", else none.
  virtual Error PreMatch(InboundContext metadata) = 0;
  // Replaces a rule of the same tag; never fails.
  virtual Error UpsertRule(std::shared_ptr<Rule> rule) = 0;
  // "rule not found with tag: " and the tag when there is none.
  virtual Error RemoveRule(std::string_view tag) = 0;
  virtual void AppendTracker(std::shared_ptr<ConnectionTracker> tracker) = 0;
  virtual void ResetNetwork() = 0;
  virtual bool NeedWIFIState() = 0;
  virtual std::shared_ptr<geoip::Reader> GeoIPReader() = 0;
  virtual std::shared_ptr<process::Searcher> GetProcessSearcher() = 0;
};

// The end of an exchange that did not hold its caller's task: the answer or
// the failure, given once, on whichever task saw it come.
using DNSAnswerFunc = std::function<void(Result<Msg>)>;

// A transport that can wait for its answer without a task of its own.
class AsyncDNSTransport {
 public:
  virtual ~AsyncDNSTransport() = default;
  // Starts the exchange and gives true, done to be called once with the
  // answer, a failure or the context's end; false, without calling done,
  // when this exchange cannot be made so (the caller then uses Exchange).
  virtual bool ExchangeAsync(const runtime::Context& ctx, const Msg& message, DNSAnswerFunc done) = 0;
};

class DNSTransport : public Lifecycle {
 public:
  // "udp", "tcp", "tls", "https", "hosts", "local", "fakeip", "resolved", "dhcp"
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) = 0;
};

class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  virtual bool Contains(const Addr& address) = 0;
  // The domain's existing fake address, else the next free one of the family.
  virtual Result<Addr> Create(std::string_view domain, bool ipv6) = 0;
  virtual std::optional<std::string> Lookup(const Addr& address) = 0;
  virtual Error Reset() = 0;
};

class FakeIPTransport : public DNSTransport {
 public:
  virtual std::shared_ptr<FakeIPStore> Store() = 0;
};

// Where a fake-IP store keeps its mappings (in memory in this system).
class FakeIPStorage {
 public:
  virtual ~FakeIPStorage() = default;
  virtual std::optional<adapter::FakeIPMetadata> FakeIPMetadata() = 0;
  virtual Error FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) = 0;
  virtual void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) = 0;
  virtual Error FakeIPStore(const Addr& address, std::string_view domain) = 0;
  virtual void FakeIPStoreAsync(const Addr& address, std::string_view domain, LoggerPtr logger) = 0;
  virtual std::optional<std::string> FakeIPLoad(const Addr& address) = 0;
  virtual std::optional<Addr> FakeIPLoadDomain(std::string_view domain, bool ipv6) = 0;
  virtual Error FakeIPReset() = 0;
};

// Remembers rejected DNS responses per transport; nothing offers it here.
class RDRCStore {
 public:
  virtual ~RDRCStore() = default;
  virtual bool LoadRDRC(std::string_view transport, std::string_view domain, uint16_t qtype) = 0;
  virtual Error SaveRDRC(std::string_view transport, std::string_view domain, uint16_t qtype) = 0;
  virtual void SaveRDRCAsync(std::string_view transport, std::string_view domain, uint16_t qtype,
                             LoggerPtr logger) = 0;
};

class DNSTransportManager : public Lifecycle {
 public:
  virtual Error Create(const runtime::Context& ctx, LoggerPtr logger, std::string tag, std::string type,
                       OptionsValue options) = 0;
  virtual Error Remove(std::string_view tag) = 0;
  virtual std::shared_ptr<DNSTransport> Transport(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<DNSTransport>> Transports() = 0;
  virtual std::shared_ptr<DNSTransport> Default() = 0;
  virtual Error SetDefault(std::string_view tag) = 0;
  virtual std::shared_ptr<FakeIPTransport> FakeIP() = 0;
};

// Whether an answer's addresses are acceptable.
using AnswerCheck = std::function<bool(const std::vector<Addr>& addresses)>;

// Used only by the DNS router. With a check, an answer that is neither
// success nor name error, or whose addresses the check refuses, comes back
// together with a rejection error and is not cached.
class DNSClient {
 public:
  virtual ~DNSClient() = default;
  virtual void Start() = 0;
  virtual void ClearCache() = 0;
  virtual Result<Msg> Exchange(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport,
                               const Msg& message, const DNSQueryOptions& options, AnswerCheck check) = 0;
  virtual Result<std::vector<Addr>> Lookup(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport,
                                           std::string_view domain, const DNSQueryOptions& options,
                                           AnswerCheck check) = 0;
  virtual std::optional<Msg> ExchangeCache(const runtime::Context& ctx, const Msg& message) = 0;
  virtual std::optional<std::vector<Addr>> LookupCache(std::string_view domain, uint8_t strategy) = 0;
};

class DNSRouter : public Lifecycle {
 public:
  // The context's record, when any, is extended, not changed.
  virtual Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options) = 0;
  // Exchange without holding the caller's task while the upstream answers:
  // done gets its result once. This one runs Exchange on a task of its own
  // (the engine's router waits for its answers without one).
  virtual void ExchangeAsync(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options,
                             DNSAnswerFunc done);
  virtual Result<std::vector<Addr>> Lookup(const runtime::Context& ctx, std::string_view domain,
                                           DNSQueryOptions options) = 0;
  virtual std::optional<std::string> LookupReverseMapping(const Addr& address) = 0;
  virtual void ClearCache() = 0;
  virtual void ResetNetwork() = 0;
  // "rule tag cannot be empty" for an empty tag.
  virtual Error UpsertRule(std::shared_ptr<DNSRule> rule) = 0;
  // "rule tag cannot be empty"; "rule not found with tag: " and the tag.
  virtual Error RemoveRule(std::string_view tag) = 0;
  virtual std::shared_ptr<DNSRule> GetRule(std::string_view tag) = 0;
  virtual std::map<std::string, std::shared_ptr<DNSRule>> Rules() = 0;
  // Entries with an id greater than last_seen, oldest first.
  virtual std::vector<DNSQueryRecord> QueryLog(uint64_t last_seen) = 0;
};

class NetworkManager : public Lifecycle {
 public:
  virtual std::shared_ptr<common::control::InterfaceFinder> InterfaceFinder() = 0;
  virtual Error UpdateInterfaces() = 0;
  virtual std::optional<NetworkInterface> DefaultNetworkInterface() = 0;
  virtual std::vector<NetworkInterface> NetworkInterfaces() = 0;
  virtual bool AutoDetectInterface() = 0;
  virtual common::control::Func AutoDetectInterfaceFunc() = 0;
  virtual common::control::Func ProtectFunc() = 0;  // empty when not asked for
  virtual NetworkOptions DefaultOptions() = 0;
  // "only one auto-redirect can be configured" when a mark is already set.
  virtual Error RegisterAutoRedirectOutputMark(uint32_t mark) = 0;
  virtual uint32_t AutoRedirectOutputMark() = 0;
  virtual common::control::Func AutoRedirectOutputMarkFunc() = 0;
  virtual std::shared_ptr<tun::monitor::DefaultInterfaceMonitor> InterfaceMonitor() = 0;
  virtual std::shared_ptr<tun::monitor::NetworkUpdateMonitor> NetworkMonitor() = 0;
  virtual std::shared_ptr<process::PackageManager> PackageManager() = 0;
  virtual adapter::WIFIState WIFIState() = 0;
  // Closes every tracked connection and tells every component that offers
  // InterfaceUpdateListener.
  virtual void ResetNetwork() = 0;
};

}  // namespace velkor::adapter
