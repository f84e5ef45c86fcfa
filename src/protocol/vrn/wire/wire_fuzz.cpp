#include "protocol/vrn/wire/wire_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input in a buffer of exactly its size, so ASan sees any read past it.
common::buf::BufferPtr exact(const uint8_t* data, size_t size) {
  auto b = common::buf::NewSize(size);
  if (size > 0) (void)b->Write({data, size});
  return b;
}

class SpanReader final : public common::io::Reader {
 public:
  SpanReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  common::io::IoResult Read(common::io::Bytes dst) override {
    if (n_ == 0) return {0, common::exceptions::ErrEOF()};
    // Short reads, so frames arrive in pieces.
    size_t k = std::min({dst.size(), n_, size_t(7)});
    std::memcpy(dst.data(), p_, k);
    p_ += k;
    n_ -= k;
    return {k, Error()};
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace

int fuzz_downlink(const uint8_t* data, size_t size) {
  static auto dedup = newRelayPacketDedupCache();
  // The connection id is taken from the input where it would stand, so the
  // later checks are reached too; tags are checked with the zero key the
  // seeds are made with.
  UUID conn{};
  if (size >= 16) std::memcpy(conn.bytes.data(), data + size - 16, 16);
  for (int pass = 0; pass < 2; pass++) {
    auto b = exact(data, size);
    size_t len = b->Len();
    auto got = parseDownlinkRelayPacket(*b, *dedup, pass == 0 ? conn : UUID{}, UUID{});
    if (!got.Ok()) continue;
    check(got->packet_id.Version() == 6);
    check(got->payload.size() <= len);
    check(got->payload.data() + got->payload.size() == b->Bytes().data() + b->Len());
    auto again = exact(data, size);
    check(parseDownlinkRelayPacket(*again, *dedup, pass == 0 ? conn : UUID{}, UUID{}).Value().duplicate);
  }
  return 0;
}

int fuzz_edge_prefixes(const uint8_t* data, size_t size) {
  auto b = exact(data, size);
  Error err = stripRelayEdgePrefixes(*b);
  if (!err) {
    check(b->Len() >= 3 && std::memcmp(b->Bytes().data(), "VRN", 3) == 0);
  }
  return 0;
}

int fuzz_frame(const uint8_t* data, size_t size) {
  SpanReader r(data, size);
  // Bounded: every frame consumes at least 3 bytes.
  for (size_t i = 0; i <= size; i++) {
    auto body = readTCPRelayFrame(r);
    if (!body.Ok()) break;
    check((*body)->Len() >= 1 && (*body)->Len() <= kMaxFrameBody);
    auto frame = encodeTCPRelayFrame((*body)->Bytes());
    check(frame.Ok() && frame->size() == (*body)->Len() + 2);
  }
  return 0;
}

int fuzz_leg_list(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  auto got = decodeLegList(in);
  if (got) {
    check(got->entries.size() <= kLegListMaxEntries);
    check(encodeLegList(got->generation, got->carrying_leg, got->entries) == in);
  }
  auto ack = decodeLegListAck(in);
  if (ack) {
    auto back = encodeLegListAck(*ack);
    check(std::equal(back.begin(), back.end(), in.begin(), in.end()));
  }
  return 0;
}

}  // namespace velkor::protocol::vrn::wire::fuzz
