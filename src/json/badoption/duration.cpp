// The time-span text. Overflow is checked against 2^63 on the unsigned
// total so that -2^63 ns stays reachable.
#include "json/badoption/duration.h"

#include <array>

#include "common/exceptions/exceptions.h"
#include "json/json.h"

namespace velkor::json::badoption {

namespace {

using common::exceptions::New;

// The magnitude of INT64_MIN, one more than INT64_MAX.
constexpr uint64_t kLimit = uint64_t(1) << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Names are compared whole, so "m" cannot match "ms" and the order of the table does not matter.
constexpr std::array<Unit, 9> kUnits = {{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000ull},
    {"m", 60 * 1000000000ull},
    {"h", 3600 * 1000000000ull},
    {"d", 86400 * 1000000000ull},
}};

// Byte length of the valid UTF-8 character at i, or 1 for a byte that starts none, so Quote moves
// forward in either case. i must be inside s.
size_t Utf8Width(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return 2;
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t r = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0 and ED A0 80 to 0xD800, so both
    // count as single bytes.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return 4;
  }
  return 1;
}

// Printable ASCII as is (with \" and \\), everything else as \x bytes.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    if (c >= 0x20 && c < 0x80) {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
      i++;
      continue;
    }
    size_t w = Utf8Width(s, i);
    for (size_t k = 0; k < w; k++) {
      out += "\\x";
      // The cast to unsigned matters: a negative char shifted right would give a negative index.
      out += kHex[uint8_t(s[i + k]) >> 4];
      out += kHex[uint8_t(s[i + k]) & 15];
    }
    i += w;
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each round takes a whole part v, a fraction f / scale and a unit, and adds the nanoseconds to
// total. Units may come in any order and may repeat: "1h30m" adds 3600 s and 1800 s.
Result<int64_t> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return New("time: invalid duration ", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero goes without a unit; "00" fails further down for the missing one.
  if (s == "0") return int64_t(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap in 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && IsDigit(s[k]); k++) {
        // Digits too many for f are still consumed but ignored: a long fraction loses precision
        // and is no error.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A digit is needed on one side of the point: ".5s" and "5.s" pass.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    // Also reached when a second point follows the number, as in "1.2.3s".
    if (u == 0) return New("time: missing unit in duration ", Quote(orig));
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == name) unit = &cand;
    }
    if (!unit) return New("time: unknown unit ", Quote(name), " in duration ", Quote(orig));
    // Dividing avoids a wrapping product. For days the quotient is 106751, so 106752d is refused.
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 1800 s. The cast drops parts of a
      // nanosecond, so "0.5ns" gives 0.
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return int64_t(0 - total);  // two's complement reaches -2^63
  // 2^63 itself is valid only with a minus sign.
  if (total > kLimit - 1) return invalid();
  return int64_t(total);
}

namespace {

// Writes v's last `prec` digits as a fraction (no trailing zeros) in front
// of buf[w]; returns the new w and v without those digits.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    // Digits come from the right, and printing starts at the first nonzero one. With prec 9,
    // 2500000000 writes ".5" and leaves 2; an all-zero fraction writes no point.
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = char('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string DurationString(int64_t d) {
  // Filled from the end towards the front. The longest text, that of INT64_MIN, takes 25 bytes.
  char buf[40];
  size_t w = sizeof(buf);
  uint64_t u = uint64_t(d);
  bool neg = d < 0;
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit in int64_t.
  if (neg) u = 0 - u;
  // Below one second a single unit is used, and prec is the number of digits that fall after the
  // point: 1500 ns with prec 3 gives 1.5µs.
  if (u < 1000000000ull) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // µ is two bytes.
      w--;
      buf[w] = char(0xC2);
      buf[w + 1] = char(0xB5);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // u now holds whole seconds: 90 writes 30 here and leaves 1 for the minutes. Hours are not
    // split further, hence 36h0m0s.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Error Duration::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, &text)) return err;
  auto got = ParseDuration(text);
  if (!got.Ok()) return got.Err();
  // Assigned only after a successful parse, so an error keeps the earlier span.
  ns = *got;
  return {};
}

Result<std::string> Duration::MarshalJSON() const { return json::Marshal(DurationString(ns)); }

}  // namespace velkor::json::badoption
