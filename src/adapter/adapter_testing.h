// Fake components for tests of the managers and the engine: each records its
// stage calls and closes in a shared journal ("label@stage", "label.close")
// and fails where the test says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/router.h"
#include "common/exceptions/exceptions.h"

namespace velkor::adapter::testing {

// A packet filter that matches nothing and keeps nothing: fakes override
// the few calls their test is about.
class PacketFilterStub : public adapter::PacketFilter {
 public:
  // Both pointer getters answer null, so a test whose code goes through the filter API or the
  // static filters has to override them first.
  std::shared_ptr<::velkor::filterapi::FilterApi> FilterApi() override { return nullptr; }
  std::shared_ptr<::velkor::filterapi::driver::StaticFilters> StaticFilters() override { return nullptr; }
  void SetProfileRule(std::string, std::vector<std::string>, std::vector<std::string>, std::vector<adapter::RegexPtr>,
                      std::vector<adapter::IPSetPtr>, bool) override {}
  void RemoveProfileRule(std::string_view) override {}
  void ReloadRules() override {}
  bool Match(std::string_view, const common::netip::Addr&) override { return false; }
  bool ShouldHijackDNS(std::string_view) override { return false; }
  std::shared_ptr<const std::vector<std::string>> GetProcessName() override { return nullptr; }
  std::shared_ptr<const std::vector<std::string>> GetProcessPath() override { return nullptr; }
  std::shared_ptr<const std::vector<adapter::RegexPtr>> GetProcessPathRegex() override { return nullptr; }
  std::shared_ptr<const std::vector<adapter::IPSetPtr>> GetIPSet() override { return nullptr; }
  void SetProxyDNSRequests(bool) override {}
  bool ProxyDNSRequests() override { return false; }
  // The hook is dropped, so it never runs. Every registration gets the same handle 1, so a test
  // can't tell two hooks apart by handle.
  adapter::AdapterChangeHookHandle RegisterAdapterChangeHook(adapter::AdapterChangeHook) override { return 1; }
  void UnregisterAdapterChangeHook(adapter::AdapterChangeHookHandle) override {}
  void ClearAdapterChangeHooks() override {}
};

// An ordered list of calls that several fakes write to through one shared pointer, so a test can
// check the order across components and not just within one. The mutex lets fakes on different
// threads record at once.
class Journal {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock and leaves the list as it is, so a later call sees the old
  // entries again.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Reads and empties in one locked step: an entry added at the same moment lands either in this
  // batch or in the next. Handy for checking one phase without the entries of the phase before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// What a fake does: its label in the journal, and the failures by step
// ("initialize", "start", "post-start", "finish-start", "close").
struct Script {
  // May be null, as it is in a default Script; Step then records nothing. Copies of a Script share
  // this journal but have their own label and failures.
  std::shared_ptr<Journal> journal;
  std::string label;
  // A step without an entry succeeds. An entry is not used up, so the step fails again each time
  // it is called, and a key that matches no step has no effect.
  std::map<std::string, Error> fail;
  std::function<void(const std::string& step)> on_step;  // runs before the step returns

  // Records first, then runs the callback, then looks up the outcome, so a step that fails is
  // still in the journal. With the label "in", the step "start" is written as "in@start" and
  // "close" as "in.close".
  Error Step(const std::string& step) {
    if (journal) journal->Add(label + (step == "close" ? ".close" : "@" + step));
    // The journal's lock is already released here, so the callback may read or add to the same
    // journal without a deadlock.
    if (on_step) on_step(step);
    auto it = fail.find(step);
    return it == fail.end() ? Error() : it->second;
  }
};

// Gives a script in which every step succeeds. Add failures or a callback before handing it to a
// fake, because the fake keeps its own Script.
inline Script Labeled(std::shared_ptr<Journal> journal, std::string label) {
  Script s;
  s.journal = std::move(journal);
  s.label = std::move(label);
  return s;
}

inline Error Failure(std::string text) { return common::exceptions::New(std::move(text)); }

// Keeps no started or closed state: a second start, or a close before any start, is recorded and
// answered like any other call, so a wrong order shows up in the journal.
class FakeInbound : public Inbound {
 public:
  FakeInbound(std::string type, std::string tag, Script script)
      : type_(std::move(type)), tag_(std::move(tag)), script_(std::move(script)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  // The text of the stage is the step name, so the keys of Script::fail have to match what
  // String() returns.
  Error Start(StartStage stage) override { return script_.Step(stage.String()); }
  Error Close() override { return script_.Step("close"); }

 private:
  std::string type_, tag_;
  Script script_;
};

class FakeService : public Service {
 public:
  FakeService(std::string type, std::string tag, Script script)
      : type_(std::move(type)), tag_(std::move(tag)), script_(std::move(script)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  Error Start(StartStage stage) override { return script_.Step(stage.String()); }
  Error Close() override { return script_.Step("close"); }

 private:
  std::string type_, tag_;
  Script script_;
};

// An outbound without the staged contract and without a close operation.
class FakeOutbound : public Outbound {
 public:
  // The dependencies are passed on as given, with no check for duplicates, unknown names or
  // cycles, so a test can build a broken graph. The script is only kept here; FakeStagedOutbound
  // plays it.
  FakeOutbound(std::string type, std::string tag, std::vector<std::string> deps = {}, Script script = {})
      : type_(std::move(type)), tag_(std::move(tag)), deps_(std::move(deps)), script_(std::move(script)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context&, std::string_view,
                                            const Socksaddr&) override {
    // Gives an error and not a null connection, so a test that gets as far as dialing sees a
    // failed dial.
    return common::exceptions::Errno(ENOTSUP);
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const Socksaddr&) override {
    return common::exceptions::Errno(ENOTSUP);
  }

 protected:
  std::string type_, tag_;
  std::vector<std::string> deps_;
  Script script_;
};

// Adds Lifecycle as a second base, so the same outbound can be started in stages and closed. The
// inherited constructors fill the protected script_ that Start and Close play.
class FakeStagedOutbound : public FakeOutbound, public Lifecycle {
 public:
  using FakeOutbound::FakeOutbound;
  Error Start(StartStage stage) override { return script_.Step(stage.String()); }
  Error Close() override { return script_.Step("close"); }
};

// Start and Close override methods that Endpoint itself brings, so no second base is needed here
// as it is for the staged outbound.
class FakeEndpoint : public Endpoint {
 public:
  FakeEndpoint(std::string type, std::string tag, std::vector<std::string> deps = {}, Script script = {})
      : type_(std::move(type)), tag_(std::move(tag)), deps_(std::move(deps)), script_(std::move(script)) {}
  std::string Type() const override { return type_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context&, std::string_view,
                                            const Socksaddr&) override {
    return common::exceptions::Errno(ENOTSUP);
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const Socksaddr&) override {
    return common::exceptions::Errno(ENOTSUP);
  }
  Error Start(StartStage stage) override { return script_.Step(stage.String()); }
  Error Close() override { return script_.Step("close"); }

 private:
  std::string type_, tag_;
  std::vector<std::string> deps_;
  Script script_;
};

// A router that routes nothing: tests and benchmarks override the calls
// they use.
class NopRouter : public Router {
 public:
  // An empty Error means success, as in Script::Step, so the caller goes on to its next step.
  Error Start(StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error PreMatch(InboundContext) override { return {}; }
  Error UpsertRule(std::shared_ptr<Rule>) override { return {}; }
  Error RemoveRule(std::string_view) override { return {}; }
  void AppendTracker(std::shared_ptr<ConnectionTracker>) override {}
  void ResetNetwork() override {}
  bool NeedWIFIState() override { return false; }
  // Both lookups give null, so code that reads GeoIP data or searches for a process needs a
  // subclass that overrides them.
  std::shared_ptr<geoip::Reader> GeoIPReader() override { return nullptr; }
  std::shared_ptr<process::Searcher> GetProcessSearcher() override { return nullptr; }
};

}  // namespace velkor::adapter::testing
