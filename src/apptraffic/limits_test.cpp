#include <gtest/gtest.h>

#include "apptraffic/meter.h"
#include "apptraffic/testing.h"

namespace velkor::apptraffic {
namespace {

using testing::Down;
using testing::kSecond;
using testing::Rig;

constexpr int64_t kMs = 1'000'000;

adapter::AppLimitRule Rule(const char* id, const char* kind, const char* path, int64_t download) {
  return {id, kind, path, download, false, true, 0};
}

TEST(Bucket, BurstRefillRefusalAndDebt) {
  Bucket b;
  b.SetRate(1'000'000);
  b.Fill();
  EXPECT_TRUE(b.Take(250'000, 5 * kMs));  // a new bucket starts full
  EXPECT_FALSE(b.Take(1, 5 * kMs));
  EXPECT_FALSE(b.Take(1'001, 6 * kMs));  // about 1,000 bytes per ms
  EXPECT_TRUE(b.Take(1'000, 6 * kMs));   // the refusal took nothing

  Bucket small;
  small.SetRate(100'000);
  small.Fill();
  EXPECT_TRUE(small.Take(65'536, 1));  // the 65,536 floor

  Bucket first;
  first.SetRate(1'000'000);
  first.Fill();
  EXPECT_TRUE(first.Take(200'000, 10 * kSecond));  // first use: no refill from time 0
  EXPECT_FALSE(first.Take(50'001, 10 * kSecond));
  EXPECT_FALSE(first.Take(250'000, 10 * kSecond));  // larger than the tokens: refused whole

  Bucket debt;
  debt.SetRate(1'000'000);
  debt.Fill();
  EXPECT_EQ(debt.Delay(300'000, kMs), 50 * kMs);
  EXPECT_DOUBLE_EQ(debt.Tokens(), -50'000);

  Bucket none;
  none.SetRate(0);
  EXPECT_EQ(none.Delay(1'000'000, kMs), 0);
}

struct LimitRig : Rig {
  LimitRig() {
    Make();
    Own(1, 7, "C:\\Games\\Sub\\Game.exe");
    Own(2, 8, "C:\\Games\\Other.exe");
    Own(3, 9, "D:\\Tools\\tool.exe");
    for (uint16_t p : {1, 2, 3}) meter->Inbound(Down(p, 100), nullptr);
    Tick();
  }
  // Bytes of 1,000-byte frames that pass at once on port p.
  int64_t Burst(uint16_t p, int limit = 1000) {
    int64_t passed = 0;
    for (int i = 0; i < limit; i++) {
      if (meter->Inbound(Down(p, 1000), nullptr)) break;
      passed += 1000;
    }
    return passed;
  }
  std::string RuleOf(const char* name) {
    for (auto& a : meter->Snapshot(false).Apps) {
      if (a.Name == name) return a.RuleID;
    }
    return "?";
  }
};

TEST(Limits, ExeBeatsFoldersAndTheDeepestFolderWins) {
  LimitRig rig;
  rig.meter->SetRules({Rule("f1", "folder", "c:/games", 500'000), Rule("f2", "folder", "C:\\Games\\Sub\\", 400'000),
                       Rule("f3", "folder", "C:\\Gam", 300'000), Rule("e1", "exe", "c:/games/sub/game.exe", 1'000'000)});
  EXPECT_EQ(rig.RuleOf("Game.exe"), "e1");
  EXPECT_EQ(rig.RuleOf("Other.exe"), "f1");
  EXPECT_EQ(rig.RuleOf("tool.exe"), "");
  EXPECT_EQ(rig.Burst(1), 250'000);
  EXPECT_EQ(rig.Burst(2), 125'000);
  EXPECT_EQ(rig.Burst(3), 1'000'000);  // never limited
  rig.meter->SetRules({Rule("f1", "folder", "c:/games", 500'000), Rule("f2", "folder", "C:\\Games\\Sub\\", 400'000)});
  EXPECT_EQ(rig.RuleOf("Game.exe"), "f2");
}

TEST(Limits, DroppedFramesAreNotCounted) {
  LimitRig rig;
  rig.meter->SetRules({Rule("e1", "exe", "C:\\Games\\Sub\\Game.exe", 1'000'000)});
  EXPECT_EQ(rig.Burst(1), 250'000);
  rig.Tick();
  for (auto& a : rig.meter->Snapshot(false).Apps) {
    if (a.Name == "Game.exe") {
      EXPECT_EQ(a.Download, 250'100);
      EXPECT_TRUE(a.Limited);
    }
  }
  // A second later about a second's worth passes again (the bucket holds a burst at most).
  EXPECT_EQ(rig.Burst(1), 250'000);
}

TEST(Limits, ChainOfAdapterAppAndPc) {
  LimitRig rig;
  Link* eth = rig.meter->Link("Ethernet");
  rig.meter->Inbound(Down(1, 100), eth);
  rig.meter->SetRules({Rule("a", "adapter", "ETHERNET", 400'000), Rule("pc", "pc", "", 800'000),
                       Rule("pc2", "pc", "", 1)});
  int64_t passed = 0;
  for (int i = 0; i < 1000 && !rig.meter->Inbound(Down(1, 1000), eth); i++) passed += 1000;
  EXPECT_EQ(passed, 100'000);  // the adapter's burst first
  // The pc bucket was charged for what the adapter let through; the first pc rule is the one.
  EXPECT_EQ(rig.Burst(2), 100'000);
}

TEST(Limits, TokensKeptAcrossAnUpdateWithTheSameId) {
  LimitRig rig;
  rig.meter->SetRules({Rule("e1", "exe", "C:\\Games\\Sub\\Game.exe", 1'000'000)});
  EXPECT_EQ(rig.Burst(1, 100), 100'000);  // 150,000 left
  rig.meter->SetRules({Rule("e1", "exe", "C:\\Games\\Sub\\Game.exe", 2'000'000)});
  EXPECT_EQ(rig.Burst(1), 150'000);
  rig.meter->SetRules({Rule("e1", "exe", "C:\\Games\\Sub\\Game.exe", 400'000)});
  EXPECT_EQ(rig.Burst(1), 0);  // lowered with the burst, not refilled
  rig.meter->SetRules({Rule("e2", "exe", "C:\\Games\\Sub\\Game.exe", 400'000)});
  EXPECT_EQ(rig.Burst(1), 100'000);  // a new id starts full
}

TEST(Limits, GamingExpiryAndDisabled) {
  LimitRig rig;
  auto gaming = Rule("g", "exe", "C:\\Games\\Sub\\Game.exe", 1'000'000);
  gaming.OnlyWhileGaming = true;
  auto expired = Rule("x", "exe", "C:\\Games\\Other.exe", 1'000'000);
  expired.ExpiresAt = testing::UnixMillisOf(rig.wall) - 1;
  auto off = Rule("o", "exe", "D:\\Tools\\tool.exe", 1'000'000);
  off.Enabled = false;
  rig.meter->SetRules({gaming, expired, off});
  EXPECT_EQ(rig.Burst(1, 300), 300'000);
  EXPECT_EQ(rig.Burst(2, 300), 300'000);
  EXPECT_EQ(rig.Burst(3, 300), 300'000);
  rig.meter->SetGaming(true);
  EXPECT_TRUE(rig.meter->Gaming());
  EXPECT_EQ(rig.Burst(1), 250'000);  // acts at once

  // A rule that expires while it runs stops acting within a tick.
  LimitRig later;
  auto soon = Rule("s", "exe", "C:\\Games\\Sub\\Game.exe", 1'000'000);
  soon.ExpiresAt = testing::UnixMillisOf(later.wall) + 500;
  later.meter->SetRules({soon});
  EXPECT_EQ(later.Burst(1), 250'000);
  later.Tick();
  EXPECT_EQ(later.Burst(1, 300), 300'000);
}

TEST(Limits, RoutedProgramsAreNeverDropped) {
  LimitRig rig;
  rig.routed = [](std::string_view p) { return p == "C:\\Games\\Sub\\Game.exe"; };
  rig.meter->SetRules({Rule("e1", "exe", "C:\\Games\\Sub\\Game.exe", 1'000'000), Rule("pc", "pc", "", 100'000)});
  EXPECT_EQ(rig.Burst(1, 300), 300'000);
  // Its tunnelled traffic still pays exe and pc through a dedicated tunnel:
  // both buckets are charged, the longer wait is returned.
  EXPECT_EQ(rig.meter->TunnelDelay("c:/games/sub/game.exe", 300'000), 2'344'640'000);  // pc: 234,464 bytes of debt at 100 kB/s
  EXPECT_EQ(rig.meter->TunnelDelay("c:/games/sub/game.exe", 0), 0);
}

TEST(Limits, ProfileAndHighTrafficDelays) {
  LimitRig rig;
  auto disabled = Rule("p2", "profile", "disabled-profile", 500'000);
  disabled.Enabled = false;
  rig.meter->SetRules({Rule("p1", "profile", "exempt", 0), disabled, Rule("p3", "profile", "own", 1'000'000),
                       Rule("p4", "profile", "own", 1), Rule("h", "high_traffic", "", 1'000'000)});
  EXPECT_EQ(rig.meter->ProfileDelay("exempt", 1'000'000), 0);
  EXPECT_FALSE(rig.meter->ProfileCapped("exempt"));
  EXPECT_EQ(rig.meter->ProfileDelay("own", 300'000), 50 * kMs);
  EXPECT_TRUE(rig.meter->ProfileCapped("own"));
  // A disabled own rule falls back to the default cap, one bucket per profile.
  EXPECT_TRUE(rig.meter->ProfileCapped("disabled-profile"));
  EXPECT_EQ(rig.meter->ProfileDelay("disabled-profile", 300'000), 50 * kMs);
  EXPECT_EQ(rig.meter->ProfileDelay("other", 300'000), 50 * kMs);
  EXPECT_EQ(rig.meter->ProfileDelay("other", 0), 0);
  rig.meter->SetRules({});
  EXPECT_FALSE(rig.meter->ProfileCapped("other"));
  EXPECT_EQ(rig.meter->ProfileDelay("other", 300'000), 0);
}

TEST(Limits, InvalidRulesAreSkipped) {
  LimitRig rig;
  rig.meter->SetRules({Rule("a", "exe", "", 1000), Rule("b", "exe", "C:\\Games\\Sub\\Game.exe", 0),
                       Rule("c", "nonsense", "C:\\Games\\Sub\\Game.exe", 1000), Rule("d", "profile", "", 5)});
  EXPECT_EQ(rig.RuleOf("Game.exe"), "");
  EXPECT_EQ(rig.Burst(1, 300), 300'000);
}

TEST(Limits, AdapterRuleForAnUnseenAdapterMakesItsLink) {
  LimitRig rig;
  rig.meter->SetRules({Rule("a", "adapter", "Wi-Fi 3", 500'000), Rule("b", "adapter", "WI-FI 3", 1)});
  auto snap = rig.meter->Snapshot(false);
  ASSERT_EQ(snap.Internets.size(), 1u);
  EXPECT_EQ(snap.Internets[0].Name, "Wi-Fi 3");
  EXPECT_EQ(snap.Internets[0].DownloadSpeed, 0);
  Link* link = rig.meter->Link("wi-fi 3");
  EXPECT_EQ(link->name, "Wi-Fi 3");
  rig.meter->Inbound(Down(1, 100), link);
  int64_t passed = 0;
  for (int i = 0; i < 1000 && !rig.meter->Inbound(Down(1, 1000), link); i++) passed += 1000;
  EXPECT_EQ(passed, 124'000);  // the 100-byte frame that set the link paid too
  rig.meter->SetRules({Rule("e", "exe", "D:\\none.exe", 5)});  // the adapter rule goes at once
  EXPECT_EQ(link->rule.load(), nullptr);
}

}  // namespace
}  // namespace velkor::apptraffic
