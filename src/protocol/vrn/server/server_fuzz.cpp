#include "protocol/vrn/server/server_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/buf/buffer.h"
#include "protocol/vrn/server/checks.h"

namespace velkor::protocol::vrn::server::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A table that knows the user id at the place a packet of the input would
// name it, so the code checks run too; made afresh for every input.
struct Fixture {
  usageMeter meter;
  userTable users{meter};
  Fixture(const uint8_t* data, size_t size, size_t at) {
    if (size < at + 16) return;
    UUID u;
    std::memcpy(u.bytes.data(), data + at, 16);
    users.CreateUser({u, u, 1});
  }
};

size_t userOffset(const uint8_t* data, size_t size) { return size > 0 ? data[0] % 128 : 0; }

// The input in memory of exactly its size, so ASan sees any read past it.
std::vector<uint8_t> exact(const uint8_t* data, size_t size) { return {data, data + size}; }

}  // namespace

int fuzz_relay_packet(const uint8_t* data, size_t size) {
  Fixture f(data, size, userOffset(data, size));
  auto in = exact(data, size);
  auto got = checkRelayPacket(in, f.users);
  if (got.verdict == relayVerdict::kOk) {
    check(got.packet.packet.Version() == 6);
    check(got.packet.payload.data() >= in.data() && got.packet.payload.data() + got.packet.payload.size() <= in.data() + in.size());
  }
  return 0;
}

int fuzz_stream_intake(const uint8_t* data, size_t size) {
  auto in = exact(data, size);
  auto r = common::buf::As(in);
  auto magic = r->ReadBytes(3);
  if (!magic.Ok() || std::memcmp(magic->data(), "VRN", 3) != 0) return 0;
  auto auth = readStreamAuth(*r);
  if (!auth.Ok()) return 0;
  Fixture f(data, size, 3 + auth->destination_bytes.size());
  (void)verifyStreamAuth(*auth, f.users);
  auto mode = r->ReadByte();
  if (mode.Ok() && *mode == 1) {
    auto flag = r->ReadByte();
    auto net = carrierGameNetwork(auth->destination.Port, flag.Ok(), flag.Ok() ? *flag : 0);
    check(net == "udp" || net == "tcp");
  }
  return 0;
}

int fuzz_edge_prefixes(const uint8_t* data, size_t size) {
  auto in = exact(data, size);
  int off = skipEdgePrefixes(in);
  if (off >= 0) {
    check(static_cast<size_t>(off) + 3 <= size && std::memcmp(in.data() + off, "VRN", 3) == 0);
    check(couldBeRelayPrefix(in));
  }
  return 0;
}

int fuzz_relay_prefix(const uint8_t* data, size_t size) {
  auto in = exact(data, std::min<size_t>(size, 600));
  // Every beginning of a valid chain could still become one.
  if (skipEdgePrefixes(in) >= 0) {
    for (size_t k = 0; k <= in.size(); k++) check(couldBeRelayPrefix(std::span(in).first(k)));
  }
  (void)couldBeRelayPrefix(in);
  return 0;
}

int fuzz_edge_tcp_user(const uint8_t* data, size_t size) {
  Fixture f(data, size, userOffset(data, size));
  auto in = exact(data, std::min(size, kEdgeHeadLimit));
  auto got = edgeTCPUser(in, f.users);
  if (in.size() >= kEdgeHeadLimit) check(got.verdict != edgeVerdict::kUndecided);
  return 0;
}

int fuzz_edge_udp_user(const uint8_t* data, size_t size) {
  Fixture f(data, size, userOffset(data, size));
  auto in = exact(data, size);
  auto got = edgeUDPUser(in, f.users);
  check(got.verdict != edgeVerdict::kUndecided);
  return 0;
}

}  // namespace velkor::protocol::vrn::server::fuzz
