/*
 * Turns parsed rule options into the action objects a matched rule runs, and gives those actions
 * their texts and behaviour. NewRuleAction and NewDNSRuleAction pick a branch by the action text,
 * and the small builders above them copy option fields into the action. After that the actions are
 * shared and read, so work such as resolving sniffer names is done here, before the first match.
 * The reject action is the exception: each refusal updates its list of recent times under a lock.
 * The String methods render an action with the options they find set.
 */
#include "route/rule/action.h"

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "dns/message/types.h"
#include "json/badoption/duration.h"
#include "service/registry.h"
#include "tun/tun_stack.h"

namespace velkor::route::rule {

namespace {

// Puts the separator before each item but the first, so {"a","b"} gives "a,b" and an empty list
// gives an empty string. An empty item still takes its place between separators.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string DurationText(runtime::Duration d) { return json::badoption::DurationString(d.count()); }

// The strategy number is an index into the table, so 3 gives "ipv4_only". The bound check keeps a
// number of 5 or more from reading past the table; it yields an empty text, as 0 does.
const char* StrategyName(uint8_t s) {
  static const char* names[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};
  return s < 5 ? names[s] : "";
}

// Fills only the fields assigned below; the others keep their defaults. UDPTimeout is one of
// those, and the route-options branch of NewRuleAction sets it afterwards.
RouteOptions BuildRouteOptions(const option::RawRouteOptionsActionOptions& o) {
  RouteOptions r;
  r.OverrideAddress = common::metadata::ParseSocksaddrHostPort(o.OverrideAddress, 0);
  // An empty option ends as a default address, which stands for no override, whatever the parser
  // made of the empty text.
  if (o.OverrideAddress.empty()) r.OverrideAddress = {};
  r.OverridePort = o.OverridePort;
  if (o.NetworkStrategy) r.NetworkStrategy = o.NetworkStrategy->value;
  // Milliseconds: read as nanoseconds, every configured delay came out as
  // practically none.
  r.FallbackDelay = std::chrono::milliseconds(o.FallbackDelay.ms);
  r.UDPDisableDomainUnmapping = o.UDPDisableDomainUnmapping;
  r.UDPConnect = o.UDPConnect;
  return r;
}

// An absent option becomes a default Prefix, and the String methods use IsValid to leave such a
// subnet out of the text.
common::netip::Prefix BuildSubnet(const std::optional<json::badoption::Prefixable>& p) {
  return json::badoption::Build(p, common::netip::Prefix());
}

std::shared_ptr<RuleActionResolve> BuildResolve(const option::RouteActionResolve& o) {
  auto a = std::make_shared<RuleActionResolve>();
  a->Server = o.Server;
  a->Strategy = o.Strategy.value;
  a->DisableCache = o.DisableCache;
  a->RewriteTTL = o.RewriteTTL;
  a->ClientSubnet = BuildSubnet(o.ClientSubnet);
  return a;
}

std::shared_ptr<RuleActionRoute> BuildRoute(const option::RouteActionOptions& o) {
  auto a = std::make_shared<RuleActionRoute>();
  a->Outbound = o.Outbound;
  a->Options = BuildRouteOptions(o);
  return a;
}

DNSRouteOptions BuildDNSOptions(const option::DNSRouteOptionsActionFields& o) {
  // Filled by position, so the order must follow the field order of dns::RouteActionOptions. The
  // "route" branch of NewDNSRuleAction lists the same four values and has to change along with
  // this.
  return {o.Strategy.value, o.DisableCache, o.RewriteTTL, BuildSubnet(o.ClientSubnet)};
}

// Shared by both DNS route actions. The keys are hyphenated here, while RuleActionResolve::String
// writes the same options with underscores, so the two texts are not interchangeable.
void AppendDNSOptions(std::vector<std::string>& items, const DNSRouteOptions& o) {
  if (o.DisableCache) items.push_back("disable-cache");
  // RewriteTTL is optional, so this tests whether it is present: a configured 0 still prints as
  // "rewrite-ttl=0".
  if (o.RewriteTTL) items.push_back("rewrite-ttl=" + std::to_string(*o.RewriteTTL));
  if (o.ClientSubnet.IsValid()) items.push_back("client-subnet=" + o.ClientSubnet.String());
}

// Entries whose Build yields no record are skipped, so the result can be shorter than the list;
// the rest keep their order.
std::vector<dns::message::RR> Records(const option::Listable<option::DNSRecordOptions>& list) {
  std::vector<dns::message::RR> out;
  for (const auto& r : list.Values()) {
    if (r.Build()) out.push_back(*r.Build());
  }
  return out;
}

}  // namespace

// Stands outside the unnamed namespace because RuleActionDirect names it as a friend. Inside, it
// would be a different class and could not write description_.
class ActionBuilder {
 public:
  // Fails when the context holds no dialer factory or when the factory reports an error, so an
  // action that comes back holds the dialer the factory made.
  static Result<std::shared_ptr<adapter::RuleAction>> Direct(const runtime::Context& ctx,
                                                             const option::DirectActionOptions& o) {
    auto factory = service::FromContext<DirectDialerFactory>(ctx);
    if (!factory) return exceptions::New("missing direct dialer factory in context");
    auto dialer = factory->NewDirectDialer(ctx, o);
    if (!dialer.Ok()) return dialer.Err();
    auto a = std::make_shared<RuleActionDirect>();
    a->Dialer = std::move(*dialer);
    // At most two descriptions are spelled out. None leaves the text "direct", one gives
    // "direct(a)", two "direct(a,b)", and three or more "direct(a,b,...)".
    auto d = o.Descriptions();
    if (d.size() == 1) {
      a->description_ = "(" + d[0] + ")";
    } else if (d.size() == 2) {
      a->description_ = "(" + d[0] + "," + d[1] + ")";
    } else if (d.size() > 2) {
      a->description_ = "(" + d[0] + "," + d[1] + ",...)";
    }
    return std::shared_ptr<adapter::RuleAction>(std::move(a));
  }
};

std::string RuleActionRoute::String() const {
  // The outbound tag always takes the first place, so an action without one and without options
  // prints as "route()".
  std::vector<std::string> items{Outbound};
  if (Options.UDPDisableDomainUnmapping) items.push_back("udp-disable-domain-unmapping");
  if (Options.UDPConnect) items.push_back("udp-connect");
  if (Options.TLSFragment) items.push_back("tls-fragment");
  return "route(" + Join(items, ",") + ")";
}

std::string RuleActionRouteOptions::String() const {
  std::vector<std::string> items;
  if (Options.UDPDisableDomainUnmapping) items.push_back("udp-disable-domain-unmapping");
  if (Options.UDPConnect) items.push_back("udp-connect");
  // Only the presence of a timeout is shown, not its length: 1m30s prints as plain "udp-timeout".
  if (Options.UDPTimeout > runtime::Duration::zero()) items.push_back("udp-timeout");
  return "route-options(" + Join(items, ",") + ")";
}

// The clock is kept by reference and must outlive the action.
RuleActionReject::RuleActionReject(std::string method, bool no_drop, LoggerPtr logger, runtime::Clock& clock)
    : Method(std::move(method)), NoDrop(no_drop), logger_(std::move(logger)), clock_(clock) {}

std::string RuleActionReject::String() const {
  if (Method.empty() || Method == "default") return "reject";
  return "reject(" + Method + ")";
}

// Each call that isn't settled by the method counts as one refusal, including those answered with
// a drop. A steady flood therefore keeps the count above the limit until calls slow down.
velkor::Error RuleActionReject::Error(const runtime::Context& ctx) {
  // Returns before the lock, so method "drop" neither reads nor fills the flood window.
  if (Method == "drop") return tun::ErrDropByRule();
  if (!Method.empty() && Method != "default") Panic("unknown reject method: " + Method);
  // Pruning, adding and counting must be one step for concurrent connections. Reading the clock
  // under the same lock also keeps the times in order, which is why removing old entries from the
  // front is enough.
  std::lock_guard lock(drop_access_);
  runtime::MonoTime now = clock_.Now();
  while (!drop_counter_.empty() && now - drop_counter_.front() > kRejectFloodWindow) drop_counter_.pop_front();
  drop_counter_.push_back(now);
  // The current refusal is already in the list, so the 50th within the window still gets
  // "connection refused" and the 51st is dropped.
  if (drop_counter_.size() <= kRejectFloodLimit) return exceptions::Errno(ECONNREFUSED);
  if (logger_) logger_->DebugContext(ctx, "dropped due to flooding");
  return tun::ErrDropByRule();
}

// The names come first and the timeout last, each left out when unset: "sniff", "sniff(300ms)",
// "sniff(tls,quic)" or "sniff(tls,quic,1s)".
std::string RuleActionSniff::String() const {
  if (SnifferNames.empty() && Timeout == runtime::Duration::zero()) return "sniff";
  if (SnifferNames.empty()) return "sniff(" + DurationText(Timeout) + ")";
  if (Timeout == runtime::Duration::zero()) return "sniff(" + Join(SnifferNames, ",") + ")";
  return "sniff(" + Join(SnifferNames, ",") + "," + DurationText(Timeout) + ")";
}

// Appends without clearing, so a second call on the same action would enter its sniffers twice.
// Names are matched exactly, and the order of SnifferNames becomes the order within each list.
velkor::Error RuleActionSniff::Build() {
  for (const auto& name : SnifferNames) {
    if (name == "http") {
      StreamSniffers.push_back(sniff::HTTPHost);
    } else if (name == "tls") {
      StreamSniffers.push_back(sniff::TLSClientHello);
    } else if (name == "quic") {
      PacketSniffers.push_back(sniff::QUICClientHello);
    } else if (name == "stun") {
      PacketSniffers.push_back(sniff::STUNMessage);
    } else if (name == "dns") {
      // Some names stand for more than one sniffer. "dns" goes to both the stream and the packet
      // list, and "bittorrent" adds one stream and two packet sniffers.
      StreamSniffers.push_back(sniff::StreamDomainNameQuery);
      PacketSniffers.push_back(sniff::DomainNameQuery);
    } else if (name == "bittorrent") {
      StreamSniffers.push_back(sniff::BitTorrent);
      PacketSniffers.push_back(sniff::UTP);
      PacketSniffers.push_back(sniff::UDPTracker);
    } else if (name == "dtls") {
      PacketSniffers.push_back(sniff::DTLSRecord);
    } else if (name == "ssh") {
      StreamSniffers.push_back(sniff::SSH);
    } else if (name == "rdp") {
      StreamSniffers.push_back(sniff::RDP);
    } else if (name == "ntp") {
      PacketSniffers.push_back(sniff::NTP);
    } else {
      return exceptions::New("unknown sniffer: ", name);
    }
  }
  return {};
}

std::string RuleActionResolve::String() const {
  std::vector<std::string> items;
  if (!Server.empty()) items.push_back(Server);
  // Strategy 0 means none was set and is left out; with nothing else set the text is then the bare
  // "resolve".
  if (Strategy != 0) items.push_back(StrategyName(Strategy));
  if (DisableCache) items.push_back("disable_cache");
  if (RewriteTTL) items.push_back("rewrite_ttl=" + std::to_string(*RewriteTTL));
  if (ClientSubnet.IsValid()) items.push_back("client_subnet=" + ClientSubnet.String());
  if (items.empty()) return "resolve";
  return "resolve(" + Join(items, ",") + ")";
}

std::string RuleActionDNSRoute::String() const {
  std::vector<std::string> items{Server};
  AppendDNSOptions(items, Options);
  return "route(" + Join(items, ",") + ")";
}

std::string RuleActionDNSRouteOptions::String() const {
  std::vector<std::string> items;
  AppendDNSOptions(items, Options);
  return "route-options(" + Join(items, ",") + ")";
}

std::string RuleActionPredefined::String() const {
  // The response code name leads, followed by the records of Answer, Ns and Extra in that order,
  // with nothing marking where one section ends.
  std::vector<std::string> items{std::string(dns::message::RcodeName(Rcode))};
  for (const auto* list : {&Answer, &Ns, &Extra}) {
    for (const auto& rr : *list) items.push_back(rr.String());
  }
  return "predefined(" + Join(items, ",") + ")";
}

// Only the id and the question come from the request; the flags are fixed and the code and records
// come from the action. Only the first question's name is used for the wildcard owners.
dns::message::Msg RuleActionPredefined::Response(const dns::message::Msg& request) const {
  // A view into the request's own string, which stays valid because the request outlives this
  // call.
  std::string_view q = request.Question.empty() ? std::string_view() : std::string_view(request.Question[0].Name);
  auto rename = [q](const std::vector<dns::message::RR>& in) {
    std::vector<dns::message::RR> out;
    out.reserve(in.size());
    for (const auto& rr : in) {
      const std::string& owner = rr.Hdr.Name;
      if (!owner.empty() && owner[0] == '*' && q.ends_with(std::string_view(owner).substr(1))) {
        // The rename works on a copy because the stored records are shared by every later query.
        dns::message::RR copy = rr;
        copy.Hdr.Name = std::string(q);
        out.push_back(std::move(copy));
      } else {
        out.push_back(rr);
      }
    }
    return out;
  };
  dns::message::Msg m;
  m.Hdr.Id = request.Hdr.Id;
  m.Hdr.Response = true;
  m.Hdr.Opcode = 0;
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionDesired = true;
  m.Hdr.RecursionAvailable = true;
  m.Hdr.Rcode = Rcode;
  m.Question = request.Question;
  m.Answer = rename(Answer);
  m.Ns = rename(Ns);
  m.Extra = rename(Extra);
  return m;
}

// The action holds no data, so one instance serves every rule, and callers may compare pointers.
// The static is initialized once even when several threads call at the same time.
std::shared_ptr<RuleActionHijackDNS> HijackDNSAction() {
  static const auto action = std::make_shared<RuleActionHijackDNS>();
  return action;
}

namespace {

// A record of the coordination schema in its JSON form; none for null. The
// first error is kept.
template <class M>
std::shared_ptr<const M> ReadRecord(const json::RawMessage& raw, Error& err) {
  // A missing value and a literal null both mean that no record was given, and neither sets err.
  if (raw.IsNull() || raw.Bytes() == "null") return nullptr;
  auto m = std::make_shared<M>();
  if (Error e = data::ReadJSON(raw.Bytes(), m.get())) {
    if (!err) err = e;
    return nullptr;
  }
  return m;
}

}  // namespace

std::pair<std::shared_ptr<adapter::RuleAction>, Error> NewRuleAction(const runtime::Context& ctx, LoggerPtr logger,
                                                                     const option::RuleAction& o,
                                                                     const adapter::FindNodeSubject& subject) {
  const std::string& a = o.Action;
  if (a.empty()) return {nullptr, {}};
  if (a == "route") return {BuildRoute(o.RouteOptions), {}};
  if (a == "route-options") {
    auto r = std::make_shared<RuleActionRouteOptions>();
    r->Options = BuildRouteOptions(o.RouteOptionsOptions);
    r->Options.UDPTimeout = o.RouteOptionsOptions.UDPTimeout.Build();
    return {r, {}};
  }
  if (a == "direct") {
    auto r = ActionBuilder::Direct(ctx, o.DirectOptions);
    if (!r.Ok()) return {nullptr, r.Err()};
    return {*r, {}};
  }
  if (a == "reject") {
    const std::string& method = o.RejectOptions.Method;
    // Checked while the rule is built, so a bad method shows up then and not at the first refused
    // connection in RuleActionReject::Error.
    if (!method.empty() && method != "default" && method != "drop") Panic("unknown reject method: " + method);
    return {std::make_shared<RuleActionReject>(method, o.RejectOptions.NoDrop, logger, runtime::ClockFrom(ctx)), {}};
  }
  if (a == "hijack-dns") return {HijackDNSAction(), {}};
  if (a == "sniff") {
    auto r = std::make_shared<RuleActionSniff>();
    r->SnifferNames = o.SniffOptions.Sniffer.Values();
    r->Timeout = o.SniffOptions.Timeout.Build();
    Error err = r->Build();
    // The action is returned even when Build failed, with the sniffers found so far, so a caller
    // must test the error and not just the pointer.
    return {r, err};
  }
  if (a == "resolve") return {BuildResolve(o.ResolveOptions), {}};
  if (a == "find-node") {
    auto r = std::make_shared<RuleActionFindNode>();
    // Both parts are always created, even from empty options; GetRouteOptions dereferences Route
    // without a check.
    r->Route = BuildRoute(o.RouteOptions);
    r->Resolve = BuildResolve(o.ResolveOptions);
    // The records given beside the options, else those the rule's own JSON
    // holds (a configuration file's).
    const auto& f = o.FindNodeOptions;
    Error err;
    // A record from subject wins, and the JSON beside it is then not parsed, so it cannot cause an
    // error. The four reads share err, which is tested once after the last of them.
    r->Title = subject.Title ? subject.Title : ReadRecord<data::Title>(f.Title, err);
    r->TitleState = subject.TitleState ? subject.TitleState : ReadRecord<data::TitleState>(f.TitleState, err);
    r->Profile = subject.Profile ? subject.Profile : ReadRecord<data::Profile>(f.Profile, err);
    r->ProfileState = subject.ProfileState ? subject.ProfileState : ReadRecord<data::ProfileState>(f.ProfileState, err);
    if (err) return {nullptr, err};
    r->Tunnel = f.Tunnel;
    return {r, {}};
  }
  Panic("unknown rule action: " + a);
}

// There is no error result here: null stands for an empty action text, and an unknown text or
// reject method panics.
std::shared_ptr<adapter::RuleAction> NewDNSRuleAction(const runtime::Context& ctx, LoggerPtr logger,
                                                      const option::DNSRuleAction& o) {
  const std::string& a = o.Action;
  if (a.empty()) return nullptr;
  if (a == "route") {
    auto r = std::make_shared<RuleActionDNSRoute>();
    r->Server = o.RouteOptions.Server;
    const auto& s = o.RouteOptions;
    r->Options = {s.Strategy.value, s.DisableCache, s.RewriteTTL, BuildSubnet(s.ClientSubnet)};
    return r;
  }
  if (a == "route-options") {
    auto r = std::make_shared<RuleActionDNSRouteOptions>();
    r->Options = BuildDNSOptions(o.RouteOptionsOptions);
    return r;
  }
  if (a == "reject") {
    const std::string& method = o.RejectOptions.Method;
    if (!method.empty() && method != "default" && method != "drop") Panic("unknown reject method: " + method);
    return std::make_shared<RuleActionReject>(method, o.RejectOptions.NoDrop, logger, runtime::ClockFrom(ctx));
  }
  if (a == "predefined") {
    auto r = std::make_shared<RuleActionPredefined>();
    r->Rcode = option::Build(o.PredefinedOptions.Rcode);
    r->Answer = Records(o.PredefinedOptions.Answer);
    r->Ns = Records(o.PredefinedOptions.Ns);
    r->Extra = Records(o.PredefinedOptions.Extra);
    return r;
  }
  Panic("unknown rule action: " + a);
}

}  // namespace velkor::route::rule
