// The packet filter service over the in-process driver.
#include "adapter/filterapi/packet_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/netipx/ipset.h"
#include "lwf/control_test_fixture.h"

namespace velkor::adapter::filterapi {
namespace {

using common::netip::Addr;

RegexPtr Re(const char* pattern) { return std::make_shared<const RE2>(pattern); }

IPSetPtr Set(const char* prefix) {
  common::netipx::IPSetBuilder b;
  b.AddPrefix(*common::netip::ParsePrefix(prefix));
  return std::make_shared<const common::netipx::IPSet>(*b.Build());
}

Addr IP(const char* text) { return *common::netip::ParseAddr(text); }

// Hooks run on their own tasks, so their effects are polled for: up to 3000 tries with a 1 ms
// sleep, at least three seconds, and one last look.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 3000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Gives each test an open filter over the in-process driver. Load must come before New, which
// fails without a driver, and the filter is closed before the base takes the driver down.
class Service : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    Load();
    auto f = PacketFilter::New(runtime::Background());
    ASSERT_TRUE(f.Ok()) << f.Err().Text();
    pf_ = f.Value();
  }
  void TearDown() override {
    // Null when SetUp failed before the filter was stored.
    if (pf_) (void)pf_->Close();
    pf_.reset();
    Control::TearDown();
  }
  std::shared_ptr<PacketFilter> pf_;
};

// A plain TEST without the fixture, so no driver has been loaded when New asks for one.
TEST(PacketFilterNew, WithoutDriverNamesTheInstall) {
  auto f = PacketFilter::New(runtime::Background());
  ASSERT_FALSE(f.Ok());
  EXPECT_NE(f.Err().Text().find("Velkor driver is not installed"), std::string::npos) << f.Err().Text();
}

TEST_F(Service, MatchCases) {
  // One profile with one entry of each kind, so each row below that matches can do so through a
  // single kind.
  pf_->SetProfileRule("p1", {"curl"}, {"/opt/game/"}, {Re("iperf[0-9]$")}, {Set("203.0.113.0/24")}, false);
  struct Case {
    const char* path;
    const char* dst;  // "" for none
    bool want;
  } cases[] = {
      {"/usr/bin/curl", "", true},
      {"/usr/bin/Curl", "", false},  // names respect case
      {"/opt/game/bin/run", "", true},
      {"/OPT/game/bin/run", "", false},  // fragments respect case
      {"/usr/bin/iperf3", "", true},
      {"/usr/bin/wget", "", false},
      {"/usr/bin/wget", "203.0.113.9", true},  // the IP set, whatever the program
      {"/usr/bin/wget", "198.51.100.1", false},
      {"C:\\Windows\\System32\\SVCHOST.EXE", "203.0.113.9", false},  // never tested against IP sets
  };
  for (const auto& c : cases) {
    // A default address is not valid, which makes Match skip the IP sets.
    Addr dst = *c.dst ? IP(c.dst) : Addr();
    EXPECT_EQ(pf_->Match(c.path, dst), c.want) << c.path << " " << c.dst;
  }
}

TEST_F(Service, ServiceHostOnlyWhenNamed) {
  const char* svc = "C:\\Windows\\System32\\SVCHOST.EXE";
  // Matches the text of any path, yet does not name the service host. It stays in place for the
  // whole test.
  pf_->SetProfileRule("any", {}, {}, {Re(".*")}, {}, false);
  EXPECT_FALSE(pf_->Match(svc, Addr()));
  EXPECT_TRUE(pf_->Match("/usr/bin/anything", Addr()));
  struct Case {
    std::vector<std::string> names, paths;
    std::vector<RegexPtr> res;
  } naming[] = {
      {{"svchost.EXE"}, {}, {}},
      {{}, {"c:\\windows\\system32\\svchost.exe"}, {}},
      {{}, {}, {Re("(?i)SvcHost")}},
  };
  // Every row names the host in another way and replaces the rule before it. The path row differs
  // in case from the asked path, so it would fail as a fragment and counts only through its base
  // name.
  for (const auto& c : naming) {
    pf_->SetProfileRule("svc", c.names, c.paths, c.res, {}, false);
    EXPECT_TRUE(pf_->Match(svc, Addr()));
  }
  pf_->RemoveProfileRule("svc");
  // The ".*" rule is still there and still not enough.
  EXPECT_FALSE(pf_->Match(svc, Addr()));
}

TEST_F(Service, EmptyNamesAndFragmentsMatchNothing) {
  // Hijacking is on, so the blanks must be dropped from the hijack lists as well as from the
  // capture lists.
  pf_->SetProfileRule("blank", {""}, {""}, {}, {}, true);
  EXPECT_FALSE(pf_->Match("/usr/bin/wget", Addr()));
  EXPECT_FALSE(pf_->ShouldHijackDNS("/usr/bin/wget"));
  EXPECT_TRUE(pf_->GetProcessName()->empty());
  EXPECT_TRUE(pf_->GetProcessPath()->empty());
}

TEST_F(Service, MergeReplaceAndRemove) {
  // Both profiles bring the same name and the same pattern in separately compiled objects; each
  // must appear once in the merged lists.
  pf_->SetProfileRule("a", {"curl"}, {}, {Re("x")}, {}, false);
  pf_->SetProfileRule("b", {"curl"}, {}, {Re("x")}, {}, false);
  auto before = pf_->GetProcessName();
  EXPECT_EQ(*before, std::vector<std::string>{"curl"});
  EXPECT_EQ(pf_->GetProcessPathRegex()->size(), 1u);  // by source text
  // Merging loses which profile an entry came from, so a removal has to rebuild from the remaining
  // rules rather than take entries out.
  pf_->RemoveProfileRule("a");
  EXPECT_TRUE(pf_->Match("/usr/bin/curl", Addr()));  // still named by b
  pf_->SetProfileRule("b", {"wget"}, {}, {}, {}, false);  // replaced whole
  EXPECT_FALSE(pf_->Match("/usr/bin/curl", Addr()));
  EXPECT_TRUE(pf_->GetProcessPathRegex()->empty());
  EXPECT_EQ(*before, std::vector<std::string>{"curl"});  // a snapshot handed out stays
  // Removing an unknown id changes no rule.
  pf_->RemoveProfileRule("nothing");
  EXPECT_TRUE(pf_->Match("/usr/bin/wget", Addr()));
}

TEST_F(Service, HijackDNS) {
  const char* svc = "C:\\Windows\\svchost.exe";
  EXPECT_FALSE(pf_->ShouldHijackDNS(""));
  // Captures curl and every IPv4 destination, but with hijacking off it must not touch DNS.
  pf_->SetProfileRule("plain", {"curl"}, {}, {}, {Set("0.0.0.0/0")}, false);
  EXPECT_FALSE(pf_->ShouldHijackDNS("/usr/bin/curl"));
  EXPECT_FALSE(pf_->ShouldHijackDNS(svc));
  pf_->SetProfileRule("dns", {"dig"}, {"/opt/"}, {Re("nslookup")}, {}, true);
  // The service host is in the list although this profile does not name it: any hijacking profile
  // takes it in.
  for (const char* p : {"/usr/bin/dig", "/opt/x", "/usr/bin/nslookup", svc}) EXPECT_TRUE(pf_->ShouldHijackDNS(p)) << p;
  EXPECT_FALSE(pf_->ShouldHijackDNS("/usr/bin/curl"));
  // The plain profile remains, and it alone does not hijack the host's lookups.
  pf_->RemoveProfileRule("dns");
  EXPECT_FALSE(pf_->ShouldHijackDNS(svc));
}

TEST_F(Service, HooksByHandle) {
  // Atomics, because the hooks run on other threads.
  std::atomic<int> first{0}, second{0}, bad{0};
  std::atomic<uint32_t> seen{0};
  auto h1 = pf_->RegisterAdapterChangeHook([&](const std::any& v) {
    // The any holds the adapter list by value under exactly this type.
    seen = std::any_cast<fa::TcpAdapterList>(v).AdapterCount;
    first++;
  });
  pf_->RegisterAdapterChangeHook([&](const std::any&) { second++; });
  // Its exception must stay within its own run: the other hooks still count, and this one is
  // called again at the next change.
  pf_->RegisterAdapterChangeHook([&](const std::any&) {
    bad++;
    throw std::runtime_error("hook failed");
  });
  Attach();  // the driver signals the adapter-list event
  ASSERT_TRUE(Eventually([&] { return first == 1 && second == 1 && bad == 1; }));
  EXPECT_EQ(seen, 1u);
  pf_->UnregisterAdapterChangeHook(h1);
  // Never handed out: the three hooks above took 1 to 3.
  pf_->UnregisterAdapterChangeHook(999);
  Attach();
  // Waits for the two hooks that remain, which shows the second change was delivered before first
  // is checked.
  ASSERT_TRUE(Eventually([&] { return second == 2 && bad == 2; }));
  EXPECT_EQ(first, 1);
  pf_->ClearAdapterChangeHooks();
  pf_->TriggerHooks();
  // Nothing can be waited for when no hook should run, so a wrongly started task gets a short time
  // to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second, 2);
}

TEST_F(Service, SwitchAndClose) {
  EXPECT_FALSE(pf_->ProxyDNSRequests());
  pf_->SetProxyDNSRequests(true);
  EXPECT_TRUE(pf_->ProxyDNSRequests());
  ASSERT_TRUE(pf_->StaticFilters() != nullptr);
  // False means no error. The second call finds the filter closed and returns the same, as does
  // the one in TearDown.
  EXPECT_FALSE(pf_->Close());
  EXPECT_FALSE(pf_->Close());
}

}  // namespace
}  // namespace velkor::adapter::filterapi
