#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/wire.h"
#include "protocol/vrn/wire/wire_fuzz.h"

namespace velkor::protocol::vrn::wire {
namespace {

// The fuzz entries' seeds; they run here so CI covers them.
std::vector<std::vector<uint8_t>> Seeds() {
  UUID conn = common::uuid::Parse("1ee83a2c-7b5d-6e10-9a1b-2c3d4e5f6071").Value();
  UUID packet = common::uuid::Parse("1ee83a2c-7b5d-6e11-8000-000000000001").Value();
  auto src = common::metadata::ParseSocksaddr("203.0.113.7:27015");
  // Tagged with the zero key the entry checks with.
  auto down = buildDownlinkRelayPacket(UUID{}, src, conn, packet, std::vector<uint8_t>{1, 2, 3}).Value();
  // The downlink entry reads the connection id from the input's last 16
  // bytes: this one's payload ends with it.
  std::vector<uint8_t> tail_payload = {1, 2, 3};
  tail_payload.insert(tail_payload.end(), conn.bytes.begin(), conn.bytes.end());
  auto down_tail = buildDownlinkRelayPacket(UUID{}, src, conn, packet, tail_payload).Value();
  auto forged = down_tail;
  forged.back() ^= 1;
  std::vector<legListEntry> legs = {{1, 0, 0}, {2, 1, 1}};
  auto ack = encodeLegListAck(7);
  auto str = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return {
      {},
      str("VR"),
      down,
      down_tail,
      forged,
      str("EDG\x01\x0a\x00\x00\x01\x1f\x90VRN"),
      str("EDG\x03\x03" "abc\x00\x50" "EDG\x04"),
      {0, 3, 'V', 'R', 'N', 0, 0},
      {0xff, 0xff, 1},
      {0, 1, 9, 0, 1, 8, 0},
      encodeLegList(3, 1, legs),
      encodeLegList(3, 1, {}),
      {ack.begin(), ack.end()},
      str("VELKOR-LEGS1\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x21"),
  };
}

TEST(WireFuzz, Seeds) {
  for (const auto& s : Seeds()) {
    fuzz::fuzz_downlink(s.data(), s.size());
    fuzz::fuzz_edge_prefixes(s.data(), s.size());
    fuzz::fuzz_frame(s.data(), s.size());
    fuzz::fuzz_leg_list(s.data(), s.size());
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::wire
