// A DNS router for tests that answers nothing: fakes derive from it and
// override only the calls they play.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/router.h"
#include "common/exceptions/exceptions.h"

namespace velkor::adapter::testing {

// Queries fail and everything else reports success or nothing, so a test that reaches a query its
// fake did not override gets an error instead of a plausible empty answer.
class NoopDNSRouter : public DNSRouter {
 public:
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  Result<Msg> Exchange(const runtime::Context&, const Msg&, DNSQueryOptions) override {
    return common::exceptions::New("no exchange here");
  }
  Result<std::vector<Addr>> Lookup(const runtime::Context&, std::string_view domain, DNSQueryOptions) override {
    // The error carries the domain, so a failure shows which name was looked up.
    return common::exceptions::New("lookup ", domain, ": no such host");
  }
  std::optional<std::string> LookupReverseMapping(const Addr&) override { return std::nullopt; }
  void ClearCache() override {}
  void ResetNetwork() override {}
  // The rule is accepted but not kept: GetRule and Rules stay empty afterwards, so a fake that
  // needs rules must override these together.
  Error UpsertRule(std::shared_ptr<DNSRule>) override { return {}; }
  Error RemoveRule(std::string_view) override { return {}; }
  std::shared_ptr<DNSRule> GetRule(std::string_view) override { return nullptr; }
  std::map<std::string, std::shared_ptr<DNSRule>> Rules() override { return {}; }
  std::vector<DNSQueryRecord> QueryLog(uint64_t) override { return {}; }
};

}  // namespace velkor::adapter::testing
