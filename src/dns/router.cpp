/*
 * Answers DNS messages and name lookups by walking an ordered rule list that picks a transport,
 * rejects or gives a fixed reply, and passes the rest to the client. A message runs as a Query
 * object: cache first, then the rules, where an answer refused by a rule's address check resumes
 * the walk behind that rule. Lookup does much the same in a plain loop and yields addresses. Both
 * walk one snapshot of the rule list per call, while edits build a new list and swap it in.
 * Finished messages feed the reverse mapping and the query log.
 */
#include "dns/router.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "dns/message_util.h"
#include "dns/rule_actions.h"
#include "dns/task_monitor.h"
#include "process/searcher.h"
#include "service/registry.h"
#include "tun/tun_stack.h"

namespace velkor::dns {

namespace {

using adapter::DNSRule;
using common::exceptions::New;

bool IsAddressQuery(const Msg& m) {
  return std::any_of(m.Question.begin(), m.Question.end(), [](const message::Question& q) {
    return q.Qtype == message::TypeA || q.Qtype == message::TypeAAAA || q.Qtype == message::TypeHTTPS;
  });
}

// Lays a rule's options over those gathered so far: an unset field leaves the earlier value, so a
// later rule wins only where it sets something. DisableCache can only be switched on. Fake answers
// must stay out of the cache, since Begin asks the cache before the rules and Complete would file
// a hit in the reverse mapping as a real answer.
void Amend(DNSQueryOptions& options, const RouteActionOptions& action, bool fakeip) {
  if (action.Strategy != 0) options.Strategy = action.Strategy;
  if (fakeip || action.DisableCache) options.DisableCache = true;
  if (action.RewriteTTL) options.RewriteTTL = action.RewriteTTL;
  if (action.ClientSubnet.IsValid()) options.ClientSubnet = action.ClientSubnet;
}

std::string Join(const std::vector<Addr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) out += " ";
    out += addrs[i].String();
  }
  return out;
}

std::string TypeText(uint16_t type) {
  std::string_view name = message::TypeName(type);
  return name.empty() ? std::to_string(type) : std::string(name);
}

// An address check for a rule with an address limit. Each call judges a
// copy of the record: the two families of a lookup check at once.
adapter::AnswerCheck AddressCheck(const std::shared_ptr<DNSRule>& rule,
                                  const std::shared_ptr<adapter::InboundContext>& metadata) {
  if (!rule || !rule->WithAddressLimit()) return nullptr;
  adapter::InboundContext base = metadata ? *metadata : adapter::InboundContext{};
  // The closure owns the rule and its own copy of the record, so it stays usable after the rule is
  // removed from the list or the query's record changes.
  return [rule, base](const std::vector<Addr>& addresses) {
    adapter::InboundContext copy = base;
    copy.DestinationAddresses = addresses;
    return rule->MatchAddressLimit(copy);
  };
}

}  // namespace

RouterOptions RouterOptionsFrom(const option::DNSOptions& options) {
  RouterOptions out;
  out.Strategy = options.Strategy.value;
  out.ReverseMapping = options.ReverseMapping;
  out.Client.DisableCache = options.DisableCache;
  out.Client.DisableExpire = options.DisableExpire;
  out.Client.IndependentCache = options.IndependentCache;
  out.Client.CacheCapacity = options.CacheCapacity;
  if (options.ClientSubnet) out.Client.ClientSubnet = options.ClientSubnet->prefix;
  return out;
}

std::unique_ptr<Router> NewRouter(const runtime::Context& ctx, const std::shared_ptr<log::Factory>& factory,
                                  const option::DNSOptions& options, DNSRuleBuilder rule_builder) {
  RouterOptions o = RouterOptionsFrom(options);
  o.RuleBuilder = std::move(rule_builder);
  LoggerPtr logger;
  if (factory) {
    logger = factory->NewLogger("dns");
    std::weak_ptr<log::Factory> weak = factory;
    o.LogEnabled = [weak](common::logger::Level level) {
      auto f = weak.lock();
      return f && level <= f->Level();
    };
  }
  return std::make_unique<Router>(ctx, std::move(logger), std::move(o));
}

Router::Router(const runtime::Context& ctx, LoggerPtr logger, RouterOptions options)
    : ctx_(ctx),
      logger_(logger ? std::move(logger) : common::logger::NOP()),
      log_enabled_(options.LogEnabled),
      transport_(service::FromContext<adapter::DNSTransportManager>(ctx)),
      default_strategy_(options.Strategy),
      rule_builder_(std::move(options.RuleBuilder)),
      clock_(options.Clock ? *options.Clock : runtime::SystemClock()) {
  // With no real logger the level test is always false, which spares building debug and info texts
  // that nobody would see.
  if (logger_ == common::logger::NOP()) {
    log_enabled_ = [](common::logger::Level) { return false; };
  }
  options.Client.Logger = logger_;
  options.Client.LogEnabled = log_enabled_;
  options.Client.Timeout = {};
  if (!options.Client.Clock) options.Client.Clock = &clock_;
  client_ = std::make_unique<dns::Client>(std::move(options.Client));
  // An empty list rather than null: readers dereference what LoadRules returns without a test.
  rules_ = std::make_shared<const RuleList>();
  if (options.ReverseMapping) {
    common::keyhash::Hasher<std::pair<std::array<uint8_t, 16>, int>> hasher;
    auto made = common::fixedlru::ShardedLRU<Addr, std::string>::NewSharded(
        1024, [hasher](const Addr& a) { return hasher.Hash32({a.As16(), a.BitLen()}); }, clock_);
    if (!made.Ok()) common::exceptions::Panic("dns reverse mapping: " + made.Err().Text());
    reverse_ = std::make_unique<common::fixedlru::ShardedLRU<Addr, std::string>>(std::move(made).Value());
  }
}

// Sorts and publishes a new list. The caller must hold rules_write_ from reading the old list
// until this returns, or two edits could start from the same list and one would be lost. The sort
// is done before rules_access_ is taken, so it does not hold up readers. Orders 5, 0, 0 are stored
// as 0, 0, 5.
void Router::StoreRules(RuleList rules) {
  // Stable: rules of equal order (untagged ones) apply as written.
  std::stable_sort(rules.begin(), rules.end(), [](const std::shared_ptr<DNSRule>& a, const std::shared_ptr<DNSRule>& b) {
    return a->Order() < b->Order();
  });
  auto list = std::make_shared<const RuleList>(std::move(rules));
  std::lock_guard lock(rules_access_);
  rules_ = std::move(list);
}

// Builds the whole batch before touching the list, so an error in one rule leaves the router as it
// was. The new rules join those already present and replace none, even one of the same tag.
Error Router::Initialize(const std::vector<option::DNSRule>& rules) {
  RuleList built;
  built.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); i++) {
    if (!rule_builder_) return New("parse dns rule[", static_cast<uint64_t>(i), "]: no rule builder");
    auto rule = rule_builder_(ctx_, logger_, rules[i], true);
    if (!rule.Ok()) return common::exceptions::Cause(rule.Err(), "parse dns rule[", static_cast<uint64_t>(i), "]");
    built.push_back(std::move(rule).Value());
  }
  std::lock_guard lock(rules_write_);
  RuleList all = *LoadRules();
  all.insert(all.end(), built.begin(), built.end());
  StoreRules(std::move(all));
  return {};
}

Error Router::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  TaskMonitor monitor(logger_, std::chrono::seconds(10));
  monitor.Start("initialize DNS client");
  client_->Start();
  monitor.Finish();
  return {};
}

// Walks the rules behind last_index until one decides, amending options on the way. A transport in
// the result is the one to ask; a rule without a transport answers or refuses by itself; neither
// means there is no default transport. With last_index -1 the walk starts at rule 0, with 2 at
// rule 3, so each retry gets further and the retries end.
Router::Match Router::MatchDNS(const runtime::Context& ctx, const RuleList& rules, bool allow_fakeip,
                               int last_index, bool is_address_query, DNSQueryOptions& options) {
  auto metadata = adapter::ContextFrom(ctx);
  adapter::InboundContext empty;
  adapter::InboundContext& md = metadata ? *metadata : empty;
  for (int i = last_index + 1; i < static_cast<int>(rules.size()); i++) {
    const auto& rule = rules[i];
    // Such a rule judges the answer's addresses, so it is passed over for a question like TXT that
    // brings none.
    if (rule->WithAddressLimit() && !is_address_query) continue;
    md.ResetRuleCache();
    if (!rule->Match(md)) continue;
    auto action = rule->Action();
    if (Enabled(common::logger::Level::kDebug)) {
      std::string action_text = action ? action->String() : std::string();
      std::string rule_text = rule->String();
      if (rule_text.empty()) {
        logger_->DebugContext(ctx, "match[", static_cast<int64_t>(i), "] => ", action_text);
      } else {
        logger_->DebugContext(ctx, "match[", static_cast<int64_t>(i), "] ", rule_text, " => ", action_text);
      }
    }
    if (!action) continue;
    if (auto* route = dynamic_cast<const DNSRouteAction*>(action.get())) {
      std::string server = route->ServerTag();
      auto transport = transport_ ? transport_->Transport(server) : nullptr;
      if (!transport) {
        logger_->ErrorContext(ctx, "transport not found: ", server);
        // A route to an unknown server does not end the query; the walk goes on with the rules
        // after it.
        continue;
      }
      bool fakeip = transport->Type() == "fakeip";
      // Lookup needs real addresses and passes false, so a fakeip route is skipped before its
      // options are applied.
      if (fakeip && !allow_fakeip) continue;
      Amend(options, route->QueryOptions(), fakeip);
      return {transport, rule, i};
    }
    if (auto* route_options = dynamic_cast<const DNSRouteOptionsAction*>(action.get())) {
      Amend(options, route_options->QueryOptions(), false);
      continue;
    }
    if (dynamic_cast<const DNSRejectAction*>(action.get()) || dynamic_cast<const DNSPredefinedAction*>(action.get())) {
      return {nullptr, rule, i};
    }
  }
  // No rule is returned with the default transport, so AddressCheck yields null and its answer is
  // final.
  return {transport_ ? transport_->Default() : nullptr, nullptr, -1};
}

// One exchange through the rules, in either form: waiting on the caller's
// task (the client's exchange returns before the next step), or not (each
// step after an exchange runs where its answer came). Every step is the
// same, so both forms answer alike.
struct Router::Query : std::enable_shared_from_this<Router::Query> {
  Router* router = nullptr;
  bool wait = true;
  runtime::Context ctx;
  Msg message;
  DNSQueryOptions caller_options;
  adapter::DNSAnswerFunc done;
  runtime::WallTime start;
  ExchangeTrace trace;
  // Through the rules:
  runtime::Context ext_ctx;
  std::shared_ptr<adapter::InboundContext> metadata;
  // Taken once in Begin. last and index are positions in this very list, so a retry must not load
  // a newer one, where the same number may be another rule.
  std::shared_ptr<const RuleList> rules;
  bool address_query = false;
  int last = -1;
  int index = -1;        // the rule of the attempt under way
  bool checked = false;  // that attempt checks the answer's addresses

  void Begin();
  void NextRule();
  void AfterRule(Result<Msg> result);
  void Complete(Result<Msg> result);
  void Finish(Result<Msg> result);
  void Exchange(const runtime::Context& attempt_ctx, std::shared_ptr<adapter::DNSTransport> transport,
                const DNSQueryOptions& options, adapter::AnswerCheck check,
                std::function<void(Result<Msg>)> then);
};

// Both forms end in then. In the waiting form it runs on this stack, so each refused attempt nests
// NextRule, Exchange and AfterRule once more; the number of rules bounds the depth.
void Router::Query::Exchange(const runtime::Context& attempt_ctx, std::shared_ptr<adapter::DNSTransport> transport,
                             const DNSQueryOptions& options, adapter::AnswerCheck check,
                             std::function<void(Result<Msg>)> then) {
  if (wait) {
    then(router->client_->Exchange(attempt_ctx, std::move(transport), message, options, std::move(check)));
    return;
  }
  // then holds the query until its answer comes.
  router->client_->ExchangeAsync(attempt_ctx, std::move(transport), message, options, std::move(check),
                                 std::move(then));
}

void Router::Query::Begin() {
  auto& logger = *router->logger_;
  if (message.Question.size() != 1) {
    logger.WarnContext(ctx, "bad question size: ", static_cast<uint64_t>(message.Question.size()));
    Msg m;
    m.Hdr.Id = message.Hdr.Id;
    m.Hdr.Response = true;
    m.Hdr.Rcode = message::RcodeFormatError;
    m.Question = message.Question;
    Complete(std::move(m));
    return;
  }
  const message::Question& question = message.Question[0];
  if (router->Enabled(common::logger::Level::kDebug)) logger.DebugContext(ctx, "exchange ", FormatQuestion(question.String()));
  // A hit skips the rules altogether, so the trace has neither rule nor transport and the log says
  // "cache".
  if (auto cached = router->client_->ExchangeCache(ctx, message)) {
    trace.cached = true;
    Complete(std::move(*cached));
    return;
  }
  std::tie(ext_ctx, metadata) = adapter::ExtendContext(ctx);
  // Cleared so that rules judge the name asked for and not the destination carried over from the
  // caller's record.
  metadata->Destination = {};
  metadata->QueryType = question.Qtype;
  if (question.Qtype == message::TypeA) metadata->IPVersion = 4;
  if (question.Qtype == message::TypeAAAA) metadata->IPVersion = 6;
  metadata->Domain = std::string(TrimDot(question.Name));
  // A transport chosen by the caller bypasses the rules: no options are amended, no address check
  // runs and the first result is final.
  if (caller_options.Transport) {
    DNSQueryOptions options = caller_options;
    trace.transport = options.Transport;
    if (options.Strategy == 0) options.Strategy = router->default_strategy_;
    auto self = shared_from_this();
    Exchange(ext_ctx, options.Transport, options, nullptr, [self](Result<Msg> r) { self->Complete(std::move(r)); });
    return;
  }
  rules = router->LoadRules();
  address_query = IsAddressQuery(message);
  NextRule();
}

// Makes one attempt, starting at the rule after last. The options start afresh from the caller's,
// so amendments gathered before a refusal do not carry over to the next attempt.
void Router::Query::NextRule() {
  const message::Question& question = message.Question[0];
  runtime::Context attempt_ctx = adapter::OverrideContext(ext_ctx);
  DNSQueryOptions options = caller_options;
  Match m = router->MatchDNS(attempt_ctx, *rules, true, last, address_query, options);
  trace.transport = m.transport;
  trace.rule = m.rule;
  auto attempt_md = adapter::ContextFrom(attempt_ctx);
  if (m.rule && attempt_md) attempt_md->DNSProfileID = m.rule->Tag();
  auto action = m.rule ? m.rule->Action() : nullptr;
  if (auto* predefined = dynamic_cast<const DNSPredefinedAction*>(action.get())) {
    trace.outcome = "answered";
    // A predefined reply goes straight to Finish and so never reaches the reverse mapping, which
    // Complete fills.
    Finish(predefined->Response(message));
    return;
  }
  if (auto* reject = dynamic_cast<const DNSRejectAction*>(action.get())) {
    trace.outcome = "rejected";
    if (reject->RejectMethod() == "drop") {
      // Drop hands the caller an error instead of a message; any other method gets the REFUSED
      // reply below.
      Finish(tun::ErrDropByRule());
      return;
    }
    Msg m2;
    m2.Hdr.Id = message.Hdr.Id;
    m2.Hdr.Response = true;
    m2.Hdr.Rcode = message::RcodeRefused;
    m2.Question = {question};
    Finish(std::move(m2));
    return;
  }
  if (!m.transport) {
    Complete(New("no DNS transport"));
    return;
  }
  adapter::AnswerCheck check = AddressCheck(m.rule, metadata);
  if (options.Strategy == 0) options.Strategy = router->default_strategy_;
  // Both fields are set before the call: check is moved away by it, and AfterRule, which reads
  // them, may run before it returns.
  index = m.index;
  checked = check != nullptr;
  auto self = shared_from_this();
  Exchange(attempt_ctx, m.transport, options, std::move(check), [self](Result<Msg> r) { self->AfterRule(std::move(r)); });
}

void Router::Query::AfterRule(Result<Msg> result) {
  bool rejected = false;
  if (!result.Ok()) {
    const std::string question = FormatQuestion(message.Question[0].String());
    if (result.Err().SameAs(ErrResponseRejected())) {
      router->logger_->DebugContext(ctx, "response rejected for ", question, ": ", result.Err().Text());
      rejected = true;
    } else {
      router->logger_->ErrorContext(ctx, "exchange failed for ", question, ": ", result.Err().Text());
    }
  }
  // Only a refusal by this attempt's own check moves on to the rules behind it. Any other failure,
  // such as a timeout, ends the query, whereas Lookup goes on after those too when the rule has a
  // check.
  if (checked && rejected) {
    last = index;
    NextRule();
    return;
  }
  Complete(std::move(result));
}

void Router::Query::Complete(Result<Msg> result) {
  // Fake addresses are left out because LookupReverseMapping finds their names in the store.
  // Without a transport, as for a cache hit, the answer counts as real.
  if (result.Ok() && router->reverse_ && !result->Answer.empty() &&
      (!trace.transport || trace.transport->Type() != "fakeip")) {
    router->StoreReverseMapping(*result);
  }
  Finish(std::move(result));
}

// Every query ends here. The log reads the result first because done takes it by move; after done
// returns, nothing here uses the router.
void Router::Query::Finish(Result<Msg> result) {
  router->RecordCapturedQuery(ctx, message, result, trace, start);
  auto d = std::move(done);
  d(std::move(result));
}

void Router::Run(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options, bool wait,
                 adapter::DNSAnswerFunc done) {
  // The query keeps its own message and options because the non-waiting form may return before the
  // answer arrives. From then on the callbacks' shared pointer keeps it alive.
  auto q = std::make_shared<Query>();
  q->router = this;
  q->wait = wait;
  q->ctx = ctx;
  q->message = message;
  q->caller_options = std::move(options);
  q->done = std::move(done);
  q->start = clock_.Wall();
  q->Begin();
}

void Router::StoreReverseMapping(const Msg& answer) {
  if (answer.Question.empty()) return;
  // Only the question's name and the CNAME chain from it may label an
  // address: an answer carrying another name's records must not relabel it.
  std::vector<std::string> owners{message::CanonicalName(answer.Question[0].Name)};
  // Follows the chain whatever the order of the records: with CNAMEs from a to b and from b to c,
  // owners grows from a to a, b, c, and each new name is looked for in its turn. A target already
  // present is not added again, so a chain that loops back ends.
  for (size_t i = 0; i < owners.size() && i <= answer.Answer.size(); i++) {
    for (const auto& rr : answer.Answer) {
      auto* cname = rr.As<message::CNAME>();
      if (cname == nullptr || message::CanonicalName(rr.Hdr.Name) != owners[i]) continue;
      std::string target = message::CanonicalName(cname->Target);
      if (std::find(owners.begin(), owners.end(), target) == owners.end()) owners.push_back(std::move(target));
    }
  }
  for (const auto& rr : answer.Answer) {
    if (std::find(owners.begin(), owners.end(), message::CanonicalName(rr.Hdr.Name)) == owners.end()) continue;
    Addr address;
    if (auto* a = rr.As<message::A>()) address = a->Addr;
    else if (auto* aaaa = rr.As<message::AAAA>()) address = aaaa->Addr;
    else continue;
    // The label is the record's own name, which for an aliased host is the end of the chain and
    // not the name asked for. The entry's lifetime is the record's TTL: 300 gives five minutes.
    reverse_->AddWithLifetime(address, std::string(TrimDot(rr.Hdr.Name)), std::chrono::seconds(rr.Hdr.Ttl));
  }
}

Result<Msg> Router::Exchange(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options) {
  Result<Msg> out = New("no DNS transport");
  // Capturing out by reference works only because the waiting form calls done before Run returns.
  // The error first put into out is replaced on every path.
  Run(ctx, message, std::move(options), true, [&out](Result<Msg> r) { out = std::move(r); });
  return out;
}

void Router::ExchangeAsync(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options,
                           adapter::DNSAnswerFunc done) {
  Run(ctx, message, std::move(options), false, std::move(done));
}

void Router::RecordCapturedQuery(const runtime::Context& ctx, const Msg& message, const Result<Msg>& answer,
                                 const ExchangeTrace& trace, runtime::WallTime start) {
  auto metadata = adapter::ContextFrom(ctx);
  // Queries whose record names no inbound stay out of the log, as do those without a question.
  if (!metadata || metadata->Inbound.empty() || message.Question.empty()) return;
  const auto& q = message.Question[0];
  adapter::DNSQueryRecord r;
  r.Time = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  r.Name = std::string(TrimDot(q.Name));
  r.Type = TypeText(q.Qtype);
  r.Network = metadata->Network;
  if (metadata->Source.IsValid()) r.Source = metadata->Source.String();
  if (metadata->ProcessInfo) r.Process = metadata->ProcessInfo->ProcessPath;
  if (trace.rule) r.Rule = trace.rule->Tag();
  if (trace.transport && !trace.cached) r.Server = trace.transport->Tag();
  // A reply with an error code, such as NXDOMAIN, is still a result here and not an error: it
  // fills Rcode, and the outcome tells how it was reached.
  Error err = answer.Ok() ? Error() : answer.Err();
  r.Outcome = trace.OutcomeFor(err);
  if (answer.Ok()) {
    r.Rcode = std::string(message::RcodeName(answer->Hdr.Rcode));
    for (const auto& rr : answer->Answer) r.Answers.push_back(AnswerText(rr));
  }
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall() - start).count();
  r.Error = err.Text();
  if (Enabled(common::logger::Level::kInfo)) {
    std::string line = "dns " + FormatQuestion(q.String());
    if (!r.Process.empty()) {
      // Keeps only the file name, for either separator: /usr/bin/curl becomes curl. The stored
      // record still has the full path.
      size_t slash = r.Process.find_last_of("/\\");
      line += " from " + (slash == std::string::npos ? r.Process : r.Process.substr(slash + 1));
    }
    line += " via " + r.Outcome;
    if (!r.Server.empty()) line += " (" + r.Server + ")";
    logger_->InfoContext(ctx, line);
  }
  query_log_.Add(std::move(r));
}

// Resolves a name to a non-empty address list or an error, with one exception: a rule that rejects
// without dropping gives an empty list and no error.
Result<std::vector<Addr>> Router::Lookup(const runtime::Context& ctx, std::string_view domain,
                                         DNSQueryOptions caller_options) {
  std::string name(domain);
  if (auto cached = client_->LookupCache(domain, caller_options.Strategy)) {
    if (!cached->empty()) return std::move(*cached);
    return New("lookup ", name, ": empty result (cached)");
  }
  if (Enabled(common::logger::Level::kDebug)) logger_->DebugContext(ctx, "lookup domain ", name);
  auto [ext_ctx, metadata] = adapter::ExtendContext(ctx);
  metadata->Destination = {};
  metadata->Domain = std::string(TrimDot(domain));

  Result<std::vector<Addr>> result = std::vector<Addr>{};
  if (caller_options.Transport) {
    DNSQueryOptions options = caller_options;
    if (options.Strategy == 0) options.Strategy = default_strategy_;
    result = client_->Lookup(ext_ctx, options.Transport, domain, options, nullptr);
  } else {
    auto rules = LoadRules();
    int last = -1;
    while (true) {
      runtime::Context attempt_ctx = adapter::OverrideContext(ext_ctx);
      DNSQueryOptions options = caller_options;
      // The false keeps fakeip routes out; the true lets rules with an address limit take part,
      // since a lookup always asks for addresses.
      Match m = MatchDNS(attempt_ctx, *rules, false, last, true, options);
      auto action = m.rule ? m.rule->Action() : nullptr;
      // Rejections return at once, without the log lines and the "lookup" prefix that other
      // failures get below.
      if (auto* reject = dynamic_cast<const DNSRejectAction*>(action.get())) {
        if (reject->RejectMethod() == "drop") return tun::ErrDropByRule();
        return std::vector<Addr>{};
      }
      if (auto* predefined = dynamic_cast<const DNSPredefinedAction*>(action.get())) {
        // A predefined error code becomes the lookup's error. Code 0 yields the A and AAAA
        // records, and a reply with neither ends as an empty result below.
        if (predefined->ResponseCode() != 0) {
          result = RcodeError(predefined->ResponseCode());
        } else {
          std::vector<Addr> out;
          for (const auto& rr : predefined->AnswerRecords()) {
            if (auto* a = rr.As<message::A>()) out.push_back(a->Addr);
            else if (auto* aaaa = rr.As<message::AAAA>()) out.push_back(aaaa->Addr);
          }
          result = std::move(out);
        }
        break;
      }
      if (!m.transport) {
        result = New("no DNS transport");
        break;
      }
      adapter::AnswerCheck check = AddressCheck(m.rule, metadata);
      if (options.Strategy == 0) options.Strategy = default_strategy_;
      result = client_->Lookup(attempt_ctx, m.transport, domain, options, check);
      // With a check, any failure tries the rules after this one; without a check, the first
      // result is final. The failure is logged here because the next attempt overwrites it.
      if (check && !result.Ok()) {
        if (result.Err().SameAs(ErrResponseRejected())) {
          logger_->DebugContext(ctx, "response rejected for ", name);
        } else {
          logger_->ErrorContext(ctx, "lookup failed for ", name, ": ", result.Err().Text());
        }
        last = m.index;
        continue;
      }
      break;
    }
  }
  if (result.Ok() && result->empty()) result = New("empty result");
  if (!result.Ok()) {
    const Error& err = result.Err();
    if (err.SameAs(ErrResponseRejected())) {
      logger_->DebugContext(ctx, "response rejected for ", name);
    } else {
      logger_->ErrorContext(ctx, "lookup failed for ", name, ": ", err.Text());
    }
    return common::exceptions::Cause(err, "lookup ", name);
  }
  if (Enabled(common::logger::Level::kInfo)) logger_->InfoContext(ctx, "lookup succeed for ", name, ": ", Join(*result));
  return result;
}

std::optional<std::string> Router::LookupReverseMapping(const Addr& address) {
  // A fake address names its domain through the store, so connections to
  // it are routed by name; real answers come from the reverse mapping.
  if (transport_) {
    if (auto fake = transport_->FakeIP()) {
      // Once the store contains the address its word is final, and the reverse mapping is not
      // asked.
      if (auto store = fake->Store(); store && store->Contains(address)) return store->Lookup(address);
    }
  }
  if (!reverse_) return std::nullopt;
  auto hit = reverse_->Get(address);
  if (!hit.found) return std::nullopt;
  return hit.value;
}

void Router::ClearCache() { client_->ClearCache(); }

// Drops cached answers, then closes every transport; one that fails to close does not keep the
// others from being closed. Names in the reverse mapping stay.
void Router::ResetNetwork() {
  ClearCache();
  if (!transport_) return;
  for (const auto& t : transport_->Transports()) (void)t->Close();
}

// Replaces the first rule with the same tag, or appends. The tag is the key, so it may not be
// empty. StoreRules sorts again, since the new rule can have another order than the one it
// replaces.
Error Router::UpsertRule(std::shared_ptr<DNSRule> rule) {
  if (!rule || rule->Tag().empty()) return New("rule tag cannot be empty");
  std::lock_guard lock(rules_write_);
  RuleList rules = *LoadRules();
  std::string tag = rule->Tag();
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r->Tag() == tag; });
  if (it != rules.end()) {
    *it = std::move(rule);
  } else {
    rules.push_back(std::move(rule));
  }
  StoreRules(std::move(rules));
  return {};
}

Error Router::RemoveRule(std::string_view tag) {
  if (tag.empty()) return New("rule tag cannot be empty");
  std::lock_guard lock(rules_write_);
  RuleList rules = *LoadRules();
  auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r->Tag() == tag; });
  if (it == rules.end()) return New("rule not found with tag: ", std::string(tag));
  rules.erase(it);
  // Already sorted; the others keep their order.
  auto list = std::make_shared<const RuleList>(std::move(rules));
  // Lock order is rules_write_ first, then rules_access_, as in StoreRules; taking them the other
  // way round elsewhere could deadlock.
  std::lock_guard access(rules_access_);
  rules_ = std::move(list);
  return {};
}

std::shared_ptr<DNSRule> Router::GetRule(std::string_view tag) {
  // Untagged rules cannot be fetched: an empty tag would otherwise match the first of them.
  if (tag.empty()) return nullptr;
  for (const auto& r : *LoadRules()) {
    if (r->Tag() == tag) return r;
  }
  return nullptr;
}

std::map<std::string, std::shared_ptr<DNSRule>> Router::Rules() {
  std::map<std::string, std::shared_ptr<DNSRule>> out;
  for (const auto& r : *LoadRules()) {
    std::string tag = r->Tag();
    // emplace keeps the first rule of a repeated tag, the same one GetRule finds; untagged rules
    // are left out.
    if (!tag.empty()) out.emplace(tag, r);
  }
  return out;
}

// Passing 0 returns the whole ring, as ids start at 1.
std::vector<adapter::DNSQueryRecord> Router::QueryLog(uint64_t last_seen) { return query_log_.After(last_seen); }

}  // namespace velkor::dns
