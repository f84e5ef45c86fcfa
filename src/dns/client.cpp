/*
 * Answers DNS queries from a cache or through a transport. Start settles what needs no exchange (a
 * malformed query, a cache hit, a family the strategy forbids, a loop) and otherwise prepares a
 * Pending. ExchangeWith runs that on the caller, on an asynchronous transport or on the blocking
 * pool, and Finish checks, normalises and stores the answer before it is delivered. Lookup builds
 * on this with one query per address family and merges the addresses. ExchangeCache and
 * LookupCache read the cache alone and never start an exchange.
 */
#include "dns/client.h"

#include <algorithm>
#include <tuple>
#include <variant>

#include "common/exceptions/exceptions.h"
#include "common/task/group.h"
#include "dns/blocking.h"
#include "dns/message_util.h"

namespace velkor::dns {

namespace {

constexpr runtime::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr uint32_t kMinCapacity = 1024;

// Holds the tag of the transport an exchange is running on, so that Start can tell when a query
// comes back to the same transport.
const runtime::ContextKey<std::string> transportKey;

Msg EmptyReply(const Msg& query, int rcode) {
  Msg m;
  m.Hdr.Id = query.Hdr.Id;
  m.Hdr.Response = true;
  m.Hdr.Rcode = rcode;
  m.Question = query.Question;
  return m;
}

// Strips the family hints that the strategy forbids from HTTPS answers.
void FilterHTTPSHints(Msg& answer, uint8_t strategy) {
  // Strategy 3 is IPv4 only, so the IPv6 hints go; the other caller's case, 4, is IPv6 only and
  // loses the IPv4 hints.
  uint16_t drop = strategy == 3 ? message::SVCBIPv6Hint : message::SVCBIPv4Hint;
  for (auto& rr : answer.Answer) {
    if (rr.Hdr.Rrtype != message::TypeHTTPS) continue;
    if (auto* svcb = rr.As<message::SVCB>()) {
      std::erase_if(svcb->Value, [drop](const message::SVCBKeyValue& kv) { return kv.Key == drop; });
    }
  }
}

}  // namespace

const std::string* TransportTagFrom(const runtime::Context& ctx) { return ctx.Get(transportKey); }

// Gives one spelling for the cache key and the question: "example.com" and "example.com." both
// become "example.com.". Letter case is left as it is.
std::string FqdnOf(std::string_view name) {
  if (message::IsFqdn(name)) name.remove_suffix(1);
  std::string out(name);
  if (!message::IsFqdn(out)) out.push_back('.');
  return out;
}

// Works on a copy, so the caller's message stays as it was. A subnet option already present is
// replaced rather than joined by a second one.
Msg SetClientSubnet(const Msg& message, const common::netip::Prefix& prefix) {
  Msg out = message;
  message::RR* opt = out.IsEdns0();
  if (opt == nullptr) {
    out.Extra.push_back(message::NewOPT(0, false));
    // The pointer is taken after push_back, which may move the records.
    opt = &out.Extra.back();
  }
  auto* data = opt->As<message::OPT>();
  message::EDNS0Subnet subnet;
  subnet.Family = prefix.GetAddr().Is4() ? 1 : 2;
  subnet.SourceNetmask = static_cast<uint8_t>(prefix.Bits());
  subnet.SourceScope = 0;
  subnet.Address = prefix.GetAddr();
  for (auto& o : data->Option) {
    if (std::holds_alternative<message::EDNS0Subnet>(o)) {
      o = subnet;
      return out;
    }
  }
  data->Option.emplace_back(subnet);
  return out;
}

// A no-op logger is stored as null, which lets Enabled turn logging down before any text is built.
Client::Client(ClientOptions options)
    : timeout_(options.Timeout.count() == 0 ? kDefaultTimeout : options.Timeout),
      disable_cache_(options.DisableCache),
      disable_expire_(options.DisableExpire),
      independent_cache_(options.IndependentCache),
      client_subnet_(options.ClientSubnet),
      logger_(options.Logger == common::logger::NOP() ? nullptr : std::move(options.Logger)),
      log_enabled_(std::move(options.LogEnabled)),
      clock_(options.Clock ? *options.Clock : runtime::SystemClock()) {
  // cache_ stays null here. LoadResponse and StoreCache use it without a test, so their callers
  // must have checked Caching() first.
  if (disable_cache_) return;
  uint32_t capacity = std::max(options.CacheCapacity, kMinCapacity);
  common::keyhash::Hasher<CacheKey> hasher;
  auto made = Cache::NewSharded(capacity, hasher.Hash32Func(), clock_);
  if (!made.Ok()) common::exceptions::Panic("dns cache: " + made.Err().Text());
  cache_ = std::make_unique<Cache>(std::move(made).Value());
}

void Client::ClearCache() {
  if (cache_) cache_->Purge();
}

// The transport's tag is part of the key only with an independent cache. Otherwise it stays empty
// and all transports share entries, which is why a null transport can still find them.
CacheKey Client::KeyOf(const message::Question& q, const DNSTransport* transport) const {
  CacheKey key{q.Name, q.Qtype, q.Qclass, {}};
  if (independent_cache_ && transport != nullptr) key.Transport = transport->Tag();
  return key;
}

// Returns a copy of the entry with its TTLs aged to the time left, or nothing on a miss or an
// expired entry. The caller must still set the message id, as the stored one belongs to an earlier
// query.
std::optional<Client::Loaded> Client::LoadResponse(const message::Question& q, const DNSTransport* transport) {
  CacheKey key = KeyOf(q, transport);
  if (disable_expire_) {
    auto hit = cache_->Get(key);
    if (!hit.found || !hit.value) return std::nullopt;
    // Without expiry the records keep their stored TTLs, and the 0 is just what the log line
    // shows.
    return Loaded{*hit.value, 0};
  }
  auto hit = cache_->GetWithLifetime(key);
  if (!hit.found || !hit.value) return std::nullopt;
  runtime::WallTime now = clock_.Wall();
  // An expiry at the epoch stands for no expiry, so it must not be compared with the present.
  if (hit.expiry && hit.expiry->time_since_epoch().count() != 0 && now > *hit.expiry) {
    cache_->Remove(key);
    return std::nullopt;
  }
  uint32_t origin_ttl = MinimalTTL(*hit.value);
  int64_t now_ttl = 0;
  if (hit.expiry && hit.expiry->time_since_epoch().count() != 0) {
    // The cast drops the fraction: 119.7 seconds left count as 119.
    now_ttl = std::chrono::duration_cast<std::chrono::seconds>(*hit.expiry - now).count();
    if (now_ttl < 0) now_ttl = 0;
  }
  Loaded out{*hit.value, static_cast<uint32_t>(now_ttl)};
  for (auto* section : {&out.message.Answer, &out.message.Ns, &out.message.Extra}) {
    for (auto& rr : *section) {
      // An OPT record uses its TTL field for EDNS flags and version, so ageing it would corrupt
      // them.
      if (rr.Hdr.Rrtype == message::TypeOPT) continue;
      if (origin_ttl > 0) {
        // Takes off the time already spent in the cache: a lowest TTL of 300 with 120 seconds left
        // removes 180 from each record. The min stops a smaller TTL from wrapping below zero.
        rr.Hdr.Ttl -= std::min<uint32_t>(rr.Hdr.Ttl, origin_ttl - out.ttl);
      } else {
        rr.Hdr.Ttl = out.ttl;
      }
    }
  }
  return out;
}

// A TTL of 0 is not stored, even when expiry is disabled. The entry is a shared constant message;
// hits copy it, so changing a hit leaves the cache alone.
void Client::StoreCache(const DNSTransport* transport, const message::Question& q, Msg answer, uint32_t ttl) {
  if (ttl == 0) return;
  auto value = std::make_shared<const Msg>(std::move(answer));
  if (disable_expire_) {
    cache_->AddWithLifetime(KeyOf(q, transport), value, runtime::Duration::zero());
  } else {
    cache_->AddWithLifetime(KeyOf(q, transport), value, std::chrono::seconds(ttl));
  }
}

// One exchange between its start and its answer.
struct Client::Pending {
  runtime::Context log_ctx;    // the caller's, for the log lines
  runtime::Context ctx;        // the transport's: tagged, with the time-out
  runtime::CancelFunc cancel;  // ends ctx's time-out
  std::shared_ptr<DNSTransport> transport;
  Msg msg;  // what is sent: the query, with a client subnet when asked
  message::Question question;
  uint16_t query_id = 0;
  bool use_cache = false;
  DNSQueryOptions options;
  adapter::AnswerCheck check;
};

// Returns either a finished result or a Pending whose cancel must be called once the exchange
// ends. The cheap answers come first, so a null transport is an error only when an exchange is
// really needed.
std::variant<Result<Msg>, std::shared_ptr<Client::Pending>> Client::Start(const runtime::Context& ctx,
                                                                          std::shared_ptr<DNSTransport> transport,
                                                                          const Msg& query,
                                                                          const DNSQueryOptions& options,
                                                                          adapter::AnswerCheck check) {
  if (query.Question.empty()) {
    if (Enabled(common::logger::Level::kWarn)) logger_->WarnContext(ctx, "bad question size: ", 0);
    return Result<Msg>(EmptyReply(query, message::RcodeFormatError));
  }
  auto p = std::make_shared<Pending>();
  p->log_ctx = ctx;
  p->question = query.Question[0];
  const message::Question& question = p->question;
  // The query's own subnet takes precedence over the client's.
  if (options.ClientSubnet.IsValid()) {
    p->msg = SetClientSubnet(query, options.ClientSubnet);
  } else if (client_subnet_.IsValid()) {
    p->msg = SetClientSubnet(query, client_subnet_);
  } else {
    p->msg = query;
  }

  // Tested on the message as it will be sent: an OPT record, whether from the query or from an
  // added subnet, keeps the exchange out of the cache, whose key holds only the question and
  // perhaps a tag.
  bool is_simple = p->msg.Question.size() == 1 && p->msg.Ns.empty() && p->msg.Extra.empty();
  p->use_cache = is_simple && !options.ClientSubnet.IsValid() && Caching() && !options.DisableCache;

  if (p->use_cache) {
    if (auto hit = LoadResponse(question, transport.get())) {
      LogCached(ctx, hit->message, hit->ttl);
      hit->message.Hdr.Id = query.Hdr.Id;
      return Result<Msg>(std::move(hit->message));
    }
  }

  // The reply is a success without records, so the asker sees a name that has no address of this
  // family rather than a failed query.
  if ((question.Qtype == message::TypeA && options.Strategy == 4) ||
      (question.Qtype == message::TypeAAAA && options.Strategy == 3)) {
    Msg empty = EmptyReply(query, message::RcodeSuccess);
    empty.Question = {question};
    if (Enabled(common::logger::Level::kDebug)) logger_->DebugContext(ctx, "strategy rejected");
    return Result<Msg>(std::move(empty));
  }

  if (!transport) return Result<Msg>(common::exceptions::New("no DNS transport"));
  p->query_id = query.Hdr.Id;
  std::string tag = transport->Tag();
  // A transport that needs DNS itself, say for its server's name, may call back with the context
  // it was given. Meeting its own tag there would otherwise recurse until the time-out.
  if (const std::string* running = TransportTagFrom(ctx); running != nullptr && *running == tag) {
    return Result<Msg>(common::exceptions::New("DNS query loopback in transport[", tag, "]"));
  }
  std::tie(p->ctx, p->cancel) = runtime::WithTimeout(runtime::WithValue(ctx, transportKey, tag), timeout_);
  p->transport = std::move(transport);
  p->options = options;
  p->check = std::move(check);
  return p;
}

// The steps are ordered so that the cache receives the answer as the caller gets it: checked,
// filtered, with its final TTL. A failed exchange or a rejected answer returns early and is not
// stored.
Result<Msg> Client::Finish(const Pending& p, Result<Msg> exchanged) {
  if (!exchanged.Ok()) return exchanged.Err();
  Msg answer = std::move(exchanged).Value();
  const runtime::Context& ctx = p.log_ctx;
  const message::Question& question = p.question;

  if (p.check) {
    // Only success and name error are put to the check; with any other code the answer is rejected
    // without asking it.
    bool rejected = answer.Hdr.Rcode != message::RcodeSuccess && answer.Hdr.Rcode != message::RcodeNameError;
    if (!rejected) rejected = !p.check(MessageToAddresses(answer));
    if (rejected) {
      LogRejected(ctx, answer);
      return ErrResponseRejected();
    }
  }

  if (question.Qtype == message::TypeHTTPS && (p.options.Strategy == 3 || p.options.Strategy == 4)) {
    FilterHTTPSHints(answer, p.options.Strategy);
  }

  uint32_t ttl = MinimalTTL(answer);
  // All records get one TTL: 300 and 60 both become 60, or both become 10 if the query asks for a
  // rewrite to 10. The same number is the cache lifetime, so a rewrite to 0 also prevents storing.
  if (p.options.RewriteTTL) ttl = *p.options.RewriteTTL;
  SetTTL(answer, ttl);
  answer.Hdr.Id = p.query_id;

  const message::RR* query_opt = p.msg.IsEdns0();
  if (const message::RR* answer_opt = answer.IsEdns0()) {
    // An OPT the query did not ask for, or of a higher EDNS version, is removed. If the query had
    // one, a new OPT takes its place with the same UDP size and DO bit but none of the old
    // options.
    if (query_opt == nullptr || message::OptVersion(*query_opt) < message::OptVersion(*answer_opt)) {
      // Both values are read before erase_if, which destroys the record answer_opt points to.
      uint16_t udp_size = message::OptUDPSize(*answer_opt);
      bool do_bit = message::OptDo(*answer_opt);
      std::erase_if(answer.Extra, [](const message::RR& rr) { return rr.Hdr.Rrtype == message::TypeOPT; });
      if (query_opt != nullptr) answer.Extra.push_back(message::NewOPT(udp_size, do_bit));
    }
  }

  if (p.use_cache) StoreCache(p.transport.get(), question, answer, ttl);
  LogExchanged(ctx, answer, ttl);
  return answer;
}

// With wait set, done has run by the time this returns. Without it, done may run later on another
// task, or still within this call when Start settles the query or no task can be had.
void Client::ExchangeWith(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport, const Msg& query,
                          const DNSQueryOptions& options, adapter::AnswerCheck check, bool wait,
                          const adapter::DNSAnswerFunc& done) {
  auto started = Start(ctx, std::move(transport), query, options, std::move(check));
  if (auto* now = std::get_if<Result<Msg>>(&started)) {
    done(std::move(*now));
    return;
  }
  auto p = std::get<std::shared_ptr<Pending>>(std::move(started));
  if (wait) {
    Result<Msg> r = p->transport->Exchange(p->ctx, p->msg);
    p->cancel();
    done(Finish(*p, std::move(r)));
    return;
  }
  // Holding p keeps the context, message and transport alive until the answer comes. The client is
  // held only by its plain pointer, so it must outlive its open exchanges.
  auto finish = [this, p, done](Result<Msg> r) {
    p->cancel();
    done(Finish(*p, std::move(r)));
  };
  if (auto* async = dynamic_cast<adapter::AsyncDNSTransport*>(p->transport.get())) {
    // A false return means the transport did not take the query, and it goes to the blocking pool
    // instead.
    if (async->ExchangeAsync(p->ctx, p->msg, finish)) return;
  }
  Error err = RunBlocking([p, finish] { finish(p->transport->Exchange(p->ctx, p->msg)); });
  // On an error the pool has dropped the closure unrun, so calling finish here does not deliver a
  // second answer.
  if (err) finish(common::exceptions::Cause(ErrNoExchangeTask(), "DNS query refused: ", err.Text()));
}

Result<Msg> Client::Exchange(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport,
                             const Msg& query, const DNSQueryOptions& options, adapter::AnswerCheck check) {
  // A placeholder that done overwrites. Capturing out by reference works because the waiting form
  // calls done before ExchangeWith returns.
  Result<Msg> out = common::exceptions::New("no DNS transport");
  ExchangeWith(ctx, std::move(transport), query, options, std::move(check), true,
               [&out](Result<Msg> r) { out = std::move(r); });
  return out;
}

void Client::ExchangeAsync(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport, const Msg& query,
                           const DNSQueryOptions& options, adapter::AnswerCheck check, adapter::DNSAnswerFunc done) {
  ExchangeWith(ctx, std::move(transport), query, options, std::move(check), false, done);
}

// No value means nothing is cached. A cached failure counts as a hit and comes back as its
// response code's error, so the name is not asked for again.
std::optional<Result<std::vector<Addr>>> Client::QuestionCache(const message::Question& q,
                                                               const DNSTransport* transport) {
  auto hit = LoadResponse(q, transport);
  if (!hit) return std::nullopt;
  if (hit->message.Hdr.Rcode != message::RcodeSuccess) {
    return Result<std::vector<Addr>>(RcodeError(hit->message.Hdr.Rcode));
  }
  return Result<std::vector<Addr>>(MessageToAddresses(hit->message));
}

// Looks up one family. An exchange that succeeds but carries a failure code, such as name error,
// becomes an error here, the same as from the cache.
Result<std::vector<Addr>> Client::LookupToExchange(const runtime::Context& ctx,
                                                   const std::shared_ptr<DNSTransport>& transport,
                                                   const std::string& name, uint16_t qtype,
                                                   const DNSQueryOptions& options,
                                                   const adapter::AnswerCheck& check) {
  message::Question q{name, qtype, message::ClassINET};
  if (Caching() && !options.DisableCache) {
    if (auto cached = QuestionCache(q, transport.get())) return std::move(*cached);
  }
  Msg query;
  query.Hdr.Id = 0;
  query.Hdr.RecursionDesired = true;
  query.Question.push_back(q);
  auto answer = Exchange(ctx, transport, query, options, check);
  if (!answer.Ok()) return answer.Err();
  if (answer->Hdr.Rcode != message::RcodeSuccess) return RcodeError(answer->Hdr.Rcode);
  return MessageToAddresses(*answer);
}

namespace {
// Strategy 2 puts IPv6 first, any other value IPv4; the order within a family is kept. The
// explicit move matters because first is a reference, which a plain return would copy.
std::vector<Addr> Merge(std::vector<Addr> v4, std::vector<Addr> v6, uint8_t strategy) {
  std::vector<Addr>& first = strategy == 2 ? v6 : v4;
  std::vector<Addr>& second = strategy == 2 ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  return std::move(first);
}
}  // namespace

Result<std::vector<Addr>> Client::Lookup(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport,
                                         std::string_view domain, const DNSQueryOptions& options,
                                         adapter::AnswerCheck check) {
  std::string name = FqdnOf(domain);
  // LookupStrategy decides when set; 0 falls back to Strategy.
  uint8_t strategy = options.LookupStrategy != 0 ? options.LookupStrategy : options.Strategy;
  if (strategy == 3) return LookupToExchange(ctx, transport, name, message::TypeA, options, check);
  if (strategy == 4) return LookupToExchange(ctx, transport, name, message::TypeAAAA, options, check);

  std::vector<Addr> v4, v6;
  common::task::Group group;
  // Each of the two queries writes only its own vector, so they need no lock between them.
  group.Append("exchange4", [&](const runtime::Context& c) -> Error {
    auto r = LookupToExchange(c, transport, name, message::TypeA, options, check);
    if (!r.Ok()) return r.Err();
    v4 = std::move(r).Value();
    return {};
  });
  group.Append("exchange6", [&](const runtime::Context& c) -> Error {
    auto r = LookupToExchange(c, transport, name, message::TypeAAAA, options, check);
    if (!r.Ok()) return r.Err();
    v6 = std::move(r).Value();
    return {};
  });
  Error err = group.Run(ctx);
  // Addresses of one family are enough: if the AAAA query fails and the A query finds some, the
  // error is dropped. It is returned only when both lists are empty.
  if (v4.empty() && v6.empty()) {
    if (err) return err;
    return std::vector<Addr>{};
  }
  return Merge(std::move(v4), std::move(v6), strategy);
}

std::optional<Msg> Client::ExchangeCache(const runtime::Context& ctx, const Msg& message) {
  // With an independent cache the key needs a transport's tag, and none is known here.
  if (!Caching() || independent_cache_ || message.Question.size() != 1) return std::nullopt;
  auto hit = LoadResponse(message.Question[0], nullptr);
  if (!hit) return std::nullopt;
  LogCached(ctx, hit->message, hit->ttl);
  hit->message.Hdr.Id = message.Hdr.Id;
  return std::move(hit->message);
}

// No value tells the caller that the cache cannot settle the lookup.
std::optional<std::vector<Addr>> Client::LookupCache(std::string_view domain, uint8_t strategy) {
  if (!Caching() || independent_cache_) return std::nullopt;
  std::string name = FqdnOf(domain);
  auto one = [&](uint16_t qtype) -> std::optional<std::vector<Addr>> {
    auto cached = QuestionCache({name, qtype, message::ClassINET}, nullptr);
    if (!cached) return std::nullopt;
    // A cached failure becomes an empty list. For a single family that is an answer in itself;
    // with both families, two empty lists count as a miss.
    if (!cached->Ok()) return std::vector<Addr>{};
    return std::move(*cached).Value();
  };
  if (strategy == 3) return one(message::TypeA);
  if (strategy == 4) return one(message::TypeAAAA);
  auto v4 = one(message::TypeA).value_or(std::vector<Addr>{});
  auto v6 = one(message::TypeAAAA).value_or(std::vector<Addr>{});
  if (v4.empty() && v6.empty()) return std::nullopt;
  return Merge(std::move(v4), std::move(v6), strategy);
}

// Without a level filter, each level counts as enabled.
bool Client::Enabled(common::logger::Level level) const {
  return logger_ && (!log_enabled_ || log_enabled_(level));
}

void Client::LogRecords(const runtime::Context& ctx, std::string_view verb, const Msg& answer) {
  if (!Enabled(common::logger::Level::kInfo)) return;
  answer.ForEachRR([&](const message::RR& rr) {
    // The OPT pseudo-record carries the message's EDNS options, not an answer.
    if (rr.Hdr.Rrtype == message::TypeOPT) return;
    logger_->InfoContext(ctx, std::string(verb), " ", message::TypeString(rr.Hdr.Rrtype), " ",
                         FormatQuestion(rr.String()));
  });
}

// Writes one debug line with the code and the remaining TTL, then one info line per record. The
// question test guards the access to Question[0].
void Client::LogCached(const runtime::Context& ctx, const Msg& answer, uint32_t ttl) {
  if (!logger_ || answer.Question.empty()) return;
  if (Enabled(common::logger::Level::kDebug)) logger_->DebugContext(ctx, "cached ", std::string(TrimDot(answer.Question[0].Name)), " ",
                        std::string(message::RcodeName(answer.Hdr.Rcode)), " ", static_cast<uint64_t>(ttl));
  LogRecords(ctx, "cached", answer);
}

// The TTL shown is the final one, after any rewrite.
void Client::LogExchanged(const runtime::Context& ctx, const Msg& answer, uint32_t ttl) {
  if (!logger_ || answer.Question.empty()) return;
  if (Enabled(common::logger::Level::kDebug)) logger_->DebugContext(ctx, "exchanged ", std::string(TrimDot(answer.Question[0].Name)), " ",
                        std::string(message::RcodeName(answer.Hdr.Rcode)), " ", static_cast<uint64_t>(ttl));
  LogRecords(ctx, "exchanged", answer);
}

// Lists just the records, at info level, so a rejected answer without any leaves no line.
void Client::LogRejected(const runtime::Context& ctx, const Msg& answer) {
  if (!logger_ || answer.Question.empty()) return;
  LogRecords(ctx, "rejected", answer);
}

}  // namespace velkor::dns
