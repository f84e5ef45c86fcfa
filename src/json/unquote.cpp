// String literals: quoting for messages, unquoting of the input's strings,
// and the number grammar.
#include "json/decode.h"

#include <string>

#include "json/scanner.h"
#include "json/unicode.h"

namespace velkor::json {

namespace {

int GetU4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    char c = s[k];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + v;
  }
  return r;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t n;
      char32_t r = DecodeRune(s.substr(i), &n);
      // Size 1 marks a bad byte, written as hex, so FF becomes \xff. A real U+FFFD takes three
      // bytes and is copied as it stands.
      if (r == kRuneError && n == 1) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    i++;
    if (c == '"') {
      out += "\\\"";
    } else {
      AppendAsciiEscaped(out, c);
    }
  }
  out += '"';
  return out;
}

// On success *out points into item or into scratch, so the one it views must stay alive and
// unchanged. On failure *out is not set, and scratch may hold a partial result.
bool Unquote(std::string_view item, std::string& scratch, std::string_view* out) {
  if (item.size() < 2 || item.front() != '"' || item.back() != '"') return false;
  std::string_view s = item.substr(1, item.size() - 2);
  size_t r = 0;
  // Looks for the first byte that needs decoding or replacing; a string without one is returned as
  // a view, with no copy.
  while (r < s.size()) {
    unsigned char c = s[r];
    if (c == '\\' || c == '"' || c < ' ') break;
    if (c < 0x80) {
      r++;
      continue;
    }
    size_t n;
    char32_t rr = DecodeRune(s.substr(r), &n);
    if (rr == kRuneError && n == 1) break;
    r += n;
  }
  if (r == s.size()) {
    *out = s;
    return true;
  }
  scratch.assign(s.data(), r);
  while (r < s.size()) {
    unsigned char c = s[r];
    if (c == '\\') {
      r++;
      if (r >= s.size()) return false;
      switch (s[r]) {
        case '"': case '\\': case '/': case '\'':
          scratch += s[r];
          r++;
          break;
        case 'b': scratch += '\b'; r++; break;
        case 'f': scratch += '\f'; r++; break;
        case 'n': scratch += '\n'; r++; break;
        case 'r': scratch += '\r'; r++; break;
        case 't': scratch += '\t'; r++; break;
        case 'u': {
          // Steps back to the backslash, where GetU4 expects to start.
          r--;
          int rr = GetU4(s, r);
          if (rr < 0) return false;
          r += 6;
          if (rr >= 0xD800 && rr < 0xE000) {
            int rr1 = GetU4(s, r);
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A surrogate
            // without its partner becomes U+FFFD and uses up only its own six characters, so
            // whatever follows is decoded by itself.
            if (rr < 0xDC00 && rr1 >= 0xDC00 && rr1 < 0xE000) {
              r += 6;
              AppendRune(scratch, 0x10000 + ((char32_t(rr) - 0xD800) << 10) + (char32_t(rr1) - 0xDC00));
              break;
            }
            rr = kRuneError;
          }
          AppendRune(scratch, static_cast<char32_t>(rr));
          break;
        }
        default:
          return false;
      }
    } else if (c == '"' || c < ' ') {
      return false;
    } else if (c < 0x80) {
      scratch += static_cast<char>(c);
      r++;
    } else {
      size_t n;
      // An invalid byte advances r by one and is stored as U+FFFD.
      char32_t rr = DecodeRune(s.substr(r), &n);
      r += n;
      AppendRune(scratch, rr);
    }
  }
  *out = scratch;
  return true;
}

bool UnquoteBytes(std::string_view item, std::string* out) {
  std::string scratch;
  std::string_view v;
  if (!Unquote(item, scratch, &v)) return false;
  // Equal pointers mean the text was built in scratch and can be moved; otherwise v views item and
  // is copied.
  if (v.data() == scratch.data()) {
    *out = std::move(scratch);
  } else {
    out->assign(v);
  }
  return true;
}

bool IsValidNumber(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[i] == '-') {
    i++;
    if (i == s.size()) return false;
  }
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  // A leading zero stands alone: for 01 the scan stops at the 1 and the final length check fails.
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (digit(i)) i++;
  } else {
    return false;
  }
  // A dot with no digit after it is not consumed, so "1." also fails the final check.
  if (i + 1 < s.size() + 1 && i < s.size() && s[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) return false;
    while (digit(i)) i++;
  }
  return i == s.size();
}

}  // namespace velkor::json
