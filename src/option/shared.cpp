/*
 * Converts the shared option values between JSON text and their in-memory form. Each UnmarshalJSON
 * tries the short spelling first (a mark as text, a time-out as bare seconds, a resolver as a
 * string) and falls back to the general decoder, while the matching MarshalJSON writes one
 * canonical spelling. Range checks run before the result is stored, so a refused time-out leaves
 * the earlier value in place. The host-name test and the excerpt helper stand apart and keep no
 * state.
 */
#include "option/shared.h"

#include <cctype>
#include <limits>

#include "common/exceptions/exceptions.h"
#include "option/excerpt.h"

namespace velkor::option {

using common::exceptions::Cause;
using common::exceptions::New;

namespace {

bool IsStringLiteral(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  return !raw.empty() && raw.front() == '"';
}

// "{}" with any white space (the text is known to be valid JSON).
bool IsEmptyObject(std::string_view raw) {
  std::string compact;
  for (char c : raw) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  }
  return compact == "{}";
}

// An unsigned 32-bit number with the base taken from its prefix.
Result<uint32_t> ParseMark(const std::string& text) {
  // The message quotes the text as it was given, with its prefix, because only the view s is
  // shortened below.
  auto fail = [&](std::string_view why) {
    return New("strconv.ParseUint: parsing ", json::QuoteText(text), ": ", why);
  };
  std::string_view s = text;
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal, giving zero. "010" drops its leading
  // zero and reads in base 8 as 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached with nothing left for an empty text or a bare prefix such as "0x".
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return fail("invalid syntax");
    }
    // Letters map to 10 to 35 whatever the base, so this one test refuses "8" in octal and "g"
    // (16) in hexadecimal.
    if (d >= base) return fail("invalid syntax");
    v = v * base + d;
    // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
    // cannot wrap in 64 bits.
    if (v > UINT32_MAX) return fail("value out of range");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Text goes through ParseMark and its errors are final; only a value that is not a string is
// retried as a plain number. If both fail, the error from the string attempt is the cause
// reported.
Error FwMark::UnmarshalJSON(std::string_view raw) {
  std::string text;
  Error as_string = json::Unmarshal(raw, &text);
  if (!as_string) {
    auto v = ParseMark(text);
    if (!v.Ok()) return v.Err();
    value = *v;
    return {};
  }
  if (Error as_number = json::Unmarshal(raw, &value)) return Cause(as_string, "invalid number or string mark");
  return {};
}

Result<std::string> FwMark::MarshalJSON() const {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "\"0x%x\"", value);
  return std::string(buf);
}

Error UDPTimeoutCompat::UnmarshalJSON(std::string_view raw) {
  // A negative timeout would end every flow at once.
  auto negative = [] { return New("udp_timeout must not be negative"); };
  // A string skips the seconds attempt. A value that does not decode as an integer falls through
  // to the Duration decoder, which then supplies the error.
  if (!IsStringLiteral(raw)) {
    int64_t seconds = 0;
    if (!json::Unmarshal(raw, &seconds)) {
      if (seconds < 0) return negative();
      // Dividing the limit avoids overflowing the product: up to 9223372036 seconds fit in 64-bit
      // nanoseconds.
      if (seconds > std::numeric_limits<int64_t>::max() / 1000000000) return New("udp_timeout is too large");
      ns = seconds * 1000000000;
      return {};
    }
  }
  Duration d;
  if (Error err = json::Unmarshal(raw, &d)) return err;
  if (d.ns < 0) return negative();
  ns = d.ns;
  return {};
}

Error HandshakeTimeout::UnmarshalJSON(std::string_view raw) {
  Duration d;
  if (Error err = json::Unmarshal(raw, &d)) return err;
  // Zero is refused here because in memory it stands for the default; the upper bound below is
  // inclusive, so exactly ten minutes passes.
  if (d.ns <= 0) return New("handshake_timeout must be above zero (leave it out for the default, 5s)");
  if (d.ns > kMaxHandshakeTimeoutNs) {
    return New("handshake_timeout must be at most ", json::badoption::DurationString(kMaxHandshakeTimeoutNs));
  }
  ns = d.ns;
  return {};
}

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back over UTF-8 continuation bytes so that no character is split. With a limit of 2,
  // "aé" (3 bytes) is cut to "a" and gives "a... (3 bytes)". The suffix comes on top of the limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

Result<std::string> UDPTimeoutCompat::MarshalJSON() const { return json::Marshal(Duration{ns}); }

bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  size_t n = s.size();
  // 254 characters are allowed only when the last one is the root dot.
  if (n == 0 || n > 254 || (n == 254 && s[n - 1] != '.')) return false;
  bool non_numeric = false;
  // Starting as if after a dot makes a leading dot or hyphen fail by the same tests as one inside
  // the name.
  char last = '.';
  size_t label = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      label++;
    } else if (c >= '0' && c <= '9') {
      label++;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      label++;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The final label has no dot after it to trigger the length check, so it is checked here.
  if (last == '-' || label > 63) return false;
  return non_numeric;
}

Error DomainResolveOptions::UnmarshalJSON(std::string_view raw) {
  if (IsStringLiteral(raw)) {
    *this = DomainResolveOptions();
    return json::Unmarshal(raw, &Server);
  }
  // Decoding through the base type uses its field description; passing this type would lead back
  // into this method.
  if (Error err = json::Unmarshal(raw, static_cast<DomainResolveFields*>(this))) return err;
  if (!Server.empty()) return {};
  // The empty object is what a resolver without a server is written as, so
  // it reads back; any other object needs its server.
  if (IsEmptyObject(raw)) return {};
  return New("empty domain_resolver.server");
}

Result<std::string> DomainResolveOptions::MarshalJSON() const {
  if (Server.empty()) return std::string("{}");
  // Compares against a record holding nothing but the server: if equal, the bare string loses
  // nothing, otherwise the whole object is written.
  DomainResolveFields only_server;
  only_server.Server = Server;
  if (static_cast<const DomainResolveFields&>(*this) == only_server) return json::Marshal(Server);
  return json::Marshal(static_cast<const DomainResolveFields&>(*this));
}

}  // namespace velkor::option
