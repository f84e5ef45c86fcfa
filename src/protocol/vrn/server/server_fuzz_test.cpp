/*
 * Runs every fuzz entry over fixed seeds: a built packet and stream head, bare magics, cut-off
 * heads, a long run of one byte and the empty input. The entries report a broken rule by aborting
 * the process, so the test has no expectations of its own and a failure ends the whole test
 * program.
 */
#include <gtest/gtest.h>

#include "protocol/vrn/server/server_fuzz.h"
#include "protocol/vrn/wire/testing.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {
namespace {

using namespace wire::testing;
using common::metadata::Socksaddr;
using common::uuid::UUID;

// The fuzz entries' seeds; they run here so CI covers them.
TEST(ServerFuzz, Seeds) {
  auto m = Metadata();
  UUID packet = MustUUID("1ee83a2c-7b5d-6e11-8000-000000000001");
  auto up = wire::buildRelayPacket(FlowOf(m), "udp", m.Destination, std::vector<Socksaddr>{Addr("192.0.2.1:1")}, packet,
                                   Bytes("x"))
                .Value();
  auto block = wire::relayTCPAuth({}, FlowOf(m), 2).Value();
  (void)block->WriteByte(1);
  (void)block->WriteByte(1);
  std::vector<uint8_t> stream(block->Bytes().begin(), block->Bytes().end());
  std::vector<std::vector<uint8_t>> seeds = {
      {}, Bytes("VRN"), Bytes("EDG"), up, stream, Cat({Bytes("EDG"), {0x03, 250}}),
      Cat({Bytes("EDG"), {0x01, 1, 2, 3, 4, 0, 1}, Bytes("VR")}), std::vector<uint8_t>(600, 'E'),
  };
  // Each seed goes to all six entries, also to those for another format, since an entry has to
  // cope with any bytes.
  for (const auto& s : seeds) {
    fuzz::fuzz_relay_packet(s.data(), s.size());
    fuzz::fuzz_stream_intake(s.data(), s.size());
    fuzz::fuzz_edge_prefixes(s.data(), s.size());
    fuzz::fuzz_relay_prefix(s.data(), s.size());
    fuzz::fuzz_edge_tcp_user(s.data(), s.size());
    fuzz::fuzz_edge_udp_user(s.data(), s.size());
  }
}

}  // namespace
}  // namespace velkor::protocol::vrn::server
