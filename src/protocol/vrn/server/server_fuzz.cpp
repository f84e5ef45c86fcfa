#include "protocol/vrn/server/server_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "protocol/vrn/server/checks.h"
#include "protocol/vrn/server/stream_intake.h"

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
    (void)users.CreateUser({u, u, 1});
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
  class Bytes final : public common::io::Reader {
   public:
    explicit Bytes(std::vector<uint8_t> b) : b_(std::move(b)) {}
    common::io::IoResult Read(common::io::Bytes p) override {
      if (pos_ == b_.size()) return {0, common::exceptions::ErrEOF()};
      size_t n = std::min({p.size(), b_.size() - pos_, size_t(13)});
      std::memcpy(p.data(), b_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }

   private:
    std::vector<uint8_t> b_;
    size_t pos_ = 0;
  };
  // The user id stands after "VRN" and the destination; guess it at 10.
  Fixture f(data, size, 10);
  auto got = readStreamIntake(std::make_shared<Bytes>(exact(data, size)), f.users, nullptr);
  if (got.kind == streamKind::kCarrier) check(got.game_network == "udp" || got.game_network == "tcp");
  if (got.kind == streamKind::kInvalid) check(static_cast<bool>(got.err));
  if (got.reader) {
    uint8_t buf[256];
    for (int i = 0; i < 4096; i++) {
      if (got.reader->Read(buf).err) break;
    }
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
