/*
 * Throws arbitrary bytes at the client's relay parsers and aborts when a result breaks its bound;
 * a parser's refusal is a normal outcome. No entry keeps state between calls, and a run that
 * finishes returns 0.
 */
#include "protocol/vrn/client/client_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/vrn/client/relay_check_parse.h"
#include "protocol/vrn/client/plain_downlink.h"

namespace velkor::protocol::vrn::client::fuzz {

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

int fuzz_plain_downlink(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  wire::UUID conn;
  if (size >= 16) std::memcpy(conn.bytes.data(), data + size - 16, 16);
  auto dedup = wire::newRelayPacketDedupCache();
  for (int round = 0; round < 2; round++) {
    // The dedup cache outlives both rounds; the buffer is made anew from the same input.
    auto b = common::buf::As(in);
    auto source = plainDownlink(*b, *dedup, conn, wire::UUID{});
    // Bytes may only come off the front: start plus what remains must still reach the input's end.
    check(b->Start() + b->Len() == in.size());
    // The same datagram twice is a duplicate the second time.
    if (round == 1 && source.Ok()) std::abort();
  }
  return 0;
}

int fuzz_relay_check_downlink(const uint8_t* data, size_t size) {
  if (size < 20) return 0;
  // Big-endian: bytes 1, 2, 3, 4 give 0x01020304.
  uint32_t id = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  wire::UUID conn;
  std::memcpy(conn.bytes.data(), data + 4, 16);
  std::span<const uint8_t> rest(data + 20, size - 20);
  if (auto seq = relayCheckDownlink(rest, id, conn, wire::UUID{})) check(*seq <= 2);
  if (auto seq = echoAnswer(rest, id)) check(*seq <= 2);
  return 0;
}

int fuzz_echo_frame(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  auto b = common::buf::As(in);
  size_t total = 0;
  // A frame accounts for at least two bytes, so size + 1 rounds are enough.
  for (size_t i = 0; i <= size; i++) {
    auto frame = readEchoFrame(*b);
    if (!frame.Ok()) break;
    total += 2 + frame->size();
    check(total <= size);
  }
  return 0;
}

}  // namespace velkor::protocol::vrn::client::fuzz
