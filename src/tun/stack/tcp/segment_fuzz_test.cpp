// Replays fixed inputs through the fuzz entry so every build runs it.
#include <gtest/gtest.h>

#include <vector>

#include "tun/stack/tcp/segment.h"

namespace velkor::tun::stack::tcp {
int FuzzSegment(const uint8_t* data, size_t size);
namespace {

TEST(SegmentFuzz, ReplaysSeeds) {
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back({});
  seeds.push_back({0xff});
  // Valid segments with options, data, FIN, RST and odd option bytes.
  for (uint8_t mode : {0x00, 0x41, 0x7f, 0xc3, 0xff}) {
    for (uint8_t flags : std::initializer_list<uint8_t>{kAck, kAck | kFin, kRst, kSyn, kAck | kPsh}) {
      const uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7};
      Segment s;
      s.src_port = 1;
      s.dst_port = 2;
      s.seq = 1000;
      s.ack = 2000;
      s.flags = flags;
      s.window = 10;
      s.ts = Timestamps{5, 6};
      s.sack_count = 2;
      s.sack[0] = {1990, 2500};
      s.sack[1] = {0, 0xffffffff};
      s.payload = payload;
      std::vector<uint8_t> b(1 + s.WireLen());
      b[0] = mode;
      EncodeSegment(s, std::span(b).subspan(1));
      seeds.push_back(b);
      auto cut = b;
      cut[13] = 0x6f;  // data offset 24 with an option cut short
      seeds.push_back(cut);
    }
  }
  std::vector<uint8_t> junk(60);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  junk[13] = 0xf0;
  seeds.push_back(junk);
  for (auto& s : seeds) EXPECT_EQ(FuzzSegment(s.data(), s.size()), 0);
}

}  // namespace
}  // namespace velkor::tun::stack::tcp
