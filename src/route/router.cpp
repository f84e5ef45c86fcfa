/*
 * Keeps the rule table in step with a sorted read-only list and carries the router through its
 * start stages and close. Adding, replacing and removing rules changes a map keyed by sequence
 * number and a tag index under rules_mu_, then builds a new list that GetRules hands out. The
 * constructor scans the route and DNS options for what their rules need; Start acts on that,
 * opening the country reader first and the process searcher second. Only the reader can fail the
 * start.
 */
#include "route/router.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>

#include "common/conntrack/tracker.h"
#include "common/exceptions/exceptions.h"
#include "geoip/reader.h"
#include "log/factory.h"
#include "process/owner_searcher.h"
#include "process/searcher.h"
#include "route/dns_hijack.h"
#include "route/rule/rule.h"
#include "runtime/timer.h"
#include "service/pause/pause.h"
#include "service/registry.h"

namespace velkor::route {

namespace exceptions = common::exceptions;

namespace {

// Searches depth first and stops at the first hit. A logical rule is not tested itself, only the
// rules nested in it, and a type other than the two words here is skipped, so an empty type never
// counts.
template <class R, class D, class L>
bool HasRule(const std::vector<R>& rules, const D& test, const L& logical) {
  for (const auto& r : rules) {
    if (r.Type == "default") {
      if (test(r.DefaultOptions)) return true;
    } else if (r.Type == "logical") {
      if (HasRule(logical(r), test, logical)) return true;
    }
  }
  return false;
}

// One filled field is enough. Route and DNS options both go through this template, so both must
// keep these four field names.
template <class O>
bool IsProcessRule(const O& o) {
  return !o.ProcessName.Empty() || !o.ProcessPath.Empty() || !o.ProcessPathRegex.Empty() || !o.PackageName.Empty();
}

template <class O>
bool IsWIFIRule(const O& o) {
  return !o.WIFISSID.Empty() || !o.WIFIBSSID.Empty();
}

}  // namespace

// The limit only triggers a log line: fn runs on the caller's thread and is not interrupted. The
// timer follows the context's clock, and its callback owns copies of the logger and the name, so
// it needs neither this frame nor the router.
template <class F>
auto Router::Monitored(std::string_view name, runtime::Duration limit, F&& fn) {
  auto logger = logger_;
  auto timer = runtime::Timer::AfterFunc(runtime::ClockFrom(ctx_), limit, [logger, text = std::string(name)] {
    if (logger) logger->Warn(text, " take too much time to finish!");
  });
  auto result = fn();
  timer->Stop();
  return result;
}

std::shared_ptr<HostServices> NewHostServices() {
  auto host = std::make_shared<HostServices>();
  host->OpenGeoIP = []() -> Result<std::shared_ptr<geoip::Reader>> {
    auto reader = geoip::New();
    if (!reader.Ok()) return reader.Err();
    return std::shared_ptr<geoip::Reader>(*reader);
  };
  host->NewSearcher = process::NewSearcher;
  return host;
}

// Services are looked up once here. sorted_ starts as an empty list, not null, so GetRules can be
// dereferenced before Initialize has run.
Router::Router(const runtime::Context& ctx, std::shared_ptr<log::Factory> log_factory,
               const option::RouteOptions& route, const option::DNSOptions* dns)
    : ctx_(ctx),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      dns_(service::FromContext<adapter::DNSRouter>(ctx)),
      dns_transport_(service::FromContext<adapter::DNSTransportManager>(ctx)),
      network_(service::FromContext<adapter::NetworkManager>(ctx)),
      host_(service::FromContext<HostServices>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      pause_(service::FromContext<service::pause::Manager>(ctx)),
      conntrack_(service::FromContext<common::conntrack::Tracker>(ctx)),
      sorted_(std::make_shared<const RuleList>()),
      geo_enabled_(route.GeoIP) {
  if (log_factory) logger_ = log_factory->NewLogger("router");
  // Has to follow the logger_ assignment, because the limits are handed the logger here.
  dns_limits_ =
      std::make_shared<DNSHijackLimits>(route.DNSHijackMaxInFlight, route.DNSHijackMaxInFlightPerSource, logger_);
  auto route_logical = [](const option::Rule& r) -> const std::vector<option::Rule>& { return r.LogicalOptions.Rules; };
  auto dns_logical = [](const option::DNSRule& r) -> const std::vector<option::DNSRule>& {
    return r.LogicalOptions.Rules;
  };
  // Stands in for absent DNS options, so a null dns simply adds no rules to the scans below.
  std::vector<option::DNSRule> no_dns;
  const auto& dns_rules = dns ? dns->Rules : no_dns;
  // The option alone is enough; otherwise one matching rule at any depth decides. UpsertRule does
  // not revisit this answer.
  need_find_process_ = route.FindProcess ||
                       HasRule(route.Rules, IsProcessRule<option::DefaultRule>, route_logical) ||
                       HasRule(dns_rules, IsProcessRule<option::DefaultDNSRule>, dns_logical);
  need_wifi_state_ = HasRule(route.Rules, IsWIFIRule<option::DefaultRule>, route_logical) ||
                     HasRule(dns_rules, IsWIFIRule<option::DefaultDNSRule>, dns_logical);
}

Error Router::Initialize(const std::vector<option::Rule>& rules) {
  // Stored as built, published once at the end (also on a failure): one
  // sort for the whole list, not one per rule.
  struct PublishAtEnd {
    Router& router;
    // Runs after the loop's own lock is released, since that lock lives in an inner scope.
    // rules_mu_ is not recursive, so locking here with it still held would deadlock.
    ~PublishAtEnd() {
      std::lock_guard lock(router.rules_mu_);
      router.Publish();
    }
  } publish{*this};
  for (size_t i = 0; i < rules.size(); i++) {
    // Polls the context at rules 0, 1024, 2048 and so on; a context that has already ended stores
    // nothing.
    if (i % 1024 == 0) {
      if (Error err = ctx_.Err()) return err;
    }
    // Built outside the lock, so GetRules does not wait on parsing. The index in the error counts
    // from zero.
    auto rule = rule::NewRule(ctx_, logger_, rules[i], false);
    if (!rule.Ok()) return exceptions::Cause(rule.Err(), "parse rule[", i, "]");
    std::lock_guard lock(rules_mu_);
    const std::string& tag = (*rule)->Tag();
    // Untagged rules never collide: each is its own entry, in written order.
    if (!tag.empty() && rules_by_tag_.contains(tag)) return exceptions::New("duplicate rule tag: ", tag);
    Store(std::move(*rule));
  }
  return {};
}

Error Router::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStart) {
    if (auto coordinator = service::FromContext<adapter::Coordinator>(ctx_)) {
      // An aliasing pointer: it points at the coordinator's part but holds a reference on the
      // whole coordinator, keeping it alive as long as the router uses the part.
      relays_ = std::shared_ptr<adapter::RelaySelector>(coordinator, &coordinator->Selection());
      server_link_ = std::shared_ptr<adapter::CoordinatorLink>(coordinator, &coordinator->ServerLink());
    }
    if (geo_enabled_) {
      auto reader = Monitored("initialize geoip database", std::chrono::seconds(60),
                              [&]() -> Result<std::shared_ptr<geoip::Reader>> {
                                if (!host_ || !host_->OpenGeoIP) {
                                  return exceptions::New("geoip reader is not initialized");
                                }
                                return host_->OpenGeoIP();
                              });
      if (!reader.Ok()) return exceptions::Cause(reader.Err(), "open geoip database");
      if (logger_) logger_->Info("loaded geoip database");
      geo_reader_ = *reader;
    }
    // Not reached when the reader failed to open. A searcher failure stays inside the call and
    // does not fail the start.
    if (need_find_process_) InitProcessSearcher();
  } else if (stage == adapter::StartStatePostStart) {
    started_ = true;
  } else if (stage == adapter::StartStateStarted) {
    // No collector here: hand the start-up garbage back to the system.
    malloc_trim(0);
  }
  return {};
}

void Router::InitProcessSearcher() {
  if (process_searcher_) return;
  auto searcher = Monitored("initialize process searcher", std::chrono::seconds(10),
                            [&]() -> Result<std::shared_ptr<process::Searcher>> {
                              // A missing factory reports the same EINVAL as a factory that has no
                              // process search to offer, so both end quietly below.
                              if (!host_ || !host_->NewSearcher) return exceptions::Errno(EINVAL);
                              return host_->NewSearcher(logger_, network_ ? network_->PackageManager() : nullptr);
                            });
  if (searcher.Ok()) {
    process_searcher_ = *searcher;
    return;
  }
  // Any other error is logged; either way process_searcher_ stays null.
  if (exceptions::Is(searcher.Err(), exceptions::Errno(EINVAL))) return;
  if (logger_) logger_->Warn(exceptions::Cause(searcher.Err(), "create process searcher"));
}

Error Router::Close() {
  if (!geo_reader_) return {};
  return Monitored("close geoip reader", std::chrono::seconds(5), [&]() -> Error {
    Error err = geo_reader_->Close();
    if (err) return exceptions::Cause(err, "close geoip reader");
    return {};
  });
}

// Sequence numbers only grow, so a tag removed and added again goes behind the rules of its order.
// The caller must have ruled out a tag already in use, or the older rule would lose its index
// entry. The tag is read before the rule is moved away.
void Router::Store(RulePtr rule) {
  uint64_t seq = next_seq_++;
  if (!rule->Tag().empty()) rules_by_tag_[rule->Tag()] = seq;
  rules_.Store(seq, std::move(rule));
}

// Swaps in a new list and leaves the old one untouched, so a snapshot already taken stays valid.
void Router::Publish() {
  auto list = std::make_shared<RuleList>();
  std::vector<std::pair<uint64_t, RulePtr>> all;
  rules_.Range([&](const uint64_t& seq, const RulePtr& r) {
    all.emplace_back(seq, r);
    return true;
  });
  // Rules of equal order keep the order they were added in.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // Sequences are unique, so no two entries compare equal and the unstable sort has one possible
    // result: orders 10, 5, 5 at sequences 0, 1, 2 come out as 1, 2, 0.
    return a.second->Order() != b.second->Order() ? a.second->Order() < b.second->Order() : a.first < b.first;
  });
  list->reserve(all.size());
  for (auto& [_, r] : all) list->push_back(std::move(r));
  sorted_ = std::move(list);
}

std::shared_ptr<const RuleList> Router::GetRules() const {
  std::lock_guard lock(rules_mu_);
  return sorted_;
}

Error Router::UpsertRule(RulePtr rule) {
  std::lock_guard lock(rules_mu_);
  auto it = rule->Tag().empty() ? rules_by_tag_.end() : rules_by_tag_.find(rule->Tag());
  if (it != rules_by_tag_.end()) {
    // Keeping the sequence holds the place among equal orders only; a new order value still moves
    // the rule.
    rules_.Store(it->second, std::move(rule));  // replaced in its place
  } else {
    Store(std::move(rule));
  }
  Publish();
  return {};
}

Error Router::RemoveRule(std::string_view tag) {
  std::lock_guard lock(rules_mu_);
  // An empty tag counts as not found, so untagged rules cannot be removed this way.
  auto it = tag.empty() ? rules_by_tag_.end() : rules_by_tag_.find(std::string(tag));
  if (it == rules_by_tag_.end()) return exceptions::New("rule not found with tag: ", tag);
  // Comes before the erase, which would invalidate the iterator that supplies the sequence.
  rules_.Delete(it->second);
  rules_by_tag_.erase(it);
  Publish();
  return {};
}

// Takes no lock, and Trackers hands out a reference to this vector, so trackers belong here before
// connections flow.
void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  trackers_.push_back(std::move(tracker));
}

}  // namespace velkor::route
