// The matching pass: owner process, reverse-mapped domain and IP version
// first, then the rules in order. Every matching rule's non-final effects
// (route options, resolve, sniff, the find-node coordinator calls) change
// the metadata in place; the first final action ends the pass. A sniff that
// finds a domain resolving to addresses starts one more pass with sniff
// rules skipped, so a connection gets at most two. The pass holds no lock.
#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "log/log.h"
#include "process/searcher.h"
#include "route/router.h"

namespace velkor::route {

namespace exceptions = common::exceptions;
using rule::RuleActionFindNode;
using rule::RuleActionReject;
using rule::RuleActionResolve;
using rule::RuleActionSniff;

// Copies only the options a rule sets, so effects add up over several matching rules: a later rule
// replaces an earlier value, and the two UDP flags can be turned on but not off again.
void ApplyRouteOptions(InboundContext& m, const rule::RouteOptions& o) {
  bool overrides = o.OverrideAddress.IsValid() || o.OverridePort > 0;
  // Saved before the first override only; a second overriding rule must not record the already
  // changed destination as the original.
  if (overrides && !m.RouteOriginalDestination.IsValid()) m.RouteOriginalDestination = m.Destination;
  if (o.OverrideAddress.IsValid()) {
    uint16_t port = m.Destination.Port;
    m.Destination = o.OverrideAddress;
    m.Destination.Port = port;
  }
  if (o.OverridePort > 0) m.Destination.Port = o.OverridePort;
  if (o.NetworkStrategy) m.NetworkStrategy = o.NetworkStrategy;
  if (!o.NetworkType.empty()) m.NetworkType = o.NetworkType;
  if (!o.FallbackNetworkType.empty()) m.FallbackNetworkType = o.FallbackNetworkType;
  if (o.FallbackDelay != runtime::Duration::zero()) m.FallbackDelay = o.FallbackDelay;
  if (o.UDPDisableDomainUnmapping) m.UDPDisableDomainUnmapping = true;
  if (o.UDPConnect) m.UDPConnect = true;
  if (o.UDPTimeout > runtime::Duration::zero()) m.UDPTimeout = o.UDPTimeout;
}

namespace {

// Decides whether a matched rule ends the pass. Other types, and a rule without an action (empty
// type), let the next rules run.
bool IsFinal(std::string_view type, bool pre_match) {
  return type == "route" || type == "reject" || type == "hijack-dns" || type == "find-node" ||
         (pre_match && type == "sniff");
}

// Logs one line with the most specific facts known: path before package name before user, and a
// user name before its id. An id of -1 means unknown.
void LogProcess(const LoggerPtr& logger, const runtime::Context& ctx, const process::Info& p) {
  if (!p.ProcessPath.empty() && !p.User.empty()) {
    logger->InfoContext(ctx, "found process path: ", p.ProcessPath, ", user: ", p.User);
  } else if (!p.ProcessPath.empty() && p.UserId != -1) {
    logger->InfoContext(ctx, "found process path: ", p.ProcessPath, ", user id: ", p.UserId);
  } else if (!p.ProcessPath.empty()) {
    logger->InfoContext(ctx, "found process path: ", p.ProcessPath);
  } else if (!p.PackageName.empty()) {
    logger->InfoContext(ctx, "found package name: ", p.PackageName);
  } else if (p.UserId != -1 && !p.User.empty()) {
    logger->InfoContext(ctx, "found user: ", p.User);
  } else if (p.UserId != -1) {
    logger->InfoContext(ctx, "found user id: ", p.UserId);
  }
}

}  // namespace

// Besides the result, the caller gets back a changed `m`. A null Rule without Err means that no
// final rule matched. The returned buffers hold data already taken off the connection while
// sniffing, so they must be handled before anything new is read.
MatchResult Router::MatchRule(const runtime::Context& ctx, InboundContext& m, bool pre_match,
                              std::shared_ptr<common::network::Conn> conn,
                              std::shared_ptr<common::network::PacketConn> packet_conn) {
  MatchResult out;
  // Taken once from the port at entry, so a later port override does not change what is logged.
  bool quiet = log::SuppressDNSNoise() && m.Destination.Port == 53;

  if (process_searcher_ && !m.ProcessInfo) {
    common::netip::AddrPort destination;
    // Stays unset when the destination is a name and no origin destination is known; the search
    // then has only the source to go by.
    if (m.OriginDestination.IsValid()) {
      destination = m.OriginDestination.AddrPort();
    } else if (m.Destination.IsIP()) {
      destination = m.Destination.AddrPort();
    }
    auto info = process_searcher_->FindProcessInfo(ctx, m.Network, m.Source.AddrPort(), destination);
    // A failed search is not fatal: the rules run without process information.
    if (!info.Ok()) {
      if (logger_) logger_->InfoContext(ctx, "failed to search process: ", info.Err());
    } else {
      auto p = std::make_shared<const process::Info>(std::move(*info));
      m.ProcessInfo = p;
      if (!quiet && logger_) LogProcess(logger_, ctx, *p);
    }
  }
  if (m.Domain.empty() && dns_ && m.Destination.IsIP()) {
    if (auto domain = dns_->LookupReverseMapping(m.Destination.Addr)) {
      m.Domain = *domain;
      if (logger_) logger_->DebugContext(ctx, "found reserve mapped domain: ", m.Domain);
    }
  }
  if (m.Destination.IsIPv4()) {
    m.IPVersion = 4;
  } else if (m.Destination.IsIP()) {
    m.IPVersion = 6;
  }

  // Lives outside the pass because it must survive the restart: it makes the second pass skip
  // sniff rules and prevents a third.
  bool sniffed_resolved = false;
  // One pass; true when the pass must start again from the first rule.
  auto pass = [&]() -> bool {
    out.Rule = nullptr;
    auto rules = GetRules();
    for (size_t i = 0; i < rules->size(); i++) {
      const RulePtr& r = (*rules)[i];
      auto action = r->Action();
      std::string type = action ? action->Type() : std::string();
      if (sniffed_resolved && type == "sniff") continue;
      // Cleared before each rule so that nothing cached while matching the previous one affects
      // this match.
      m.ResetRuleCache();
      if (!r->Match(m)) continue;
      // A reject is logged even in pre-match or quiet mode. Rule 2 with text "port=53" gives
      // "match[2] port=53 => " and the action; without text, "match[2] => " and the action.
      if (logger_ && (!(pre_match || quiet) || type == "reject")) {
        std::string text = r->String();
        logger_->DebugContext(ctx, pre_match || quiet ? "pre-match[" : "match[", i, text.empty() ? "] => " : "] ", text,
                              text.empty() ? "" : " => ", action ? action->String() : std::string());
      }
      const rule::RouteOptions* options = nullptr;
      if (auto* find = dynamic_cast<RuleActionFindNode*>(action.get())) {
        m.Title = find->Title;
        m.TitleState = find->TitleState;
        m.Profile = find->Profile;
        m.ProfileState = find->ProfileState;
        if (relays_) {
          if (!find->Tunnel.empty()) {
            relays_->TunnelSession(find->Tunnel, m);
          } else {
            // Credentials are set first because FindBestNode receives them through `m`.
            m.Credentials = server_link_->GetCredentials();
            relays_->FindBestNode(m);
          }
        }
        // Resolves before this rule's own route options are applied, so an address override below
        // does not affect this lookup. An error ends the pass with those options unapplied.
        if (find->Resolve) {
          if (Error err = ActionResolve(ctx, m, *find->Resolve)) {
            out.Err = err;
            return false;
          }
        }
        options = &find->GetRouteOptions();
      } else if (auto* carrier = dynamic_cast<rule::RouteOptionsCarrier*>(action.get())) {
        options = &carrier->GetRouteOptions();
      }
      // Applied before the sniff and resolve steps below, which therefore see the overridden
      // destination.
      if (options) ApplyRouteOptions(m, *options);

      if (auto* sniff = dynamic_cast<RuleActionSniff*>(action.get())) {
        if (pre_match) {
          out.Rule = r;
          return false;
        }
        auto sniffed = ActionSniff(ctx, m, *sniff, conn.get(), packet_conn);
        // Buffers are kept before the error is checked, so bytes already read still reach the
        // caller when sniffing fails.
        if (sniffed.Stream) out.StreamBuffers.push_back(std::move(sniffed.Stream));
        for (auto& p : sniffed.Packets) out.PacketBuffers.push_back(std::move(p));
        if (sniffed.Err) {
          out.Err = sniffed.Err;
          return false;
        }
        // Restarting lets earlier rules match on the new domain and addresses. Changes made to `m`
        // remain, and the effects of rules that match again are repeated, coordinator calls
        // included. A failed lookup here is only logged and the next rule follows, whereas a
        // resolve action's failure ends the pass.
        if (!m.Domain.empty() && !sniffed_resolved && m.Protocol != "dns") {
          if (Error err = ResolveAfterSniff(ctx, m)) {
            if (logger_) logger_->DebugContext(ctx, "sniff resolve ", m.Domain, ": ", err);
          } else if (!m.DestinationAddresses.empty()) {
            sniffed_resolved = true;
            return true;
          }
        }
      } else if (auto* resolve = dynamic_cast<RuleActionResolve*>(action.get())) {
        if (Error err = ActionResolve(ctx, m, *resolve)) {
          out.Err = err;
          return false;
        }
      }
      if (IsFinal(type, pre_match)) {
        out.Rule = r;
        return false;
      }
    }
    return false;
  };

  // A packet flow can reach the default sniff even after a final rule matched. That rule stands
  // unless the sniff finds a domain that resolves, which starts the pass again.
  while (true) {
    if (pass()) continue;
    if (out.Err || pre_match || !packet_conn) break;
    // A flow to no usable address (broadcast, multicast, ...) without a
    // name: learn what it is from its first datagrams.
    if (common::metadata::IsDomainName(m.Destination.Fqdn) || m.Destination.Addr.IsGlobalUnicast()) break;
    RuleActionSniff default_sniff;
    auto sniffed = ActionSniff(ctx, m, default_sniff, nullptr, packet_conn);
    for (auto& p : sniffed.Packets) out.PacketBuffers.push_back(std::move(p));
    if (sniffed.Err) {
      out.Err = sniffed.Err;
      break;
    }
    // With the flag already set, the loop must end here, or it could sniff and restart again.
    if (m.Domain.empty() || sniffed_resolved) break;
    if (Error err = ResolveAfterSniff(ctx, m)) {
      if (logger_) logger_->DebugContext(ctx, "sniff resolve ", m.Domain, ": ", err);
      break;
    }
    if (m.DestinationAddresses.empty()) break;
    sniffed_resolved = true;
  }
  // An error can come after a rule was chosen, for example from the default sniff; the rule is
  // dropped so that Err and Rule are not both set.
  if (out.Err) out.Rule = nullptr;
  return out;
}

// Works on its own copy of the metadata, so changes made by rules are not seen by the caller. Only
// a reject rule yields its error; no match, or another final action such as sniff, returns an
// empty error and leaves the decision to the full match.
Error Router::PreMatch(InboundContext metadata) {
  auto result = MatchRule(ctx_, metadata, true, nullptr, nullptr);
  if (result.Err) return result.Err;
  if (!result.Rule) return {};
  if (auto reject = std::dynamic_pointer_cast<RuleActionReject>(result.Rule->Action())) {
    return reject->Error(runtime::Background());
  }
  return {};
}

}  // namespace velkor::route
