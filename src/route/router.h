// The engine's router: the rule table with the sorted view
// every matching pass takes, the staged start that opens the IP-to-country
// reader and the process searcher, the matching pass itself with its sniff
// and resolve steps (match.cpp, sniff.cpp), the hand-over of each routed
// connection to its outbound or the connection manager (routing.cpp) and
// the answers to hijacked DNS (dns_hijack.cpp).
//
// Concurrency: the table is a compatible::Map keyed by the order rules were
// added in (untagged rules have no tag to key by); rules_mu_ orders its changes
// with the published snapshot; a pass works on the snapshot it took when it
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

#include "common/logger/throttle.h"
#include "adapter/adapter.h"
#include "adapter/coordinator.h"
#include "adapter/router.h"
#include "common/network/conn.h"
#include "common/network/handshake.h"
#include "compatible/map.h"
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
namespace velkor::service::pause {
class Manager;
}
namespace velkor::common::conntrack {
class Tracker;
}

namespace velkor::route {

using adapter::InboundContext;
using common::network::CloseHandler;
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

// This platform's host services: the built-in country tables (geoip::New)
// and the owner-table searcher (process::NewSearcher).
std::shared_ptr<HostServices> NewHostServices();

// What a matching pass leaves: the final rule (null when none was) and the
// data sniffing read, which belongs to the caller.
struct MatchResult {
  RulePtr Rule;
  std::vector<common::buf::BufferPtr> StreamBuffers;
  std::vector<PacketBufferPtr> PacketBuffers;
  Error Err;
};

class DNSHijackLimits;

class Router : public adapter::Router {
 public:
  // Looks its services up in the context's registry; never fails.
  Router(const runtime::Context& ctx, std::shared_ptr<log::Factory> log_factory, const option::RouteOptions& route,
         const option::DNSOptions* dns);

  // Builds and stores every rule; "parse rule[i]: cause" or "duplicate rule
  // tag: " at the first failure, keeping the rules stored before it.
  // Untagged rules never collide. The end of the context stops it.
  Error Initialize(const std::vector<option::Rule>& rules);
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // The table sorted by order; equal orders keep the order of addition (a
  // rule replaced by tag keeps its place).
  std::shared_ptr<const RuleList> GetRules() const;
  Error UpsertRule(RulePtr rule) override;
  // "rule not found with tag: " and the tag when there is none.
  Error RemoveRule(std::string_view tag) override;
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  const std::vector<std::shared_ptr<adapter::ConnectionTracker>>& Trackers() const { return trackers_; }
  bool NeedWIFIState() override { return need_wifi_state_.load(); }
  void ResetNetwork() override { need_wifi_state_.store(false); }
  bool NeedFindProcess() const { return need_find_process_; }
  std::shared_ptr<process::Searcher> GetProcessSearcher() override { return process_searcher_; }
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return geo_reader_; }
  bool Started() const { return started_; }

  // Routing (routing.cpp). The Ex forms never fail to their caller: a
  // failure closes the connection, reaches the close handler once and is
  // logged. The close handler is called exactly once, when the connection
  // or flow has ended or could not be opened.
  void RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, InboundContext metadata,
                         CloseHandler on_close) override;
  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                               InboundContext metadata, CloseHandler on_close) override;
  // Blocks until the flow has ended or the router's context ends; always none.
  Error RoutePacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                              InboundContext metadata);

  // The matching pass over one connection (stream or packet, at most one)
  // or, in pre-match mode, over the metadata alone. Amends metadata in place.
  MatchResult MatchRule(const runtime::Context& ctx, InboundContext& metadata, bool pre_match,
                        std::shared_ptr<common::network::Conn> conn,
                        std::shared_ptr<common::network::PacketConn> packet_conn);
  // The early verdict for a TCP connection a packet stack is about to
  // accept: the reject action's error when the pass ends on a reject rule.
  Error PreMatch(InboundContext metadata) override;

  // DNS hijack (dns_hijack.cpp). The stream form answers length-framed
  // queries until the stream ends and waits for the answers under way; it
  // neither closes the stream nor calls a close handler, and returns none
  // for an end by close, cancel or time-out. The packet form takes the
  // close handler: a NAT-table flow keeps it until the flow ends, any other
  // flow is served to its end and reports it there.
  Error HijackDNSStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, InboundContext metadata);
  Error HijackDNSPacket(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                        std::vector<PacketBufferPtr> buffers, CloseHandler on_close, InboundContext metadata);
  // The bounds every hijacked connection shares ("dns_hijack_max_in_flight",
  // "dns_hijack_max_in_flight_per_source").
  const std::shared_ptr<DNSHijackLimits>& DNSLimits() const { return dns_limits_; }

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
  // The work of the Ex forms. A failure before the hand-over comes back as
  // the error, with the close handler not yet called; `consumed` turns true
  // once the close handler was given away (hand-over, DNS hijack).
  Error RouteConnectionInner(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                             InboundContext metadata, CloseHandler on_close);
  Error RoutePacketConnectionInner(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                   InboundContext metadata, CloseHandler on_close, bool& consumed);
  void LogRouteError(const runtime::Context& ctx, const Error& err);
  void InitProcessSearcher();
  void Store(RulePtr rule);  // under rules_mu_
  void Publish();            // under rules_mu_
  // Logs at warn when `fn` takes longer than `limit`.
  template <class F>
  auto Monitored(std::string_view name, runtime::Duration limit, F&& fn);

  runtime::Context ctx_;
  LoggerPtr logger_;
  // A route that fails fails for one peer's connection: a few lines a period.
  common::logger::Throttle route_error_log_{std::chrono::seconds(10), nullptr, 5};
  std::shared_ptr<adapter::OutboundManager> outbound_;
  std::shared_ptr<adapter::DNSRouter> dns_;
  std::shared_ptr<DNSHijackLimits> dns_limits_;
  std::shared_ptr<adapter::DNSTransportManager> dns_transport_;
  std::shared_ptr<adapter::NetworkManager> network_;
  // The coordinator's parts the routing uses, taken at the start from the
  // coordinator in the context (which they share ownership of): the relay
  // of a connection and the session's credentials.
  std::shared_ptr<adapter::RelaySelector> relays_;
  std::shared_ptr<adapter::CoordinatorLink> server_link_;
  std::shared_ptr<HostServices> host_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<service::pause::Manager> pause_;
  std::shared_ptr<common::conntrack::Tracker> conntrack_;

  // Rules by the sequence in which they were added; a tag names at most one
  // of them, untagged rules none.
  mutable std::mutex rules_mu_;
  compatible::Map<uint64_t, RulePtr> rules_;                  // changed under rules_mu_
  std::unordered_map<std::string, uint64_t> rules_by_tag_;  // guarded by rules_mu_
  uint64_t next_seq_ = 0;                                     // guarded by rules_mu_
  std::shared_ptr<const RuleList> sorted_;                    // guarded by rules_mu_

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

// Gives the metadata a new version 6 id unless it has one.
void EnsureConnectionID(InboundContext& metadata, runtime::Clock& clock);

}  // namespace velkor::route
