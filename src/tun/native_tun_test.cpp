#include <gtest/gtest.h>

#include "tun/native_tun.h"

namespace velkor::tun {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(RateJuggler, WindowsAndSpinTable) {
  // One juggler through a trace: bytes counted at t (ns), then the
  // published rate and whether a reader starting at spin_at may spin.
  struct Step {
    int64_t t;
    uint64_t bytes;
    uint64_t rate;
    int64_t spin_at;
    bool spin;
  };
  constexpr int64_t w = kSec + kSec / 2 + 100;  // start of the third window
  const Step steps[] = {
      {kSec, 10'000, 10'000, kSec, false},              // first window runs from 0
      {kSec + 100, 60'000'000, 10'000, kSec + 100, false},  // inside the window: nothing published
      {w, 0, 119'999'976, w, true},                     // 60 MB in 0.5 s + 100 ns
      {w, 0, 119'999'976, w + kSec, true},              // fresh for one second after the window began
      {w, 0, 119'999'976, w + kSec + 1, false},         // stale after that
      {w + kSec / 2, 1, 2, w + kSec / 2, false},        // below the threshold
  };
  RateJuggler r;
  for (const auto& s : steps) {
    r.Update(s.bytes, s.t);
    EXPECT_EQ(r.Current(), s.rate) << s.t;
    EXPECT_EQ(r.SpinAllowed(s.spin_at), s.spin) << s.spin_at;
  }
}

TEST(RateJuggler, ThresholdIsInclusive) {
  struct Case {
    uint64_t bytes;
    bool spin;
  };
  for (Case c : {Case{50'000'000, true}, Case{49'999'999, false}}) {
    RateJuggler r;
    r.Update(0, kSec);  // opens a window at 1 s
    r.Update(c.bytes, kSec + kSec / 2);
    EXPECT_EQ(r.SpinAllowed(kSec + kSec / 2), c.spin) << c.bytes;
  }
}

TEST(AdapterGUID, FromNameByMD5) {
  // md5sum of "wintunvelkor" and of "wintun".
  const std::array<uint8_t, 16> velkor = {0xee, 0x83, 0x14, 0x19, 0x94, 0xef, 0x39, 0x39,
                                          0x2d, 0x89, 0xca, 0x70, 0x8e, 0xcf, 0xb6, 0x00};
  const std::array<uint8_t, 16> empty = {0xb2, 0xa7, 0x12, 0x91, 0x83, 0xeb, 0x32, 0x6f,
                                         0x80, 0x6d, 0x84, 0x76, 0x40, 0x58, 0x0e, 0xf2};
  EXPECT_EQ(AdapterGUID("velkor"), velkor);
  EXPECT_EQ(AdapterGUID(""), empty);
  EXPECT_NE(AdapterGUID("velkor2"), velkor);
}

}  // namespace
}  // namespace velkor::tun
