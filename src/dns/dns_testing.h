// Test fakes for the DNS packages: a scripted transport, rules and the
// actions of the DNS rules.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "dns/rule_actions.h"
#include "dns/transport_adapter.h"

namespace velkor::dns::testing {

using message::Msg;

// A transport scripted through its public fields. Set them before it is in use: the mutex covers
// the recorded queries and stages, not the handler or the errors.
class FakeTransport : public adapter::DNSTransport, public DetourReporter {
 public:
  using Handler = std::function<Result<Msg>(const runtime::Context&, const Msg&)>;
  FakeTransport(std::string tag, std::string type = "udp", std::vector<std::string> deps = {})
      : tag_(std::move(tag)), type_(std::move(type)), deps_(std::move(deps)) {}

  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  std::string Detour() const override { return detour; }
  // Each stage is recorded, but start_error is returned at the Start stage alone, so the other
  // stages succeed. The mutex belongs to one transport, so transports that share a start_order
  // list must be started one after another.
  Error Start(adapter::StartStage stage) override {
    std::lock_guard lock(mu);
    stages.push_back(stage.value);
    if (start_order) start_order->push_back(tag_);
    return stage == adapter::StartStateStart ? start_error : Error();
  }
  Error Close() override {
    closes++;
    return close_error;
  }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& message) override {
    // Counted before the handler runs, so a failing exchange counts too.
    calls++;
    {
      // The lock ends with this block. Held during the handler it would deadlock if the handler
      // led back into this transport, and it would make simultaneous queries wait for each other.
      std::lock_guard lock(mu);
      queries.push_back(message);
    }
    // Without a handler the answer is a bare reply to the message, with no records added.
    if (handler) return handler(ctx, message);
    Msg reply;
    reply.SetReply(message);
    return reply;
  }

  Handler handler;
  std::string detour;
  Error start_error;
  Error close_error;
  // Not owned. Several transports may point at one list, which then shows the order of their
  // starts by tag. Null records nothing.
  std::vector<std::string>* start_order = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
  std::mutex mu;
  std::vector<Msg> queries;
  std::vector<uint8_t> stages;

 private:
  std::string tag_;
  std::string type_;
  std::vector<std::string> deps_;
};

// An answer to the query with the given records (the query's ID and question).
inline Msg Answer(const Msg& query, std::vector<message::RR> answers, int rcode = 0) {
  Msg m;
  m.SetReply(query);
  // Set after SetReply, so the given code stands whatever that call leaves in the header.
  m.Hdr.Rcode = rcode;
  m.Answer = std::move(answers);
  return m;
}

// Like the action fakes below, joins the general RuleAction with one DNS action interface. Tests
// fill in the fields directly.
struct RouteAction : adapter::RuleAction, DNSRouteAction {
  std::string server;
  RouteActionOptions options;
  std::string Type() const override { return "route"; }
  std::string String() const override { return "route(" + server + ")"; }
  std::string ServerTag() const override { return server; }
  RouteActionOptions QueryOptions() const override { return options; }
};
struct RouteOptionsAction : adapter::RuleAction, DNSRouteOptionsAction {
  RouteActionOptions options;
  std::string Type() const override { return "route-options"; }
  std::string String() const override { return "route-options"; }
  RouteActionOptions QueryOptions() const override { return options; }
};
struct RejectAction : adapter::RuleAction, DNSRejectAction {
  std::string method = "default";
  std::string Type() const override { return "reject"; }
  std::string String() const override { return "reject(" + method + ")"; }
  std::string RejectMethod() const override { return method; }
};
struct PredefinedAction : adapter::RuleAction, DNSPredefinedAction {
  int rcode = 0;
  std::vector<message::RR> answer;
  std::string Type() const override { return "predefined"; }
  std::string String() const override { return "predefined"; }
  int ResponseCode() const override { return rcode; }
  std::vector<message::RR> AnswerRecords() const override { return answer; }
  Msg Response(const Msg& query) const override {
    Msg m;
    m.SetReply(query);
    m.Hdr.Authoritative = true;
    m.Hdr.RecursionAvailable = true;
    m.Hdr.Rcode = rcode;
    // Takes a copy of each record, so that renaming it leaves the configured answer as it was for
    // the next query.
    for (auto rr : answer) {
      // An owner that starts with '*' becomes the name asked for: "*.example." asked as
      // "a.example." gives a record for "a.example.". Without a question it keeps its own name.
      if (!rr.Hdr.Name.empty() && rr.Hdr.Name[0] == '*' && !query.Question.empty()) rr.Hdr.Name = query.Question[0].Name;
      m.Answer.push_back(rr);
    }
    return m;
  }
};

// Matches by domain suffix (empty: everything); an address limit accepts
// answers whose addresses all lie in the prefix.
class FakeRule : public adapter::DNSRule {
 public:
  FakeRule(std::string tag, uint32_t order, std::shared_ptr<adapter::RuleAction> action, std::string suffix = {})
      : tag_(std::move(tag)), order_(order), action_(std::move(action)), suffix_(std::move(suffix)) {}

  bool Match(adapter::InboundContext& md) override {
    // Compares text, not labels: the suffix "example.com" also matches "myexample.com". Write a
    // leading dot to match subdomains alone.
    return suffix_.empty() || md.Domain.ends_with(suffix_);
  }
  std::string String() const override { return suffix_.empty() ? std::string() : "domain_suffix=" + suffix_; }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "default"; }
  uint32_t Order() const override { return order_; }
  std::shared_ptr<adapter::RuleAction> Action() const override { return action_; }
  // A limit that was never set is an invalid prefix, which means the rule has none.
  bool WithAddressLimit() const override { return limit.IsValid(); }
  bool MatchAddressLimit(adapter::InboundContext& md) override {
    // Needed because the loop below finds nothing to object to in an empty list and would accept
    // it.
    if (md.DestinationAddresses.empty()) return false;
    for (const auto& a : md.DestinationAddresses) {
      if (!limit.Contains(a)) return false;
    }
    return true;
  }

  common::netip::Prefix limit;

 private:
  std::string tag_;
  uint32_t order_;
  std::shared_ptr<adapter::RuleAction> action_;
  std::string suffix_;
};

// The text must be a valid address, as the value is taken without looking at the error.
inline common::netip::Addr IP(std::string_view text) { return common::netip::ParseAddr(text).Value(); }

// The ID is fixed unless given, so repeated runs send the same message. It is assigned after
// SetQuestion so that it is the one that counts.
inline Msg Query(std::string_view name, uint16_t type, uint16_t id = 0x1234) {
  Msg m;
  m.SetQuestion(name, type);
  m.Hdr.Id = id;
  return m;
}

}  // namespace velkor::dns::testing
