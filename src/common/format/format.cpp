/*
 * Renders elapsed seconds and escapes single ASCII bytes for text that callers assemble.
 */
#include "common/format/format.h"

namespace velkor::common::format {

std::string Seconds(double seconds) {
  // Works in whole hundredths, so the cast drops the rest: 2.999 becomes 299, printed as 2, 9 and
  // 9.
  auto v = static_cast<int64_t>(seconds * 100);
  return ToString(v / 100, ".", (v % 100) / 10, v % 10);
}

void AppendAsciiEscaped(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        // High nibble, then low: 0x7f gives \x7f, always two digits.
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace velkor::common::format
