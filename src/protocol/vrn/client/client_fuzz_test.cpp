#include <gtest/gtest.h>

#include "echo/vrn/packet.h"
#include "protocol/vrn/client/client_fuzz.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client {
namespace {

using namespace wire::testing;
using wire::UUID;

// The fuzz entries' seeds; they run here so CI covers them.
std::vector<std::vector<uint8_t>> Seeds() {
  UUID conn = MustUUID(kConn);
  UUID packet = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");
  auto answer = echo::vrn::CreateVRNPacketWithIDs(echo::vrn::kTypeAnswer, 0x01020304, 2, {}, {});
  // Tagged with the zero key the entries check with; the plain downlink
  // entry reads the connection id from the input's last 16 bytes, so those
  // seeds end their payload with it.
  const UUID key{};
  auto down = wire::buildDownlinkRelayPacket(key, Addr("203.0.113.7:27015"), conn, packet, answer).Value();
  auto down_tail =
      wire::buildDownlinkRelayPacket(key, Addr("203.0.113.7:27015"), conn, packet, Cat({answer, IdBytes(conn)}))
          .Value();
  auto named = wire::buildDownlinkRelayPacket(key, common::metadata::ParseSocksaddrHostPort("game.example", 3074),
                                              conn, packet, Cat({Bytes("data"), IdBytes(conn)}))
                   .Value();
  return {
      {},
      Bytes("VR"),
      down_tail,
      named,
      Cat({down, IdBytes(conn)}),
      Cat({{1, 2, 3, 4}, IdBytes(conn), down}),
      Cat({{1, 2, 3, 4}, IdBytes(conn), answer}),
      Cat({{0, 2}, Bytes("hi"), {0, 0}, {0xff, 0xff}, Bytes("cut")}),
      {0, 13, 'V', 'R', 'N', 2, 1, 2, 3, 4, 0, 0, 0, 2, 0},
  };
}

TEST(ClientFuzz, Seeds) {
  for (const auto& s : Seeds()) {
    fuzz::fuzz_plain_downlink(s.data(), s.size());
    fuzz::fuzz_relay_check_downlink(s.data(), s.size());
    fuzz::fuzz_echo_frame(s.data(), s.size());
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::client
