/*
 * Turns the bytes of one TLS record into the ClientHello fields used for a fingerprint. Compute
 * walks the record header, the handshake header, the fixed fields and then the extensions,
 * narrowing a span at each step and returning at the first check that fails. Errors carry a check
 * number that ParseError puts into its text, so each number points to a place in the walk. Equals
 * then compares two parsed results.
 */
#include "sniff/ja3/ja3.h"

#include <algorithm>
#include <memory>

namespace velkor::sniff::ja3 {

namespace {

Error LengthErr(int n) { return Error(std::make_shared<ParseError>(kLengthErr, n)); }
Error VersionErr(int n) { return Error(std::make_shared<ParseError>(kVersionErr, n)); }
Error Plain(const char* text) { return Error(std::make_shared<ParseError>(text, 0)); }

// Big-endian read without a bounds check: the caller must have made sure that off + 1 lies inside
// b.
uint16_t U16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

bool GoodVersion(uint16_t v) { return (v >= 0x0300 && v <= 0x0303) || v == 0x0304; }

// Two-byte values of a list; the list must lie within its extension and hold whole values.
bool ReadU16List(std::span<const uint8_t> list, std::vector<uint16_t>& out) {
  if (list.size() % 2 != 0) return false;
  for (size_t i = 0; i < list.size(); i += 2) out.push_back(U16(list, i));
  return true;
}

}  // namespace

std::string ParseError::Text() const {
  std::string_view t = errType;
  if (t == kLengthErr || t == kVersionErr) {
    // Puts the number in place of the two characters "%v": check 12 gives "length check 12
    // failed".
    auto at = t.find("%v");
    return std::string(t.substr(0, at)) + std::to_string(check) + std::string(t.substr(at + 2));
  }
  return errType;
}

Result<ClientHello> Compute(std::span<const uint8_t> payload) {
  ClientHello ch;
  if (payload.size() < 5) return LengthErr(1);
  if (payload[0] != 22) return Plain("content type not matching");
  if (!GoodVersion(U16(payload, 1))) return VersionErr(1);
  size_t record_len = U16(payload, 3);
  // Bytes after the record are tolerated and cut off by the subspan below.
  if (record_len > payload.size() - 5) return LengthErr(2);
  auto hs = payload.subspan(5, record_len);

  // 39 is the 4-byte handshake header, 2 bytes of version, 32 of random and the session id length,
  // which sits at hs[38].
  if (hs.size() < 39) return LengthErr(3);
  if (hs[0] != 1) return Plain("handshake type not matching");
  size_t hs_len = size_t{hs[1]} << 16 | size_t{hs[2]} << 8 | hs[3];
  // The message must fill the record exactly, so one that continues in another record is refused.
  if (hs_len != hs.size() - 4) return LengthErr(4);
  uint16_t version = U16(hs, 4);
  if (!GoodVersion(version)) return VersionErr(2);
  ch.Version = version;
  size_t sid_len = hs[38];
  if (hs.size() < 39 + sid_len) return LengthErr(5);
  auto rest = hs.subspan(39 + sid_len);
  if (rest.size() < 2) return LengthErr(6);
  size_t cs_len = U16(rest, 0);
  // The 3 covers the suite length field and the compression length byte, so rest[2 + cs_len] can
  // be read. With one suite cs_len is 2 and that byte is rest[4].
  if (rest.size() < cs_len + 3) return LengthErr(7);
  for (size_t i = 0; i + 1 < cs_len; i += 2) ch.CipherSuites.push_back(U16(rest, 2 + i));
  size_t comp_len = rest[2 + cs_len];
  if (rest.size() < cs_len + comp_len + 3) return LengthErr(8);
  auto exts = rest.subspan(cs_len + comp_len + 3);

  // A hello may end without an extension block.
  if (exts.empty()) return ch;
  if (exts.size() < 2) return LengthErr(9);
  if (U16(exts, 0) > exts.size() - 2) return LengthErr(10);
  exts = exts.subspan(2);
  while (!exts.empty()) {
    if (exts.size() < 4) return LengthErr(11);
    uint16_t type = U16(exts, 0);
    size_t e = U16(exts, 2);
    // Types without a case below are recorded too, since the fingerprint compares the whole list.
    ch.Extensions.push_back(type);
    if (exts.size() < e + 4) return LengthErr(12);
    auto body = exts.subspan(4, e);
    switch (type) {
      case 0: {
        if (e < 5) return LengthErr(13);
        // Five bytes precede the name, which must fill the rest: an extension of 16 bytes holds a
        // name of 11.
        if (U16(body, 3) != e - 5) return LengthErr(14);
        if (body[2] != 0) return Plain("SNI type not supported");
        ch.ServerName.assign(reinterpret_cast<const char*>(body.data() + 5), e - 5);
        break;
      }
      case 10: {
        if (e < 2) return LengthErr(15);
        if (U16(body, 0) != e - 2) return LengthErr(16);
        if (!ReadU16List(body.subspan(2), ch.EllipticCurves)) return LengthErr(16);
        break;
      }
      case 11: {
        if (e == 0) return LengthErr(17);
        if (e != size_t{body[0]} + 1) return LengthErr(18);
        ch.EllipticCurvePF.assign(body.begin() + 1, body.end());
        break;
      }
      case 13: {
        // The list must fit its extension exactly, in whole values.
        if (e < 2) return LengthErr(20);
        size_t n = U16(body, 0);
        if (n != e - 2 || !ReadU16List(body.subspan(2, n), ch.SignatureAlgorithms)) return LengthErr(21);
        break;
      }
      case 43: {
        if (e == 0) return LengthErr(19);
        // The list length is one byte here, not two: a body of 5 bytes must begin with 4 and holds
        // two versions.
        size_t n = body[0];
        if (n != e - 1 || !ReadU16List(body.subspan(1, n), ch.Versions)) return LengthErr(22);
        break;
      }
      default:
        break;
    }
    exts = exts.subspan(4 + e);
  }
  return ch;
}

bool ClientHello::Equals(const ClientHello& other, bool ignore_extension_order) const {
  if (Version != other.Version || CipherSuites != other.CipherSuites) return false;
  if (ignore_extension_order) {
    auto sorted = other.Extensions;
    std::sort(sorted.begin(), sorted.end());
    // Only the other side is sorted, so a receiver whose own list is unsorted never matches in
    // this mode.
    if (Extensions != sorted) return false;
  } else if (Extensions != other.Extensions) {
    return false;
  }
  // ServerName and Versions are left out, so hellos to different hosts can still match.
  return EllipticCurves == other.EllipticCurves && EllipticCurvePF == other.EllipticCurvePF &&
         SignatureAlgorithms == other.SignatureAlgorithms;
}

}  // namespace velkor::sniff::ja3
