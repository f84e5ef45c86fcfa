// Replays seed inputs of the fuzz target, so CI covers its entry point.
#include <gtest/gtest.h>

#include <vector>

#include "tun/stack/tcp/segment.h"
#include "tun/stack/tcpadapter/fuzz_entry.h"
#include "tun/stack/test_packets.h"

namespace velkor::tun::stack::tcpadapter {
namespace {

using stack::testing::Bytes;

// Encodes one segment from port 40000 to port 80; flags, numbers, payload and options vary by
// seed.
Bytes Segment(uint8_t flags, uint32_t seq, uint32_t ack, Bytes data = {}, bool options = false) {
  tcp::Segment s;
  s.src_port = 40000;
  s.dst_port = 80;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = 1000;
  if (options) {
    s.mss = 1200;
    s.wscale = 14;
    s.sack_permitted = true;
    s.ts = tcp::Timestamps{1, 0};
  }
  s.payload = data;
  // Options and payload must be set before this, as they decide the encoded length.
  Bytes w(s.WireLen());
  tcp::EncodeSegment(s, w);
  return w;
}

TEST(TCPFuzz, SeedsRunClean) {
  // The last two entries are no valid segments: 4 bytes are less than a TCP header, and 20 bytes
  // of 0xff claim a 60-byte header (15 words of 4).
  std::vector<Bytes> segs = {
      Segment(tcp::kSyn, 1, 0, {}, true), Segment(tcp::kSyn, 1, 0), Segment(tcp::kAck, 2, 5),
      Segment(tcp::kAck | tcp::kPsh, 2, 5, {1, 2, 3}), Segment(tcp::kRst, 2, 0), Segment(tcp::kFin | tcp::kAck, 9, 9),
      Segment(tcp::kSyn | tcp::kFin, 1, 0), Bytes{0, 1, 0, 2}, Bytes(20, 0xff),
  };
  std::vector<Bytes> seeds;
  for (uint8_t mode : {0x00, 0x0a, 0x0e, 0x0b, 0x1f, 0x08, 0x02}) {
    Bytes in{mode};
    for (const auto& s : segs) {
      in.push_back(uint8_t(s.size() >> 8));
      in.push_back(uint8_t(s.size()));
      in.insert(in.end(), s.begin(), s.end());
      // Inside the loop on purpose of coverage: each mode yields a seed after every segment, so
      // nine growing sequences.
      seeds.push_back(in);
    }
    // Also cuts the input short at 1, 6, 11 and so on up to 76 bytes, which ends some seeds inside
    // a length or a segment.
    for (size_t n = 1; n < std::min<size_t>(in.size(), 80); n += 5) seeds.emplace_back(in.begin(), in.begin() + n);
  }
  for (const auto& s : seeds) FuzzTCPInput(s.data(), s.size());
}

}  // namespace
}  // namespace velkor::tun::stack::tcpadapter
