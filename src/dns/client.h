// The DNS client: one exchange over a given transport with the per-query
// options applied (strategy, cache switch, TTL rewrite, client subnet), the
// answer cache, the loop check and the address check; lookups of A and AAAA
// at once merged by strategy.
//
// The cache holds answers exactly as they were returned to the task that
// fetched them, never changed afterwards; every read hands out a deep copy.
// The client keeps no other mutable state, so any number of tasks use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/fixedlru/sharded.h"
#include "common/keyhash/keyhash.h"
#include "common/logger/logger.h"
#include "dns/message_util.h"
#include "runtime/clock.h"

namespace velkor::dns {

using adapter::DNSQueryOptions;
using adapter::DNSTransport;
using adapter::LoggerPtr;

struct ClientOptions {
  runtime::Duration Timeout{};  // 0: 10 s
  bool DisableCache = false;
  bool DisableExpire = false;
  bool IndependentCache = false;
  uint32_t CacheCapacity = 0;  // at least 1024 is used
  common::netip::Prefix ClientSubnet;
  LoggerPtr Logger;  // may be null: nothing is logged
  // Whether lines of a level would be kept; null: all are. Lines that would
  // be dropped are not even built (the hit path logs per record).
  std::function<bool(common::logger::Level)> LogEnabled;
  // The cache's and the TTLs' clock; the system clock when null.
  runtime::Clock* Clock = nullptr;
};

// The cache key: a question (name exactly as asked), and the transport's tag
// when answers are kept per transport.
struct CacheKey {
  std::string Name;
  uint16_t Qtype = 0;
  uint16_t Qclass = 0;
  std::string Transport;
  bool operator==(const CacheKey&) const = default;
  void AppendKeyBytes(common::keyhash::KeyWriter& w) const {
    w.Append(Name);
    w.Append(Qtype);
    w.Append(Qclass);
    w.Append(Transport);
  }
};

// The tag of the transport whose exchange the context runs under, if any.
const std::string* TransportTagFrom(const runtime::Context& ctx);

class Client final : public adapter::DNSClient {
 public:
  explicit Client(ClientOptions options);

  void Start() override {}
  void ClearCache() override;
  Result<Msg> Exchange(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport, const Msg& message,
                       const DNSQueryOptions& options, adapter::AnswerCheck check) override;
  // The same exchange without holding the caller's task: a transport that
  // can wait by itself (AsyncDNSTransport) does, any other takes its turn
  // on the blocking pool (blocking.h). done gets the result once; the
  // client must outlive it.
  void ExchangeAsync(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport, const Msg& message,
                     const DNSQueryOptions& options, adapter::AnswerCheck check, adapter::DNSAnswerFunc done);
  Result<std::vector<Addr>> Lookup(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport,
                                   std::string_view domain, const DNSQueryOptions& options,
                                   adapter::AnswerCheck check) override;
  std::optional<Msg> ExchangeCache(const runtime::Context& ctx, const Msg& message) override;
  std::optional<std::vector<Addr>> LookupCache(std::string_view domain, uint8_t strategy) override;

 private:
  using Cache = common::fixedlru::ShardedLRU<CacheKey, std::shared_ptr<const Msg>>;
  struct Pending;
  // What the exchange is at once (a cached answer, a refusal, an error), or
  // what is to be sent and how its answer is then read.
  std::variant<Result<Msg>, std::shared_ptr<Pending>> Start(const runtime::Context& ctx,
                                                            std::shared_ptr<DNSTransport> transport,
                                                            const Msg& query, const DNSQueryOptions& options,
                                                            adapter::AnswerCheck check);
  Result<Msg> Finish(const Pending& p, Result<Msg> exchanged);
  // wait: on the caller's task; else as ExchangeAsync.
  void ExchangeWith(const runtime::Context& ctx, std::shared_ptr<DNSTransport> transport, const Msg& query,
                    const DNSQueryOptions& options, adapter::AnswerCheck check, bool wait,
                    const adapter::DNSAnswerFunc& done);
  struct Loaded {
    Msg message;
    uint32_t ttl = 0;
  };

  bool Caching() const { return cache_ != nullptr; }
  CacheKey KeyOf(const message::Question& q, const DNSTransport* transport) const;
  std::optional<Loaded> LoadResponse(const message::Question& q, const DNSTransport* transport);
  void StoreCache(const DNSTransport* transport, const message::Question& q, Msg answer, uint32_t ttl);
  // The cached addresses of a question, an RcodeError for a cached failure,
  // or nullopt when nothing is cached.
  std::optional<Result<std::vector<Addr>>> QuestionCache(const message::Question& q, const DNSTransport* transport);
  Result<std::vector<Addr>> LookupToExchange(const runtime::Context& ctx, const std::shared_ptr<DNSTransport>& transport,
                                             const std::string& name, uint16_t qtype, const DNSQueryOptions& options,
                                             const adapter::AnswerCheck& check);
  void LogCached(const runtime::Context& ctx, const Msg& answer, uint32_t ttl);
  void LogExchanged(const runtime::Context& ctx, const Msg& answer, uint32_t ttl);
  void LogRejected(const runtime::Context& ctx, const Msg& answer);
  void LogRecords(const runtime::Context& ctx, std::string_view verb, const Msg& answer);

  runtime::Duration timeout_;
  bool disable_cache_;
  bool disable_expire_;
  bool independent_cache_;
  common::netip::Prefix client_subnet_;
  bool Enabled(common::logger::Level level) const;

  LoggerPtr logger_;
  std::function<bool(common::logger::Level)> log_enabled_;
  runtime::Clock& clock_;
  std::unique_ptr<Cache> cache_;
};

// The query with prefix as its EDNS client subnet (a copy; an existing
// subnet option is overwritten).
Msg SetClientSubnet(const Msg& message, const common::netip::Prefix& prefix);

// The name with exactly one final dot ("" gives ".").
std::string FqdnOf(std::string_view name);

}  // namespace velkor::dns
