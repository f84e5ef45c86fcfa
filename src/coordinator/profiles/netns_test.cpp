// The draft capture through a whole engine with packet capture on: the
// driver on a TAP/veth pair in namespaces of this test's own, the "ndis"
// inbound, the real router and packet filter, and the engine's coordinator.
// A draft naming curl by path with carry "direct" catches curl's download:
// its connection meets the order-3 rule and is tracked under the draft's
// profile in direct mode; stopping the draft takes both rules out and
// closes the connection. Needs root, tcpdump, ethtool, iperf3, curl and
// python3.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <set>

#include "adapter/adapter.h"
#include "cmd/config.h"
#include "cmd/run.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "engine/engine.h"
#include "include/components.h"
#include "filterapi/driver/pairs_testing.h"
#include "route/rule/rule.h"
#include "service/registry.h"
#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::profiles {
namespace {

using filterapi::driver::testing::Trim;

using service::ClearingRegistry;

class DraftNetns : public filterapi::driver::testing::TwoPairs {
 protected:
  void SetUp() override {
    Up("vkpd", 1500);
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* t : {"curl", "python3"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    ASSERT_TRUE(Sh(S + "addr add 198.51.100.1/32 dev lo") && Sh(C + "route add 198.51.100.0/24 via 10.77.0.2 dev vkt0"));
    // Large enough that a rate-limited download is still running when the
    // draft stops.
    ASSERT_TRUE(Sh("head -c 8000000 /dev/zero > " + dir_ + "/big.bin"));
    Background(s_, "sh -c 'exec /usr/bin/python3 -u -m http.server 8080 --bind 198.51.100.1 --directory " + dir_ +
                       " 2>" + dir_ + "/http.log'");
    ASSERT_TRUE(Listening(s_, 8080));
    curl_ = Trim(Out("readlink -f \"$(command -v curl)\""));
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    engine_.reset();
    if (cancel_) cancel_();
    // Services hold the run context, and with it this registry: the
    // entries go as a run's end takes them.
    if (registry_) registry_->Clear();
    if (!s_.empty()) Sh("ip netns pids " + s_ + " 2>/dev/null | xargs -r kill -KILL");
    if (!c_.empty()) Sh("ip netns pids " + c_ + " 2>/dev/null | xargs -r kill -KILL");
    TwoPairs::TearDown();
  }

  std::string Config() const {
    return R"({
  "log": {"level": "info", "output": ")" + dir_ + R"(/engine.log"},
  "inbounds": [{"type": "ndis", "tag": "ndis"}],
  "outbounds": [{"type": "vrn", "tag": "vrn"}, {"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out", "find_process": true}
})";
  }

  // The live tracked connection of the draft's profile, if any.
  std::optional<trackers::TrackerMetadata> Draft(Coordinator& c) {
    std::optional<trackers::TrackerMetadata> found;
    c.Parts().trackers->Range([&](const std::shared_ptr<trackers::Tracker>& t) {
      auto md = t->Metadata();
      if (md.Metadata.Profile && md.Metadata.Profile->id() == kDraftCapture) {
        found = md;
        return false;
      }
      return true;
    });
    return found;
  }

  std::string curl_;
  std::shared_ptr<engine::Velkor> engine_;
  std::shared_ptr<ClearingRegistry> registry_;
  runtime::CancelFunc cancel_;
};

TEST_F(DraftNetns, CapturesCurlDirectlyAndStopClosesIt) {
  tools::netns::Visit in;
  ASSERT_TRUE(in.Enter(c_));

  registry_ = std::make_shared<ClearingRegistry>();
  auto [ctx, cancel] =
      runtime::WithCancel(cmd::BaseContext(service::ContextWithRegistry(runtime::Background(), registry_)));
  cancel_ = cancel;
  auto options = cmd::ReadConfig(ctx, Config());
  ASSERT_TRUE(options.Ok()) << options.Err().Text();
  option::EngineOptions o = std::move(options).Value();
  o.Switches = std::make_shared<option::VelkorOptions>();
  o.Switches->EnableNdis = true;
  o.Switches->Service = true;  // the coordinator, with no server to reach
  auto made = engine::Velkor::New(std::move(o), *include::EngineComponents(), include::EveryAddition());
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  engine_ = made.Value();
  ASSERT_FALSE(engine_->Start()) << Out("cat " + dir_ + "/engine.log");

  auto pf = service::FromContext<adapter::PacketFilter>(ctx);
  ASSERT_NE(pf, nullptr);
  auto c = std::dynamic_pointer_cast<Coordinator>(service::FromContext<adapter::Coordinator>(ctx));
  ASSERT_NE(c, nullptr);
  auto paths = [&] { return *pf->GetProcessPath(); };
  const auto before = paths();

  const std::string rule = R"({"version":1,"rules":[{"process_path":[")" + curl_ + R"("]}]})";

  // A start whose router upsert fails leaves the real filter as it was.
  {
    auto router = service::FromContext<adapter::Router>(ctx);
    ASSERT_NE(router, nullptr);
    bool fail = false;
    Hooks h;
    h.build_rule = [&](const option::Rule& r, const adapter::FindNodeSubject& s) {
      return route::rule::NewRule(ctx, nullptr, r, true, s);
    };
    h.upsert_rule = [&](std::shared_ptr<adapter::Rule> r) -> Error {
      if (fail) return common::exceptions::New("upsert refused");
      return router->UpsertRule(std::move(r));
    };
    h.remove_rule = [&](std::string_view tag) { return router->RemoveRule(tag); };
    h.set_filter_rule = [&](std::string_view tag, const CaptureFilter& f) {
      pf->SetProfileRule(std::string(tag), f.process_names, f.process_paths, f.path_patterns, f.ip_sets, false);
    };
    h.remove_filter_rule = [&](std::string_view tag) { pf->RemoveProfileRule(tag); };
    auto p = Profiles::New(std::move(h));
    fail = true;
    EXPECT_EQ(p->StartDraftCapture({"d0", rule, "", "", ""}).Text(), "upsert refused");
    EXPECT_EQ(paths(), before);
    fail = false;
    ASSERT_FALSE(p->StartDraftCapture({"d1", rule, "", "", ""}));
    auto with_curl = paths();
    fail = true;
    const std::string wget = R"({"version":1,"rules":[{"process_path":["/usr/bin/wget"]}]})";
    EXPECT_TRUE(p->StartDraftCapture({"d2", wget, "", "", ""}));
    EXPECT_EQ(paths(), with_curl);
    p->StopDraftCapture();
    EXPECT_EQ(paths(), before);
  }

  ASSERT_FALSE(c->Drafts().StartDraftCapture({"draft-1", rule, "direct", "", ""}));
  auto lines = c->Drafts().RouterRules();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3 draft-capture"), lines.end());
  auto taken = paths();
  EXPECT_NE(std::find(taken.begin(), taken.end(), curl_), taken.end());

  const std::string rc = dir_ + "/curl.rc";
  Sh(Exec(c_) + "sh -c 'curl -sS --max-time 60 --limit-rate 200k -o /dev/null http://198.51.100.1:8080/big.bin; "
                "echo $? > " + rc + "' >/dev/null 2>&1 &");
  std::optional<trackers::TrackerMetadata> got;
  for (int i = 0; i < 100 && !(got = Draft(*c)); ++i) Sh("sleep 0.1");
  if (!got) {
    for (const auto& s : c->Stats().Connections()) std::cerr << "tracked: " << data::WriteJSON(*s) << "\n";
  }
  ASSERT_TRUE(got) << Out("cat " + dir_ + "/engine.log") << Out("cat " + rc + " " + dir_ + "/http.log 2>&1");
  ASSERT_NE(got->Metadata.ProfileState, nullptr);
  EXPECT_EQ(got->Metadata.ProfileState->mode(), data::ROUTING_MODE_DIRECT);
  EXPECT_EQ(got->Metadata.Destination.String(), "198.51.100.1:8080");
  bool met_rule = false;
  for (const auto& s : c->Stats().Connections()) {
    if (s && s->profile_id() == kDraftCapture) met_rule = s->rule().find("process_path") != std::string::npos;
  }
  EXPECT_TRUE(met_rule);
  EXPECT_FALSE(std::ifstream(rc).good()) << "curl ended before the draft stopped";

  c->Drafts().StopDraftCapture();
  lines = c->Drafts().RouterRules();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "3 draft-capture"), lines.end());
  EXPECT_EQ(paths(), before);
  std::string code;
  for (int i = 0; i < 100 && code.empty(); ++i) {
    Sh("sleep 0.1");
    code = Trim(Out("cat " + rc + " 2>/dev/null"));
  }
  // At 200 KB/s the 8 MB download takes 40 s: ending within 10 s of the
  // stop is the close. curl's own code is not judged: now and then it was 0
  // although the transfer was cut short.
  EXPECT_NE(code, "") << "curl still runs after the draft stopped";
  EXPECT_FALSE(Draft(*c));

  if (HasFailure()) std::cerr << "engine log:\n" << Out("cat " + dir_ + "/engine.log") << "\n";
  ASSERT_FALSE(engine_->Close());
  engine_.reset();
}

}  // namespace
}  // namespace velkor::coordinator::profiles
