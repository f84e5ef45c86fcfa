// Master-file text (RFC 1035 section 5, RFC 3597 generic data, RFC 9460
// service parameters). The reader sees only the text it was given: the
// directives that would open files are refused.
#include <algorithm>

#include "common/base64/base64.h"
#include "dns/message/text.h"
#include "dns/message/wire.h"

namespace velkor::dns::message {

using common::netip::Addr;
using internal::Fail;

namespace {

// One word of a logical line. Escapes stay in the text because the readers treat them differently:
// names go to the name parser with escapes intact, while TXT strings and service parameters are
// decoded by Unescape. Quoted and bare pieces that touch form one token, so key="a b" arrives as a
// single word.
struct Token {
  std::string text;  // quotes removed, escapes kept
  // Set when some part of the token was in quotes. It keeps a quoted word from being taken for a
  // directive, an owner name, a class, a TTL, a type or the \# marker.
  bool quoted = false;
};

}  // namespace

// Reader position and defaults carried from one Next call to the next.
struct ZoneParser::State {
  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view in;
  size_t pos = 0;
  // Physical line at pos, counted from 1. ReadLine copies it on entry, so a record spread over
  // several lines is mostly reported at the line where it began.
  int line = 1;
  // Kept absolute: the constructor passes it through Fqdn and $ORIGIN through ResolveName, so it
  // can be appended to a relative name directly.
  std::string origin;
  uint32_t default_ttl = 3600;
  // Owner of the last record handed out, empty until there is one. Lines that start with a blank
  // reuse it.
  std::string last_owner;
  // Once set it stays set, so that a caller can't resume in the middle of a broken text.
  bool failed = false;
};

namespace {

using State = ZoneParser::State;

template <class... Args>
Error LineError(int line, const Args&... args) {
  return Fail("line ", line, ": ", args...);
}

// One logical line (parentheses join physical lines). Sets `eof` when the
// text is used up.
Error ReadLine(State& s, std::vector<Token>& toks, bool& blank_owner, int& line, bool& eof) {
  toks.clear();
  line = s.line;
  // Must be read before the loop skips whitespace, since a leading blank is the only sign that the
  // owner was left out.
  blank_owner = s.pos < s.in.size() && (s.in[s.pos] == ' ' || s.in[s.pos] == '\t');
  int depth = 0;
  bool in_token = false;
  auto finish = [&] { in_token = false; };
  // Opens a token on the first character or quote that belongs to it. Because an opening quote
  // calls it too, "" gives an empty token instead of nothing.
  auto cur = [&]() -> Token& {
    if (!in_token) {
      toks.emplace_back();
      in_token = true;
    }
    return toks.back();
  };
  while (s.pos < s.in.size()) {
    char c = s.in[s.pos];
    switch (c) {
      case '\n':
        s.pos++;
        s.line++;
        finish();
        // Inside parentheses a line break only separates words; at depth 0 it ends the record.
        if (depth == 0) return {};
        break;
      case ' ':
      case '\t':
      case '\r':
        s.pos++;
        finish();
        break;
      // The newline is left in place, so the case above counts it and decides whether the record
      // ends. Without that, a comment inside parentheses would upset the line count.
      case ';':
        while (s.pos < s.in.size() && s.in[s.pos] != '\n') s.pos++;
        finish();
        break;
      case '(':
        s.pos++;
        finish();
        depth++;
        break;
      case ')':
        s.pos++;
        finish();
        if (depth == 0) return LineError(s.line, "unbalanced ')'");
        depth--;
        break;
      // Up to the closing quote, blanks, semicolons and parentheses are ordinary text.
      case '"': {
        Token& t = cur();
        t.quoted = true;
        s.pos++;
        for (;;) {
          if (s.pos >= s.in.size()) return LineError(line, "unterminated quoted string");
          char q = s.in[s.pos];
          if (q == '"') {
            s.pos++;
            break;
          }
          if (q == '\n') return LineError(s.line, "line break inside a quoted string");
          // Both characters are copied together, so an escaped quote does not end the string.
          if (q == '\\') {
            if (s.pos + 1 >= s.in.size()) return LineError(line, "unterminated quoted string");
            t.text += q;
            t.text += s.in[s.pos + 1];
            s.pos += 2;
            continue;
          }
          t.text += q;
          s.pos++;
        }
        break;
      }
      // Taking the pair as a unit lets a bare word hold an escaped blank, semicolon or
      // parenthesis. It also makes the generic data marker \# an ordinary token.
      case '\\':
        if (s.pos + 1 >= s.in.size()) return LineError(s.line, "backslash at the end of the text");
        cur().text += c;
        cur().text += s.in[s.pos + 1];
        s.pos += 2;
        break;
      default:
        cur().text += c;
        s.pos++;
    }
  }
  // Reported at the line where the record began, as the end of the text says nothing about which
  // parenthesis is open.
  if (depth != 0) return LineError(line, "unbalanced '('");
  // Tokens may have been collected as well, when the last line has no newline. The caller has to
  // use them before it acts on eof.
  eof = true;
  return {};
}

// \DDD and \X escapes of a character-string.
Error Unescape(std::string_view in, std::string& out, int line) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= in.size()) return LineError(line, "bad escape in \"", in, "\"");
    char d = in[i + 1];
    // A digit after the backslash commits to exactly three decimal digits: \065 gives 0*100 + 6*10
    // + 5 = 65, the letter A. Fewer digits, or a value above 255, is an error.
    if (d >= '0' && d <= '9') {
      if (i + 3 >= in.size()) return LineError(line, "bad escape in \"", in, "\"");
      if (!(in[i + 2] >= '0' && in[i + 2] <= '9' && in[i + 3] >= '0' && in[i + 3] <= '9')) {
        return LineError(line, "bad escape in \"", in, "\"");
      }
      int v = (d - '0') * 100 + (in[i + 2] - '0') * 10 + (in[i + 3] - '0');
      if (v > 255) return LineError(line, "bad escape in \"", in, "\"");
      out += char(v);
      // Skips the three digits; the backslash itself is covered by the loop's own step.
      i += 3;
    } else {
      out += d;
      i += 1;
    }
  }
  return {};
}

// Decimal digits only, with no sign or blanks. The limit is checked after each digit, so with the
// 16- and 32-bit limits used here the 64-bit sum can't wrap. max must fit in T, because the result
// is cast, and out is untouched on failure.
template <class T>
bool ParseUint(std::string_view s, T& out, uint64_t max) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return false;
  }
  out = T(v);
  return true;
}

// Seconds, or a count with s/m/h/d/w units ("1h30m").
bool ParseTTL(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  // A bare number is taken as seconds. Only text that fails here goes through the unit loop.
  if (ParseUint(s, out, 0xFFFFFFFFull)) return true;
  uint64_t total = 0, cur = 0;
  bool digits = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + uint64_t(c - '0');
      if (cur > 0xFFFFFFFFull) return false;
      digits = true;
      continue;
    }
    // Each unit needs a count before it, so "h" and "1hm" are refused.
    if (!digits) return false;
    uint64_t unit = 0;
    // Setting bit 0x20 folds ASCII capitals, so 1H equals 1h.
    switch (c | 0x20) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: return false;
    }
    // For "1h30m" this adds 1*3600 and then 30*60, giving 5400. cur is at most 32 bits wide, so
    // the product fits in 64 bits before the range check.
    total += cur * unit;
    if (total > 0xFFFFFFFFull) return false;
    cur = 0;
    digits = false;
  }
  // Digits left without a unit, as in "1h30", are ambiguous and refused.
  if (digits) return false;
  out = uint32_t(total);
  return true;
}

// Tries the known names first, then the numeric form, where TYPE999 gives 999. The TYPE prefix
// must be in capitals and at least one digit must follow.
std::optional<uint16_t> ParseType(std::string_view s) {
  if (auto t = TypeByName(s)) return t;
  uint16_t v = 0;
  if (s.size() > 4 && s.substr(0, 4) == "TYPE" && ParseUint(s.substr(4), v, 65535)) return v;
  return std::nullopt;
}

// Same scheme as ParseType: CLASS7 gives 7.
std::optional<uint16_t> ParseClass(std::string_view s) {
  if (auto c = ClassByName(s)) return c;
  uint16_t v = 0;
  if (s.size() > 5 && s.substr(0, 5) == "CLASS" && ParseUint(s.substr(5), v, 65535)) return v;
  return std::nullopt;
}

// A name of the text, made absolute and written back in our escapes.
Result<std::string> ResolveName(const State& s, std::string_view text, int line) {
  std::string name;
  if (text == "@") {
    name = s.origin;
  } else if (IsFqdn(text)) {
    name = std::string(text);
  } else {
    name = std::string(text) + (s.origin == "." ? "." : "." + s.origin);
  }
  // The round trip through the wire form checks the name and gives one spelling for equal escapes,
  // so a\065 and aA come out the same.
  internal::WireName wn;
  if (Error err = internal::ParseName(name, wn)) return LineError(line, "bad name \"", text, "\": ", err);
  return internal::NameText(wn);
}

// Cursor over the data tokens of one record. It holds references to the state and the token list,
// so it must not outlive either. Each reader method takes one token and names the field in its
// error.
class RdataParser {
 public:
  RdataParser(const State& s, const std::vector<Token>& toks, size_t at, int line)
      : s_(s), toks_(toks), at_(at), line_(line) {}

  bool Done() const { return at_ >= toks_.size(); }
  size_t Remaining() const { return toks_.size() - at_; }

  // The pointer aims into the caller's token list and is good only while that list is unchanged.
  Result<const Token*> Next(std::string_view what) {
    if (Done()) return LineError(line_, "missing ", what);
    return &toks_[at_++];
  }
  template <class T>
  Error Number(T& out, uint64_t max, std::string_view what) {
    auto t = Next(what);
    if (!t.Ok()) return t.Err();
    if (!ParseUint((*t)->text, out, max)) return LineError(line_, "bad ", what, " \"", (*t)->text, "\"");
    return {};
  }
  // Accepts units as a TTL does, so an SOA refresh of 2h reads as 7200.
  Error Seconds(uint32_t& out, std::string_view what) {
    auto t = Next(what);
    if (!t.Ok()) return t.Err();
    if (!ParseTTL((*t)->text, out)) return LineError(line_, "bad ", what, " \"", (*t)->text, "\"");
    return {};
  }
  // Relative names are completed with the origin in force at this line, so a later $ORIGIN does
  // not change them.
  Error Name(std::string& out, std::string_view what) {
    auto t = Next(what);
    if (!t.Ok()) return t.Err();
    if ((*t)->quoted) return LineError(line_, "bad ", what, ": a name is not quoted");
    auto n = ResolveName(s_, (*t)->text, line_);
    if (!n.Ok()) return n.Err();
    out = std::move(*n);
    return {};
  }
  // Called after the fields are read, to refuse leftovers such as a second address on an A record.
  Error End(uint16_t type) {
    if (!Done()) return LineError(line_, "extra text \"", toks_[at_].text, "\" after ", TypeString(type), " data");
    return {};
  }
  int Line() const { return line_; }

 private:
  const State& s_;
  const std::vector<Token>& toks_;
  size_t at_;
  int line_;
};

// The family must match the record type. An IPv6 zone such as %eth0 is refused because AAAA data
// is just the 16 address bytes.
Error ParseAddrToken(RdataParser& p, bool v4, Addr& out) {
  auto t = p.Next(v4 ? "A address" : "AAAA address");
  if (!t.Ok()) return t.Err();
  auto a = common::netip::ParseAddr((*t)->text);
  if (!a.Ok() || (v4 ? !a->Is4() : (!a->Is6() || !a->Zone().empty()))) {
    return LineError(p.Line(), "bad ", v4 ? "A" : "AAAA", " address \"", (*t)->text, "\"");
  }
  out = *a;
  return {};
}

// Splits an alpn list at commas that the list did not escape.
Error SplitValueList(std::string_view v, std::vector<std::string>& out, int line) {
  out.clear();
  std::string cur;
  for (size_t i = 0; i < v.size(); i++) {
    // This is a second round of escapes, after Unescape has undone the first. An alpn value
    // written a\\,b arrives as a\,b and yields the single item "a,b".
    if (v[i] == '\\') {
      if (i + 1 >= v.size()) return LineError(line, "bad escape in value list");
      cur += v[++i];
    } else if (v[i] == ',') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += v[i];
    }
  }
  // Runs even for empty input or after a final comma, giving an empty item, which the alpn case
  // then refuses.
  out.push_back(std::move(cur));
  return {};
}

// Reads one parameter, written as key or key=value. The value is unescaped once here, and each
// key's case then checks it and fills kv.
Error ParseSVCBParam(std::string_view raw, SVCBKeyValue& kv, int line) {
  size_t eq = raw.find('=');
  // With no equals sign eq is npos, and substr then returns the whole token as the key.
  std::string_view key_text = raw.substr(0, eq);
  auto key = internal::SVCBKeyByName(key_text);
  if (!key) return LineError(line, "unknown svcb key \"", key_text, "\"");
  kv.Key = *key;
  kv.Value.clear();
  std::string value;
  bool has_value = eq != std::string_view::npos;
  if (has_value) {
    if (Error err = Unescape(raw.substr(eq + 1), value, line)) return err;
  }
  // Refuses both "alpn" and "alpn=", for keys that mean nothing without content.
  auto need = [&]() -> Error {
    if (!has_value || value.empty()) return LineError(line, "svcb key ", key_text, " needs a value");
    return {};
  };
  switch (kv.Key) {
    case SVCBMandatory: {
      if (Error err = need()) return err;
      std::vector<uint16_t> keys;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        // On the last item comma is npos; the large difference is cut by substr to the end of the
        // value.
        std::string_view k = std::string_view(value).substr(start, comma - start);
        auto kk = internal::SVCBKeyByName(k);
        if (!kk) return LineError(line, "unknown svcb key \"", k, "\" in mandatory");
        keys.push_back(*kk);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Sorting puts equal keys side by side, which is what adjacent_find needs to see a repeat.
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return LineError(line, "repeated key in mandatory");
      kv = SVCBKeyValue::Mandatory(keys);
      return {};
    }
    case SVCBAlpn: {
      if (Error err = need()) return err;
      std::vector<std::string> ids;
      if (Error err = SplitValueList(value, ids, line)) return err;
      for (const auto& id : ids) {
        // Each id is sent behind a single length byte, hence 255, and an empty id is not valid.
        if (id.empty() || id.size() > 255) return LineError(line, "bad alpn value \"", value, "\"");
      }
      kv = SVCBKeyValue::Alpn(ids);
      return {};
    }
    case SVCBNoDefaultAlpn:
      // The key's presence is its whole meaning, so even a bare equals sign is refused.
      if (has_value) return LineError(line, "no-default-alpn takes no value");
      return {};
    case SVCBPort: {
      uint16_t port = 0;
      // No call to need() here: ParseUint already fails on empty text.
      if (!ParseUint(value, port, 65535)) return LineError(line, "bad svcb port \"", value, "\"");
      kv = SVCBKeyValue::Port(port);
      return {};
    }
    case SVCBIPv4Hint:
    case SVCBIPv6Hint: {
      if (Error err = need()) return err;
      std::vector<Addr> addrs;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string_view a = std::string_view(value).substr(start, comma - start);
        auto ip = common::netip::ParseAddr(a);
        bool v4 = kv.Key == SVCBIPv4Hint;
        // Every item is checked against the key's own family, so one list can't mix IPv4 and IPv6.
        if (!ip.Ok() || (v4 ? !ip->Is4() : (!ip->Is6() || !ip->Zone().empty()))) {
          return LineError(line, "bad ", internal::SVCBKeyName(kv.Key), " address \"", a, "\"");
        }
        addrs.push_back(*ip);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // The assignment from Hint replaces all of kv, key included, so the key read from the text
      // is kept aside and put back.
      uint16_t k = kv.Key;
      kv = SVCBKeyValue::Hint(addrs);
      kv.Key = k;
      return {};
    }
    case SVCBECHConfig: {
      // The wire allows an empty value, which prints as the bare key.
      auto config = common::base64::Decode(value);
      if (!config) return LineError(line, "bad ech base64 \"", value, "\"");
      kv.Value = std::move(*config);
      return {};
    }
  }
  // Keys without a case above keep their unescaped bytes as they are, and may be empty.
  kv.Value.assign(value.begin(), value.end());
  return {};
}

// The RFC 3597 form "\# length hex...".
Error ParseGeneric(RdataParser& p, std::vector<uint8_t>& out) {
  (void)p.Next("\\#");
  uint16_t n = 0;
  if (Error err = p.Number(n, 65535, "generic data length")) return err;
  // The digits may be split over several words: "00 01 02" is joined to 000102 before it is
  // measured.
  std::string hex;
  while (!p.Done()) hex += (*p.Next("hex"))->text;
  // Also guarantees an even number of digits, which the loop below relies on when it reads hex[i +
  // 1].
  if (hex.size() != size_t(n) * 2) return LineError(p.Line(), "generic data is not ", n, " bytes");
  out.clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return LineError(p.Line(), "bad hex in generic data");
    // C0 becomes 12 * 16 + 0 = 192.
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return {};
}

// Reads the data tokens from index at onwards into rr.Data. rr.Hdr.Rrtype must already be set,
// since it selects the form.
Error ParseData(const State& s, const std::vector<Token>& toks, size_t at, int line, RR& rr) {
  RdataParser p(s, toks, at, line);
  uint16_t type = rr.Hdr.Rrtype;
  // Only a bare \# marks generic data; in quotes it is ordinary text, such as a TXT string.
  if (!p.Done() && toks[at].text == "\\#" && !toks[at].quoted) {
    std::vector<uint8_t> data;
    if (Error err = ParseGeneric(p, data)) return err;
    // Types that have no text form below, and OPT, stay as opaque bytes. A type given its own case
    // in the switch belongs in this list too, or its generic form would not become the typed data.
    if (type == TypeOPT || !(type == TypeA || type == TypeAAAA || type == TypeCNAME || type == TypeNS ||
                             type == TypePTR || type == TypeMX || type == TypeTXT || type == TypeSOA ||
                             type == TypeSRV || type == TypeSVCB || type == TypeHTTPS)) {
      rr.Data = RFC3597{std::move(data)};
      return {};
    }
    // A known type in generic form reads as its own data form.
    std::vector<uint8_t> wire = {0, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 0,
                                 uint8_t(data.size() >> 8), uint8_t(data.size())};
    // The bytes before the data are a stub record header: root name, the type, class 1, TTL 0 and
    // the data length. Only Data is taken from the unpacked record, so the stub name, class and
    // TTL never reach rr.
    wire.insert(wire.end(), data.begin(), data.end());
    auto got = UnpackRR(wire);
    if (!got.Ok()) return LineError(line, "bad generic data: ", got.Err());
    rr.Data = std::move(got->Data);
    return {};
  }
  // Each case fills a local value and stores it only when all its fields were read. Cases that
  // break out go on to the check for leftover text.
  switch (type) {
    case TypeA: {
      A d;
      if (Error err = ParseAddrToken(p, true, d.Addr)) return err;
      rr.Data = d;
      break;
    }
    case TypeAAAA: {
      AAAA d;
      if (Error err = ParseAddrToken(p, false, d.Addr)) return err;
      rr.Data = d;
      break;
    }
    case TypeCNAME: {
      CNAME d;
      if (Error err = p.Name(d.Target, "CNAME target")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypeNS: {
      NS d;
      if (Error err = p.Name(d.Ns, "NS name")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypePTR: {
      PTR d;
      if (Error err = p.Name(d.Ptr, "PTR name")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypeMX: {
      MX d;
      if (Error err = p.Number(d.Preference, 65535, "MX preference")) return err;
      if (Error err = p.Name(d.Mx, "MX exchange")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypeTXT: {
      TXT d;
      // At least one string is required. An explicit "" is a token and counts as one empty string.
      if (p.Done()) return LineError(line, "missing TXT data");
      while (!p.Done()) {
        const Token* t = *p.Next("TXT string");
        std::string str;
        if (Error err = Unescape(t->text, str, line)) return err;
        // Measured after unescaping, since \065 is four characters of text but one byte on the
        // wire.
        if (str.size() > 255) return LineError(line, "TXT string longer than 255 bytes");
        d.Txt.push_back(std::move(str));
      }
      rr.Data = std::move(d);
      break;
    }
    case TypeSOA: {
      SOA d;
      if (Error err = p.Name(d.Ns, "SOA name server")) return err;
      if (Error err = p.Name(d.Mbox, "SOA mailbox")) return err;
      // The serial is a plain count, so units are refused here, unlike in the four times that
      // follow.
      if (Error err = p.Number(d.Serial, 0xFFFFFFFFull, "SOA serial")) return err;
      if (Error err = p.Seconds(d.Refresh, "SOA refresh")) return err;
      if (Error err = p.Seconds(d.Retry, "SOA retry")) return err;
      if (Error err = p.Seconds(d.Expire, "SOA expire")) return err;
      if (Error err = p.Seconds(d.Minttl, "SOA minimum")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypeSRV: {
      SRV d;
      if (Error err = p.Number(d.Priority, 65535, "SRV priority")) return err;
      if (Error err = p.Number(d.Weight, 65535, "SRV weight")) return err;
      if (Error err = p.Number(d.Port, 65535, "SRV port")) return err;
      if (Error err = p.Name(d.Target, "SRV target")) return err;
      rr.Data = std::move(d);
      break;
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCB d;
      if (Error err = p.Number(d.Priority, 65535, "svcb priority")) return err;
      if (Error err = p.Name(d.Target, "svcb target")) return err;
      while (!p.Done()) {
        SVCBKeyValue kv;
        if (Error err = ParseSVCBParam((*p.Next("svcb parameter"))->text, kv, line)) return err;
        d.Value.push_back(std::move(kv));
      }
      // Parameters may be written in any order, but the wire form wants ascending keys. The sort
      // also places repeats next to each other for the check below.
      std::sort(d.Value.begin(), d.Value.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
      for (size_t i = 1; i < d.Value.size(); i++) {
        if (d.Value[i - 1].Key == d.Value[i].Key) {
          return LineError(line, "repeated svcb key ", internal::SVCBKeyName(d.Value[i].Key));
        }
      }
      rr.Data = std::move(d);
      break;
    }
    case TypeOPT:
      return LineError(line, "OPT records have no master-file form");
    default:
      return LineError(line, "type ", TypeString(type), " has no text form here; write its data as \\# length hex");
  }
  return p.End(type);
}

}  // namespace

ZoneParser::ZoneParser(std::string_view text, ZoneOptions options) : s_(new State) {
  s_->in = text;
  // Without an origin, relative names are completed at the root: host becomes "host."
  s_->origin = Fqdn(options.Origin.empty() ? "." : options.Origin);
  s_->default_ttl = options.DefaultTtl;
}

ZoneParser::~ZoneParser() { delete s_; }

// Reads logical lines until one yields a record. Directives change the state and the loop goes on;
// blank and comment lines give no tokens. An empty optional means the text is used up, and an
// error ends the reader for good.
Result<std::optional<RR>> ZoneParser::Next() {
  State& s = *s_;
  if (s.failed) return Fail("zone reader already failed");
  std::vector<Token> toks;
  for (;;) {
    bool blank_owner = false, eof = false;
    int line = 0;
    Error err = ReadLine(s, toks, blank_owner, line, eof);
    if (!err && !toks.empty()) {
      Result<std::optional<RR>> got = std::optional<RR>();
      size_t at = 0;
      const Token& first = toks[0];
      // Only a bare $ in the first column starts a directive. An owner name that begins with a
      // dollar sign has to be written \$.
      if (!blank_owner && !first.quoted && !first.text.empty() && first.text[0] == '$') {
        if (first.text == "$ORIGIN") {
          if (toks.size() != 2) {
            err = LineError(line, "$ORIGIN takes one name");
          } else {
            auto n = ResolveName(s, toks[1].text, line);
            // A relative origin builds on the current one: under example.com., $ORIGIN sub gives
            // sub.example.com.
            if (n.Ok()) s.origin = *n;
            else err = n.Err();
          }
        } else if (first.text == "$TTL") {
          // Applies to the records that follow; those already returned keep their TTL.
          if (toks.size() != 2 || !ParseTTL(toks[1].text, s.default_ttl)) err = LineError(line, "bad $TTL");
        } else if (first.text == "$INCLUDE") {
          err = LineError(line, "$INCLUDE is not allowed: only the given text is read");
        } else {
          err = LineError(line, "unknown directive ", first.text);
        }
        if (!err) continue;
      } else {
        RR rr;
        // at stays 0 here, because without an owner the first token is already a TTL, class or
        // type.
        if (blank_owner) {
          if (s.last_owner.empty()) err = LineError(line, "record without owner name");
          rr.Hdr.Name = s.last_owner;
        } else if (first.quoted) {
          err = LineError(line, "bad owner name: a name is not quoted");
        } else {
          auto n = ResolveName(s, first.text, line);
          if (n.Ok()) rr.Hdr.Name = *n;
          else err = n.Err();
          at = 1;
        }
        bool have_ttl = false, have_class = false;
        std::optional<uint16_t> type;
        // TTL and class may come in either order, each at most once; a second one falls through to
        // the type test and fails there. The type ends the loop, leaving at on the first data
        // token.
        while (!err && at < toks.size() && !type) {
          const std::string& t = toks[at].text;
          uint32_t ttl = 0;
          if (!have_class && !toks[at].quoted && ParseClass(t)) {
            rr.Hdr.Class = *ParseClass(t);
            have_class = true;
          } else if (!have_ttl && !toks[at].quoted && ParseTTL(t, ttl)) {
            rr.Hdr.Ttl = ttl;
            have_ttl = true;
          } else if (auto ty = ParseType(t); ty && !toks[at].quoted) {
            type = ty;
          } else {
            err = LineError(line, "unknown record type \"", t, "\"");
          }
          at++;
        }
        if (!err && !type) err = LineError(line, "missing record type");
        if (!err) {
          if (!have_class) rr.Hdr.Class = ClassINET;
          if (!have_ttl) rr.Hdr.Ttl = s.default_ttl;
          rr.Hdr.Rrtype = *type;
          err = ParseData(s, toks, at, line, rr);
        }
        if (!err) {
          // Set only after the data was read as well, so a blank owner always refers to a record
          // that was returned.
          s.last_owner = rr.Hdr.Name;
          return std::optional<RR>(std::move(rr));
        }
      }
    }
    if (err) {
      s.failed = true;
      return err;
    }
    // Checked after the tokens, so a final record without a newline is returned first and the next
    // call reports the end.
    if (eof) return std::optional<RR>();
  }
}

// Stops after the first record, so text behind it is not checked. Text that holds only comments
// gives an empty optional, not an error.
Result<std::optional<RR>> NewRR(std::string_view text) {
  ZoneParser p(text);
  return p.Next();
}

}  // namespace velkor::dns::message
