// The DNS router: every name resolution of the engine. It walks the ordered
// DNS rules to choose a transport and per-query options, or answers or
// refuses a query itself, hands the exchange to the client, keeps the
// reverse mapping when asked to, and logs captured queries.
//
// Queries run on the callers' tasks and take no router lock: each works on
// its own copies of the metadata record and the options. The rule list is a
// whole immutable list replaced on every change (under a writers' mutex), so
// a query walks either the old or the new list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/fixedlru/sharded.h"
#include "dns/client.h"
#include "dns/query_log.h"
#include "log/factory.h"
#include "option/engine.h"
#include "option/rule_dns.h"

namespace velkor::dns {

// Builds one DNS rule from its options (the router package's NewDNSRule).
using DNSRuleBuilder = std::function<Result<std::shared_ptr<adapter::DNSRule>>(
    const runtime::Context& ctx, LoggerPtr logger, const option::DNSRule& options, bool check_server)>;

struct RouterOptions {
  uint8_t Strategy = 0;
  bool ReverseMapping = false;
  ClientOptions Client;  // its Logger is set to the router's
  DNSRuleBuilder RuleBuilder;
  runtime::Clock* Clock = nullptr;  // the reverse mapping's and the log's clock
  // Whether lines of a level would be kept (the log factory's level); null: all.
  std::function<bool(common::logger::Level)> LogEnabled;
};

// The router's options from the engine's DNS section.
RouterOptions RouterOptionsFrom(const option::DNSOptions& options);

class Router final : public adapter::DNSRouter {
 public:
  // The transport manager is taken from the context's service registry.
  Router(const runtime::Context& ctx, LoggerPtr logger, RouterOptions options);

  // "parse dns rule[i]: " and the builder's error.
  Error Initialize(const std::vector<option::DNSRule>& rules);

  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options) override;
  // The same steps; an upstream that can wait by itself holds no task
  // meanwhile, any other takes its turn on the blocking pool. The router
  // must outlive done.
  void ExchangeAsync(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options,
                     adapter::DNSAnswerFunc done) override;
  Result<std::vector<Addr>> Lookup(const runtime::Context& ctx, std::string_view domain,
                                   DNSQueryOptions options) override;
  std::optional<std::string> LookupReverseMapping(const Addr& address) override;
  void ClearCache() override;
  void ResetNetwork() override;
  Error UpsertRule(std::shared_ptr<adapter::DNSRule> rule) override;
  Error RemoveRule(std::string_view tag) override;
  std::shared_ptr<adapter::DNSRule> GetRule(std::string_view tag) override;
  std::map<std::string, std::shared_ptr<adapter::DNSRule>> Rules() override;
  std::vector<adapter::DNSQueryRecord> QueryLog(uint64_t last_seen) override;

  adapter::DNSClient& Client() { return *client_; }

 private:
  using RuleList = std::vector<std::shared_ptr<adapter::DNSRule>>;
  struct Match {
    std::shared_ptr<adapter::DNSTransport> transport;
    std::shared_ptr<adapter::DNSRule> rule;
    int index = -1;
  };

  std::shared_ptr<const RuleList> LoadRules() const {
    std::lock_guard lock(rules_access_);
    return rules_;
  }
  void StoreRules(RuleList rules);
  Match MatchDNS(const runtime::Context& ctx, const RuleList& rules, bool allow_fakeip, int last_index,
                 bool is_address_query, DNSQueryOptions& options);
  struct Query;
  void Run(const runtime::Context& ctx, const Msg& message, DNSQueryOptions options, bool wait,
           adapter::DNSAnswerFunc done);
  void RecordCapturedQuery(const runtime::Context& ctx, const Msg& message, const Result<Msg>& answer,
                           const ExchangeTrace& trace, runtime::WallTime start);
  void StoreReverseMapping(const Msg& answer);

  bool Enabled(common::logger::Level level) const { return !log_enabled_ || log_enabled_(level); }

  runtime::Context ctx_;
  LoggerPtr logger_;
  std::function<bool(common::logger::Level)> log_enabled_;
  std::shared_ptr<adapter::DNSTransportManager> transport_;
  std::unique_ptr<dns::Client> client_;
  uint8_t default_strategy_;
  DNSRuleBuilder rule_builder_;
  runtime::Clock& clock_;

  std::mutex rules_write_;  // serialises the edits, each a read-copy-replace
  mutable std::mutex rules_access_;
  std::shared_ptr<const RuleList> rules_;

  struct ReverseEntry {
    std::string name;
  };
  std::unique_ptr<common::fixedlru::ShardedLRU<Addr, std::string>> reverse_;
  dns::QueryLog query_log_;
};

// The engine's router: logger "dns" from the factory, which also says which
// lines are kept; options from the DNS section; rules built by the builder.
std::unique_ptr<Router> NewRouter(const runtime::Context& ctx, const std::shared_ptr<log::Factory>& factory,
                                  const option::DNSOptions& options, DNSRuleBuilder rule_builder);

}  // namespace velkor::dns
