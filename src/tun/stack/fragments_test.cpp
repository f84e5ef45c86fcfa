/*
 * Drives the reassembler with hand-written fragment sequences and fixed times, so no real clock is
 * involved. The first test replays small traces and checks the outcome of each step; the second
 * checks that the datagram and byte limits and the timeout keep the pending set small.
 */
#include "tun/stack/fragments.h"

#include <gtest/gtest.h>

namespace velkor::tun::stack {
namespace {

using Outcome = Reassembler::Outcome;
using std::chrono::seconds;

// Values wrap at 256. Starting a fragment's pattern at its offset makes a correct reassembly one
// run that counts up from 0.
std::vector<uint8_t> Seq(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// One datagram's fragments as a timed trace: (time, offset, more, bytes) ->
// outcome.
TEST(Reassembler, Traces) {
  runtime::MonoTime t0{};
  Reassembler::Key k{{}, {}, 7, 17};
  struct Step {
    int at_s;
    uint32_t off;
    bool more;
    size_t len;
    Outcome want;
  };
  // In "timed out" the entry made at 0 s has its deadline at 30 s, and a deadline equal to now has
  // expired, so the second fragment begins a new entry. In "two ends" the last fragments end at 21
  // and 29, which contradict each other.
  struct Trace {
    const char* name;
    std::vector<Step> steps;
  } traces[] = {
      {"in order", {{0, 0, true, 16, Outcome::kPending}, {0, 16, false, 5, Outcome::kComplete}}},
      {"last first", {{0, 16, false, 5, Outcome::kPending}, {1, 0, true, 16, Outcome::kComplete}}},
      {"duplicate ignored",
       {{0, 0, true, 16, Outcome::kPending}, {0, 0, true, 16, Outcome::kPending}, {0, 16, false, 1, Outcome::kComplete}}},
      {"overlap drops", {{0, 0, true, 16, Outcome::kPending}, {0, 8, false, 16, Outcome::kDropped}}},
      {"timed out", {{0, 0, true, 16, Outcome::kPending}, {30, 16, false, 5, Outcome::kPending}}},
      {"odd middle piece", {{0, 0, true, 15, Outcome::kMalformed}}},
      {"past 64 KiB", {{0, 65528, false, 16, Outcome::kMalformed}}},
      {"two ends", {{0, 16, false, 5, Outcome::kPending}, {0, 24, false, 5, Outcome::kDropped}}},
      {"beyond the end", {{0, 16, false, 8, Outcome::kPending}, {0, 32, true, 8, Outcome::kDropped}}},
  };
  for (const auto& tr : traces) {
    // A fresh reassembler for each trace, because they all use the same key.
    Reassembler r;
    Reassembler::Datagram dg;
    for (const auto& s : tr.steps) {
      auto got = r.Process(t0 + seconds(s.at_s), k, s.off, s.more, Seq(s.len, uint8_t(s.off)), 17, &dg);
      EXPECT_EQ(got, s.want) << tr.name << " at offset " << s.off;
      if (got == Outcome::kComplete) {
        EXPECT_EQ(dg.data, Seq(dg.data.size(), 0)) << tr.name;
        EXPECT_EQ(r.Pending(), 0u);
        EXPECT_EQ(r.Bytes(), 0u);
      }
    }
  }
}

TEST(Reassembler, LimitsBoundMemory) {
  runtime::MonoTime t0{};
  Reassembler r({.max_datagrams = 4, .max_bytes = 64, .timeout = seconds(30)});
  Reassembler::Datagram dg;
  for (uint32_t id = 0; id < 10; id++) {
    r.Process(t0, {{}, {}, id, 17}, 0, true, Seq(8, 0), 17, &dg);
  }
  // Ten datagrams of 8 bytes meet a limit of four, so ids 6 to 9 remain with 32 bytes.
  EXPECT_EQ(r.Pending(), 4u);  // the oldest made room
  EXPECT_EQ(r.Bytes(), 32u);
  // 32 + 40 = 72 exceeds the 64 allowed, so datagram 9 is dropped and three remain.
  EXPECT_EQ(r.Process(t0, {{}, {}, 9, 17}, 8, true, Seq(40, 8), 17, &dg), Outcome::kDropped);
  EXPECT_EQ(r.NextDeadline(), t0 + seconds(30));
  // By 31 s those three are past their deadline, which leaves just the new datagram.
  EXPECT_EQ(r.Process(t0 + seconds(31), {{}, {}, 99, 17}, 0, true, Seq(8, 0), 17, &dg), Outcome::kPending);
  EXPECT_EQ(r.Pending(), 1u);  // the rest timed out
}

}  // namespace
}  // namespace velkor::tun::stack
