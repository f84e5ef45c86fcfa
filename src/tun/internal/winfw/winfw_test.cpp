// The rule operations over the in-memory firewall objects: the existence
// test is exact, properties are set only under their conditions, COM
// already initialised on the thread refuses the call, and an existing rule
// is brought up to date.
#include <gtest/gtest.h>

#include "tun/internal/winfw/winfw.h"

namespace velkor::tun::internal::winfw {
namespace {

class Winfw : public ::testing::Test {
 protected:
  void SetUp() override { ClearRulesForTest(); }
  void TearDown() override { ClearRulesForTest(); }
  static FirewallRule Base() {
    FirewallRule r;
    r.Name = "Velkor Adapter";
    r.ApplicationName = "/usr/bin/velkor";
    r.Protocol = kNetFwIPProtocolTCP;
    r.Direction = kNetFwRuleDirIn;
    r.Action = kNetFwActionAllow;
    r.Profiles = kNetFwProfile2All;
    r.Enabled = true;
    return r;
  }
};

TEST_F(Winfw, AddsOnceAndSetsOnlyWhatTheRecordAsks) {
  auto r = FirewallRuleAddAdvanced(Base());
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_TRUE(r.Value());
  auto again = FirewallRuleAddAdvanced(Base());
  ASSERT_TRUE(again.Ok());
  EXPECT_FALSE(again.Value());  // found by name: nothing added
  auto rules = StoredRulesForTest();
  ASSERT_EQ(rules.size(), 1u);
  auto& m = rules[0];
  EXPECT_EQ(std::get<std::string>(m["Applicationname"]), "/usr/bin/velkor");
  EXPECT_EQ(std::get<int32_t>(m["Profiles"]), kNetFwProfile2All);
  EXPECT_EQ(std::get<std::string>(m["Description"]), "");  // always set, also empty
  EXPECT_EQ(m.count("EdgeTraversal"), 0u);                 // false: not set at all
  EXPECT_EQ(m.count("LocalPorts"), 0u);

  // Another letter case is another rule; Profiles 0 takes the current types.
  auto lower = Base();
  lower.Name = "velkor adapter";
  lower.Profiles = 0;
  lower.EdgeTraversal = true;
  ASSERT_TRUE(FirewallRuleAddAdvanced(lower).Value());
  rules = StoredRulesForTest();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(std::get<int32_t>(rules[1]["Profiles"]), kNetFwProfile2Private | kNetFwProfile2Public);
  EXPECT_TRUE(std::get<bool>(rules[1]["EdgeTraversal"]));
}

TEST_F(Winfw, Failures) {
  auto empty = Base();
  empty.Name.clear();
  EXPECT_EQ(FirewallRuleAddAdvanced(empty).Err().Text(), "empty FW Rule name, name is mandatory");
  // COM already initialised on this thread: refused, nothing touched, and
  // the thread's count is back where it was.
  ASSERT_EQ(CoInitializeEx(), S_OK);
  auto r = FirewallRuleAddAdvanced(Base());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "Failed to initialize COM: Incorrect function.");
  CoUninitialize();
  EXPECT_FALSE(CoInitialized());
  EXPECT_TRUE(StoredRulesForTest().empty());
  // Unknown names and types come back as COM errors.
  ASSERT_EQ(CoInitializeEx(), S_OK);
  EXPECT_EQ(ComErrorCode(CreateObject("HNetCfg.Nope").Err()), REGDB_E_CLASSNOTREG);
  auto rule = std::dynamic_pointer_cast<IDispatch>(CreateObject("HNetCfg.FWRule").Value());
  EXPECT_EQ(ComErrorCode(rule->PutProperty("Colour", Variant(std::string("red")))), DISP_E_UNKNOWNNAME);
  EXPECT_FALSE(rule->PutProperty("applicationNAME", Variant(std::string("x"))));  // names ignore case
  EXPECT_EQ(ComErrorCode(rule->QueryInterface(IID_IEnumVARIANT).Err()), E_NOINTERFACE);
  CoUninitialize();
  EXPECT_EQ(ComErrorCode(CreateObject("HNetCfg.FWRule").Err()), CO_E_NOTINITIALIZED);
}

TEST_F(Winfw, EnsureUpdatesPathAndAddressesAndRemoveDeletes) {
  auto rule = Base();
  rule.LocalAddresses = "172.18.0.1";
  ASSERT_TRUE(FirewallRuleEnsure(rule).Value());   // added
  EXPECT_FALSE(FirewallRuleEnsure(rule).Value());  // already as asked
  rule.ApplicationName = "/opt/velkor/velkor";
  rule.LocalAddresses = "172.18.0.1,fdfe::1";
  ASSERT_TRUE(FirewallRuleEnsure(rule).Value());
  auto rules = StoredRulesForTest();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rules[0]["Applicationname"]), "/opt/velkor/velkor");
  EXPECT_EQ(std::get<std::string>(rules[0]["LocalAddresses"]), "172.18.0.1,fdfe::1");
  EXPECT_FALSE(FirewallRuleRemove("Velkor Adapter"));
  EXPECT_TRUE(StoredRulesForTest().empty());
  EXPECT_FALSE(FirewallRuleRemove("Velkor Adapter"));  // none: no error
}

}  // namespace
}  // namespace velkor::tun::internal::winfw
