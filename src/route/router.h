// The router's rule part: the rule table keyed by tag with the sorted view
// every matching pass takes, the staged start that opens the IP-to-country
// reader and the process searcher, and the matching pass itself with its
// sniff and resolve steps (match.cpp, sniff.cpp).
//
// Concurrency: the table sits behind rules_mu_, which guards only the map
// and the published snapshot; a pass works on the snapshot it took when it
// began, so a rule added or removed meanwhile applies from the next pass.
// The service fields are written while the engine is built and started,
// before connections flow, and read without a lock afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/network/conn.h"
#include "option/engine.h"
#include "route/rule/action.h"
#include "runtime/context.h"

namespace velkor::log {
class Factory;
}
namespace velkor::process {
class Searcher;
class PackageManager;
}  // namespace velkor::process
namespace velkor::geoip {
class Reader;
}

namespace velkor::route {

using adapter::InboundContext;
using adapter::LoggerPtr;
using common::network::PacketBufferPtr;
using RulePtr = std::shared_ptr<adapter::Rule>;
using RuleList = std::vector<RulePtr>;

// Host facilities the router opens at its start stage, registered in the
// engine's context by the packages that provide them. Without an opener a
// router with "geoip" on fails to start; without a searcher factory process
// search is unavailable, as on a platform that has none.
struct HostServices {
  std::function<Result<std::shared_ptr<geoip::Reader>>()> OpenGeoIP;
  std::function<Result<std::shared_ptr<process::Searcher>>(LoggerPtr logger,
                                                           std::shared_ptr<process::PackageManager> packages)>
      NewSearcher;
};

// What a matching pass leaves: the final rule (null when none was) and the
// data sniffing read, which belongs to the caller.
struct MatchResult {
  RulePtr Rule;
  std::vector<common::buf::BufferPtr> StreamBuffers;
  std::vector<PacketBufferPtr> PacketBuffers;
  Error Err;
};

class Router {
 public:
  // Looks its services up in the context's registry; never fails.
  Router(const runtime::Context& ctx, std::shared_ptr<log::Factory> log_factory, const option::RouteOptions& route,
         const option::DNSOptions* dns);

  // Builds and stores every rule; "parse rule[i]: cause" or "duplicate rule
  // tag: " at the first failure, keeping the rules stored before it.
  Error Initialize(const std::vector<option::Rule>& rules);
  Error Start(adapter::StartStage stage);
  Error Close();

  // The table sorted by order (unstable: equal orders have no fixed order).
  std::shared_ptr<const RuleList> GetRules() const;
  Error UpsertRule(RulePtr rule);
  // "rule not found with tag: " and the tag when there is none.
  Error RemoveRule(std::string_view tag);
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker);
  const std::vector<std::shared_ptr<adapter::ConnectionTracker>>& Trackers() const { return trackers_; }
  bool NeedWIFIState() const { return need_wifi_state_.load(); }
  void ResetNetwork() { need_wifi_state_.store(false); }
  bool NeedFindProcess() const { return need_find_process_; }
  std::shared_ptr<process::Searcher> GetProcessSearcher() const { return process_searcher_; }
  std::shared_ptr<geoip::Reader> GeoIPReader() const { return geo_reader_; }
  bool Started() const { return started_; }

  // The matching pass over one connection (stream or packet, at most one)
  // or, in pre-match mode, over the metadata alone. Amends metadata in place.
  MatchResult MatchRule(const runtime::Context& ctx, InboundContext& metadata, bool pre_match,
                        std::shared_ptr<common::network::Conn> conn,
                        std::shared_ptr<common::network::PacketConn> packet_conn);
  // The early verdict for a TCP connection a packet stack is about to
  // accept: the reject action's error when the pass ends on a reject rule.
  Error PreMatch(InboundContext metadata);

  // Sniffing and resolving steps of the pass (sniff.cpp).
  struct SniffOutcome {
    common::buf::BufferPtr Stream;
    std::vector<PacketBufferPtr> Packets;
    Error Err;
  };
  SniffOutcome ActionSniff(const runtime::Context& ctx, InboundContext& metadata, const rule::RuleActionSniff& action,
                           common::network::Conn* conn, std::shared_ptr<common::network::PacketConn> packet_conn);
  Error ResolveAfterSniff(const runtime::Context& ctx, InboundContext& metadata);
  Error ActionResolve(const runtime::Context& ctx, InboundContext& metadata, const rule::RuleActionResolve& action);
  std::shared_ptr<adapter::DNSTransport> DNSTransportForResolve(const runtime::Context& ctx,
                                                                const InboundContext& metadata);

 private:
  void InitProcessSearcher();
  void Publish();  // under rules_mu_
  // Logs at warn when `fn` takes longer than `limit`.
  template <class F>
  auto Monitored(std::string_view name, runtime::Duration limit, F&& fn);

  runtime::Context ctx_;
  LoggerPtr logger_;
  std::shared_ptr<adapter::OutboundManager> outbound_;
  std::shared_ptr<adapter::DNSRouter> dns_;
  std::shared_ptr<adapter::DNSTransportManager> dns_transport_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::shared_ptr<adapter::Coordinator> coordinator_;
  std::shared_ptr<HostServices> host_;

  mutable std::mutex rules_mu_;
  std::unordered_map<std::string, RulePtr> rules_map_;  // guarded by rules_mu_
  std::shared_ptr<const RuleList> sorted_;              // guarded by rules_mu_

  bool geo_enabled_ = false;
  std::shared_ptr<geoip::Reader> geo_reader_;
  bool need_find_process_ = false;
  std::shared_ptr<process::Searcher> process_searcher_;
  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers_;
  std::atomic<bool> need_wifi_state_{false};
  bool started_ = false;
};

// Pure steps of the resolve path, shared with tests.
// Usable answers (not poisoned), ordered and filtered by the domain strategy.
std::vector<common::netip::Addr> SelectResolveAddresses(const std::vector<common::netip::Addr>& addresses,
                                                        uint8_t strategy);
bool IsPoisonedResolveAddress(const common::netip::Addr& address);
void ApplySniffResolvedDestination(InboundContext& metadata, uint16_t port);

// The route options of an action in the order the pass applies them.
void ApplyRouteOptions(InboundContext& metadata, const rule::RouteOptions& options);

}  // namespace velkor::route
