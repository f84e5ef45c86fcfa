// TCP segment value and its wire form. ParseSegment checks the header and
// options against the byte span and keeps the payload as a view into it;
// EncodeSegment writes header, options and payload into a caller buffer.
// Checksums cover the pseudo-header, so they take a precomputed pseudo sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/exceptions/error.h"
#include "tun/stack/tcp/seq.h"

namespace velkor::tun::stack::tcp {

enum Flag : uint8_t {
  kFin = 0x01,
  kSyn = 0x02,
  kRst = 0x04,
  kPsh = 0x08,
  kAck = 0x10,
  kUrg = 0x20,
  kEce = 0x40,
  kCwr = 0x80,
};

struct SackBlock {
  Seq start = 0;
  Seq end = 0;
  bool operator==(const SackBlock&) const = default;
};

struct Timestamps {
  uint32_t val = 0;
  uint32_t ecr = 0;
  bool operator==(const Timestamps&) const = default;
};

inline constexpr size_t kHeaderLen = 20;
inline constexpr size_t kMaxOptionsLen = 40;
inline constexpr size_t kMaxSackBlocks = 4;

// Who owns a received segment's bytes: a receive queue may keep them in
// place (retain, later release; cost is the memory kept) instead of
// copying. Plain function pointers keep Segment trivially copyable.
struct PayloadHold {
  void* ctx = nullptr;
  void (*retain)(void*) = nullptr;
  void (*release)(void*) = nullptr;
  size_t cost = 0;
};

struct Segment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  Seq seq = 0;
  Seq ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, not scaled
  uint16_t urgent = 0;

  // Options.
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  std::optional<Timestamps> ts;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  uint8_t sack_count = 0;

  std::span<const uint8_t> payload;
  // Set by a caller whose payload may be kept without a copy (null: copied).
  const PayloadHold* hold = nullptr;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies: data plus SYN and FIN.
  uint32_t SeqLen() const {
    return static_cast<uint32_t>(payload.size()) + (Has(kSyn) ? 1 : 0) + (Has(kFin) ? 1 : 0);
  }
  size_t OptionsLen() const;  // padded to a multiple of four
  size_t HeaderLen() const { return kHeaderLen + OptionsLen(); }
  size_t WireLen() const { return HeaderLen() + payload.size(); }
};

// Errors for malformed input; the caller counts and drops.
const Error& ErrSegmentTooShort();
const Error& ErrBadDataOffset();
const Error& ErrBadOption();
const Error& ErrBadChecksum();

// Parses bytes as one TCP segment. The payload span points into bytes.
Result<Segment> ParseSegment(std::span<const uint8_t> bytes);

// Writes the segment into out (at least WireLen() bytes) with a zero checksum
// field; returns the length written, or 0 when out is too small.
size_t EncodeSegment(const Segment& seg, std::span<uint8_t> out);

// One's-complement sum helpers (RFC 1071) over the stack's shared checksum
// routine; accumulators are 32-bit partial sums.
uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t acc = 0);
uint16_t FoldSum(uint32_t acc);
// Pseudo-header sums for IPv4 (4-byte addresses) and IPv6 (16-byte addresses).
uint32_t PseudoSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint32_t tcp_len);

// Fills the checksum field of an encoded segment.
void SetChecksum(std::span<uint8_t> wire, uint32_t pseudo_sum);
// The same for a segment whose payload is in pieces after the encoded
// header (wire holds the header, or the header and the first bytes).
void SetChecksum(std::span<uint8_t> wire, std::span<const std::span<const uint8_t>> pieces, uint32_t pseudo_sum);
// Whether an encoded segment's checksum is right.
bool ChecksumValid(std::span<const uint8_t> wire, uint32_t pseudo_sum);

}  // namespace velkor::tun::stack::tcp
