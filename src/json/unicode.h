// UTF-8 and the two Unicode properties the codec needs: simple case-folding
// orbits (for matching keys) and letters/digits (for tag names).
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>

namespace velkor::json {

inline constexpr char32_t kRuneError = 0xFFFD;

struct FoldPair {
  char32_t from, to;
};
struct CodeRange {
  char32_t lo, hi;
};

// Decodes one character at s[0..]; an invalid sequence gives kRuneError and size 1.
char32_t DecodeRune(std::string_view s, size_t* size);
void AppendRune(std::string& dst, char32_t r);
// The smallest code point of r's simple case-folding orbit.
char32_t FoldRune(char32_t r);
bool IsLetterOrDigit(char32_t r);

// The committed tables, for the test that checks them against their source.
std::span<const FoldPair> FoldTable();
std::span<const CodeRange> LetterDigitTable();

}  // namespace velkor::json
