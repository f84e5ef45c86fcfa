#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::lwf::fuzz {
void Dispatch(const uint8_t* data, size_t size);
void Match(const uint8_t* data, size_t size);
}  // namespace velkor::lwf::fuzz

namespace velkor::lwf {
namespace {

// Seeds: op (adapter, frame count, loopback, send, resources, read back,
// re-inject down), mode, shape, then each frame as a length byte and bytes.
TEST(LwfFuzzSeeds, Replay) {
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      {0x02, 0x00, 0x00, 20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 9, 8, 0, 1, 2, 3, 4, 5, 6},
      {0x56, 0x03, 0x01, 30, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 8, 0, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 20, 1},
      {0xC6, 0x03, 0x13, 40, 1, 2, 3},
      {0x43, 0x02, 0x80, 230, 7},
      {0x0E, 0x72, 0x40, 30, 2, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 8, 0},
      {0x4B, 0x1A, 0x21, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {0x62, 0x08, 0x00, 60, 2},
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
}

// Dispatch seeds: no arena bytes, four record lengths, then steps of
// control, code, lengths, input and patches.
std::vector<uint8_t> DispatchSeed(std::initializer_list<std::vector<uint8_t>> steps) {
  std::vector<uint8_t> s = {0};
  for (int i = 0; i < 4; i++) s.insert(s.end(), {60, 0});
  for (const auto& st : steps) s.insert(s.end(), st.begin(), st.end());
  return s;
}

TEST(LwfFuzzSeeds, ReplayDispatch) {
  const std::vector<std::vector<uint8_t>> seeds = {
      {},
      // GetVersion, adapter list, then a mode set and a read into the arena.
      DispatchSeed({{0x00, 0x00, 0, 0, 4, 0, 0},
                    {0x10, 0x01, 0, 0, 0, 0, 0},
                    {0x04, 20, 0x05, 12, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
                    {0x00, 0x04, 16, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 8, 0,
                     0, 0, 0, 0}}),
      // A static filter added, read back with its statistics, removed.
      DispatchSeed({{0x00, 0x1F, 184, 0, 0, 0}, {0x00, 0x12, 0, 0, 200, 0, 0}, {0x01, 0x20, 4, 0, 0, 0, 0, 0, 0, 0, 0}}),
      // Fast I/O sections in the arena, a packet, the owner closing.
      DispatchSeed({{0x08, 0x20, 0x21, 0x00, 0x83, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
                    {0x04, 30, 0x14, 12, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
                    {0x02, 0x00, 0, 0, 4, 0, 0}}),
      // A client OID query and an unsorted read of an array in the arena.
      DispatchSeed({{0x00, 0x09, 22, 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 1, 1, 0, 0},
                    {0x08, 0x24, 0x21, 0x00, 0x83, 32, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}}),
  };
  for (const auto& s : seeds) fuzz::Dispatch(s.data(), s.size());
}

// Match seeds: rule count, rules, cache switches, then frames.
std::vector<uint8_t> MatchSeed(std::vector<std::vector<uint8_t>> rules, uint8_t caches,
                               std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> s = {uint8_t(rules.size())};
  for (auto& r : rules) {
    r.resize(184, 0);
    s.insert(s.end(), r.begin(), r.end());
  }
  s.push_back(caches);
  for (const auto& f : frames) s.insert(s.end(), f.begin(), f.end());
  return s;
}

TEST(LwfFuzzSeeds, ReplayMatch) {
  // Drop UDP to port 9999 (transport part valid), then pass everything.
  std::vector<uint8_t> dropPort(184, 0);
  dropPort[8] = 3, dropPort[12] = 2, dropPort[16] = 4, dropPort[164] = 1, dropPort[168] = 2;
  dropPort[176] = 0x0F, dropPort[177] = 0x27, dropPort[178] = 0x0F, dropPort[179] = 0x27;
  std::vector<uint8_t> passAll(184, 0);
  passAll[8] = 3, passAll[12] = 1;
  // IPv4 UDP first fragment to 9999 (after the 14-byte link header the
  // target writes itself), then a later fragment of the same datagram.
  std::vector<uint8_t> first = {0x03, 42, 0, 0x45, 0, 0, 28, 0, 7, 0x20, 0, 64, 17, 0, 0, 10, 0, 0, 1,
                                10, 0, 0, 9, 0, 5, 0x27, 0x0F, 0, 8, 0, 0};
  std::vector<uint8_t> later = {0x13, 42, 0, 0x45, 0, 0, 28, 0, 7, 0x00, 0xB9, 64, 17, 0, 0, 10, 0, 0, 1,
                                10, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  // IPv6 with a hop-by-hop header, then UDP.
  std::vector<uint8_t> v6 = {0x05, 78, 0, 0x60, 0, 0, 0, 0, 16, 0, 64};
  v6.resize(3 + 40, 0);
  v6[3 + 6] = 0;
  v6.insert(v6.end(), {17, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x27, 0x0F, 0, 8, 0, 0});
  const std::vector<std::vector<uint8_t>> seeds = {
      {},
      MatchSeed({dropPort, passAll}, 3, {first, later, later, v6}),
      MatchSeed({dropPort, passAll}, 1, {first, first, v6, v6}),
      MatchSeed({passAll}, 2, {later, {0xF1, 0, 0}}),
  };
  for (const auto& s : seeds) fuzz::Match(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::lwf
