/*
 * Converts between TCP wire bytes and Segment values, and computes the checksum. ParseSegment
 * checks the length and data offset before it reads options, and its payload is a view, so the
 * input must outlive the segment. It does not verify the checksum; ChecksumValid does that
 * separately. On the way out EncodeSegment leaves the checksum field zero, and SetChecksum then
 * fills it from the bytes and a PseudoSum.
 */
#include "tun/stack/tcp/segment.h"

#include <cstring>

#include "common/exceptions/exceptions.h"
#include "tun/internal/tschecksum/checksum.h"

namespace velkor::tun::stack::tcp {

namespace exceptions = common::exceptions;

// Each error is built once, on first use, and returned by reference, so a caller can compare a
// parse result with it.
const Error& ErrSegmentTooShort() {
  static const Error e = exceptions::New("tcp: segment too short");
  return e;
}
const Error& ErrBadDataOffset() {
  static const Error e = exceptions::New("tcp: bad data offset");
  return e;
}
const Error& ErrBadOption() {
  static const Error e = exceptions::New("tcp: malformed option");
  return e;
}
const Error& ErrBadChecksum() {
  static const Error e = exceptions::New("tcp: bad checksum");
  return e;
}

namespace {

enum Option : uint8_t {
  kOptEnd = 0,
  kOptNop = 1,
  kOptMss = 2,
  kOptWscale = 3,
  kOptSackPermitted = 4,
  kOptSack = 5,
  kOptTimestamps = 8,
};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Walks kind, length, value entries and fills seg as it goes, so seg may be partly filled when an
// error is returned. A repeated option overwrites the earlier one.
Error ParseOptions(const uint8_t* p, size_t n, Segment& seg) {
  size_t i = 0;
  while (i < n) {
    uint8_t kind = p[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= n) return ErrBadOption();
    uint8_t len = p[i + 1];
    // The length counts the kind and length bytes, so 2 is the least valid value; a length of 0
    // would keep the loop in place. The second test keeps the reads of the value below inside the
    // header.
    if (len < 2 || i + len > n) return ErrBadOption();
    const uint8_t* v = p + i + 2;
    switch (kind) {
      case kOptMss:
        if (len != 4) return ErrBadOption();
        seg.mss = Get16(v);
        break;
      case kOptWscale:
        if (len != 3) return ErrBadOption();
        // Shifts above 14 are read as 14 (RFC 7323).
        seg.wscale = v[0] > 14 ? uint8_t{14} : v[0];
        break;
      case kOptSackPermitted:
        if (len != 2) return ErrBadOption();
        seg.sack_permitted = true;
        break;
      case kOptSack: {
        if ((len - 2) % 8 != 0) return ErrBadOption();
        size_t blocks = (len - 2) / 8;
        seg.sack_count = 0;
        for (size_t b = 0; b < blocks && b < kMaxSackBlocks; ++b) {
          seg.sack[b] = SackBlock{Get32(v + 8 * b), Get32(v + 8 * b + 4)};
          seg.sack_count = static_cast<uint8_t>(b + 1);
        }
        break;
      }
      case kOptTimestamps:
        if (len != 10) return ErrBadOption();
        seg.ts = Timestamps{Get32(v), Get32(v + 4)};
        break;
      default:
        break;  // unknown options are skipped
    }
    i += len;
  }
  return {};
}

}  // namespace

// Must agree byte for byte with what EncodeSegment writes, since that function sizes its header
// and places the payload by this result.
size_t Segment::OptionsLen() const {
  size_t n = 0;
  if (mss) n += 4;
  if (wscale) n += 4;  // NOP + 3
  if (sack_permitted && !ts) n += 4;  // NOP NOP + 2, or folded into timestamps
  if (ts) n += 12;                    // NOP NOP + 10, or SACK-permitted + 10
  if (sack_count > 0) n += 4 + 8 * static_cast<size_t>(sack_count);  // NOP NOP + 2 + blocks
  return n;
}

Result<Segment> ParseSegment(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return ErrSegmentTooShort();
  const uint8_t* p = bytes.data();
  Segment seg;
  seg.src_port = Get16(p);
  seg.dst_port = Get16(p + 2);
  seg.seq = Get32(p + 4);
  seg.ack = Get32(p + 8);
  // The high four bits count 32-bit words: 5 means 20 bytes and 15 means 60, so the options are at
  // most 40 bytes.
  size_t offset = static_cast<size_t>(p[12] >> 4) * 4;
  if (offset < kHeaderLen || offset > bytes.size()) return ErrBadDataOffset();
  seg.flags = p[13];
  seg.window = Get16(p + 14);
  seg.urgent = Get16(p + 18);
  if (Error err = ParseOptions(p + kHeaderLen, offset - kHeaderLen, seg)) return err;
  seg.payload = bytes.subspan(offset);
  return seg;
}

size_t EncodeSegment(const Segment& seg, std::span<uint8_t> out) {
  size_t opt_len = seg.OptionsLen();
  size_t hdr = kHeaderLen + opt_len;
  // The options limit also keeps the header within the 60 bytes that the offset field can express.
  // Timestamps with three SACK blocks take 12 + 28 = 40 and fit; a fourth block makes 48 and is
  // refused.
  if (opt_len > kMaxOptionsLen || out.size() < hdr + seg.payload.size()) return 0;
  uint8_t* p = out.data();
  Put16(p, seg.src_port);
  Put16(p + 2, seg.dst_port);
  Put32(p + 4, seg.seq);
  Put32(p + 8, seg.ack);
  // A header of 32 bytes is 8 words, stored as 0x80. The padding in OptionsLen makes the division
  // exact.
  p[12] = static_cast<uint8_t>((hdr / 4) << 4);
  p[13] = seg.flags;
  Put16(p + 14, seg.window);
  Put16(p + 16, 0);
  Put16(p + 18, seg.urgent);
  uint8_t* o = p + kHeaderLen;
  if (seg.mss) {
    o[0] = kOptMss;
    o[1] = 4;
    Put16(o + 2, *seg.mss);
    o += 4;
  }
  if (seg.wscale) {
    o[0] = kOptNop;
    o[1] = kOptWscale;
    o[2] = 3;
    o[3] = *seg.wscale;
    o += 4;
  }
  if (seg.ts) {
    // SACK-permitted takes the place of the two NOPs, so both options together still use 12 bytes.
    if (seg.sack_permitted) {
      o[0] = kOptSackPermitted;
      o[1] = 2;
    } else {
      o[0] = kOptNop;
      o[1] = kOptNop;
    }
    o[2] = kOptTimestamps;
    o[3] = 10;
    Put32(o + 4, seg.ts->val);
    Put32(o + 8, seg.ts->ecr);
    o += 12;
  } else if (seg.sack_permitted) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSackPermitted;
    o[3] = 2;
    o += 4;
  }
  if (seg.sack_count > 0) {
    o[0] = kOptNop;
    o[1] = kOptNop;
    o[2] = kOptSack;
    o[3] = static_cast<uint8_t>(2 + 8 * seg.sack_count);
    o += 4;
    for (size_t b = 0; b < seg.sack_count; ++b) {
      Put32(o, seg.sack[b].start);
      Put32(o + 4, seg.sack[b].end);
      o += 8;
    }
  }
  if (!seg.payload.empty()) std::memcpy(p + hdr, seg.payload.data(), seg.payload.size());
  return hdr + seg.payload.size();
}

uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t acc) {
  // The stack's one checksum routine (vectorised where the CPU allows).
  return internal::tschecksum::Checksum(bytes, FoldSum(acc));
}

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1ffff becomes 0x10000,
// then 1.
uint16_t FoldSum(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

uint32_t PseudoSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint32_t tcp_len) {
  uint32_t acc = SumBytes(src);
  acc = SumBytes(dst, acc);
  // 6 is TCP's protocol number. The length is added as two 16-bit halves, and the sum is kept in
  // 64 bits so that no carry is lost before folding.
  uint64_t total = uint64_t{acc} + 6 + (tcp_len >> 16) + (tcp_len & 0xffff);
  while (total >> 32) total = (total & 0xffffffff) + (total >> 32);
  return static_cast<uint32_t>(total);
}

void SetChecksum(std::span<uint8_t> wire, uint32_t pseudo_sum) {
  // The field must be zero while the bytes are summed, or its old value would count. wire must
  // reach at least past this field.
  wire[16] = 0;
  wire[17] = 0;
  uint16_t c = static_cast<uint16_t>(~FoldSum(FoldSum(SumBytes(wire)) + FoldSum(pseudo_sum)));
  Put16(wire.data() + 16, c);
}

void SetChecksum(std::span<uint8_t> wire, std::span<const std::span<const uint8_t>> pieces, uint32_t pseudo_sum) {
  wire[16] = 0;
  wire[17] = 0;
  uint32_t acc = FoldSum(pseudo_sum);
  acc += FoldSum(SumBytes(wire));
  // A piece that starts at an odd offset sums its bytes in the other lanes.
  bool odd = wire.size() % 2 != 0;
  for (auto p : pieces) {
    uint16_t s = FoldSum(SumBytes(p));
    // At an odd offset a piece's first byte is the low half of a 16-bit word, though SumBytes took
    // it as the high half. Swapping the folded sum corrects this: 0x1234 counts as 0x3412.
    acc += odd ? static_cast<uint16_t>(s << 8 | s >> 8) : s;
    // An odd-length piece changes the parity for the next one: after an even header, pieces of 3,
    // 3 and 4994 bytes are summed plain, swapped, plain.
    if (p.size() % 2 != 0) odd = !odd;
  }
  Put16(wire.data() + 16, static_cast<uint16_t>(~FoldSum(acc)));
}

bool ChecksumValid(std::span<const uint8_t> wire, uint32_t pseudo_sum) {
  if (wire.size() < kHeaderLen) return false;
  uint32_t s = FoldSum(SumBytes(wire)) + FoldSum(pseudo_sum);
  // The stored checksum is the complement of the rest, so summing with the field in place gives
  // all ones.
  return FoldSum(s) == 0xffff;
}

}  // namespace velkor::tun::stack::tcp
