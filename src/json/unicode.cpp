/*
 * Converts between UTF-8 bytes and code points, and answers two questions about a code point: what
 * it folds to, and whether it is a letter or digit. Both lookups settle ASCII by comparison and
 * binary-search the included tables for the rest, so those tables must stay sorted. No state is
 * kept between calls.
 */
#include "json/unicode.h"

#include <algorithm>

namespace velkor::json {

namespace {
#include "json/unicode_tables.inc"
}  // namespace

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *size = 1;
  // Empty input also reports size 1, so a caller must check its bounds before advancing.
  if (n == 0) return kRuneError;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    if (c0 == 0xE0 && p[1] < 0xA0) return kRuneError;  // overlong
    if (c0 == 0xED && p[1] > 0x9F) return kRuneError;  // surrogate
    *size = 3;
    // E2 84 AA gives 0x2000 | 0x100 | 0x2A, which is U+212A.
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    // Below F0 90 the value would fit in three bytes; above F4 8F it would pass U+10FFFF.
    if (c0 == 0xF0 && p[1] < 0x90) return kRuneError;
    if (c0 == 0xF4 && p[1] > 0x8F) return kRuneError;
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return kRuneError;
}

void AppendRune(std::string& dst, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    dst += static_cast<char>(r);
  } else if (r < 0x800) {
    dst += static_cast<char>(0xC0 | (r >> 6));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    dst += static_cast<char>(0xE0 | (r >> 12));
    dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    dst += static_cast<char>(0xF0 | (r >> 18));
    dst += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const FoldPair* end = kFoldPairs + std::size(kFoldPairs);
  const FoldPair* it =
      std::lower_bound(kFoldPairs, end, r, [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  const CodeRange* end = kLetterDigitRanges + std::size(kLetterDigitRanges);
  // This finds the first range starting past r, so the one before it is the only candidate. If
  // there is none before it, r precedes the whole table.
  const CodeRange* it = std::upper_bound(kLetterDigitRanges, end, r,
                                         [](char32_t v, const CodeRange& c) { return v < c.lo; });
  if (it == kLetterDigitRanges) return false;
  --it;
  return r <= it->hi;
}

std::span<const FoldPair> FoldTable() { return {kFoldPairs, std::size(kFoldPairs)}; }
std::span<const CodeRange> LetterDigitTable() {
  return {kLetterDigitRanges, std::size(kLetterDigitRanges)};
}

}  // namespace velkor::json
