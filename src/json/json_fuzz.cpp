// libFuzzer target for the decoder (built with VELKOR_BUILD_FUZZ; the unit
// test fuzz_seed_test.cpp replays seeds through the same entry point).
// Properties checked on every input:
//  - decoding never crashes, at any depth the scanner accepts;
//  - Unmarshal reports a syntax error exactly when Valid says no;
//  - a decoded untyped value re-encodes to valid JSON that decodes and
//    re-encodes to the same text;
//  - accept/reject agrees with nlohmann-json once trailing commas are
//    allowed on both sides (nlohmann 3.11 has no switch for them, so they
//    are removed from its copy of the input), where both define the input
//    alike: valid UTF-8, no surrogate escapes, depth within the limit,
//    numbers within the float range, no NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/exceptions/exceptions.h"
#include "json/json.h"
#include "json/unicode.h"

namespace velkor::json::fuzz {

struct Inner {
  std::string name;
  std::optional<std::vector<int>> ports;
  std::map<std::string, double> weights;
};
inline void JSONDescribe(Record<Inner>& r) {
  r.Name("Inner");
  r.Field("Name", &Inner::name, "name,omitempty");
  r.Field("Ports", &Inner::ports, "ports,omitempty");
  r.Field("Weights", &Inner::weights, "weights");
}
struct Doc {
  Inner inner;
  std::unique_ptr<Doc> next;
  std::vector<Doc> children;
  int64_t n = 0;
  uint8_t small = 0;
  float f = 0;
  bool b = false;
  int q = 0;
  std::vector<uint8_t> bytes;
  Any any;
  Number num;
};
inline void JSONDescribe(Record<Doc>& r) {
  r.Name("Doc");
  r.Embed("Inner", &Doc::inner);
  r.Field("Next", &Doc::next, "next");
  r.Field("Children", &Doc::children, "children");
  r.Field("N", &Doc::n, "n");
  r.Field("Small", &Doc::small, "small");
  r.Field("F", &Doc::f, "f");
  r.Field("B", &Doc::b, "b");
  r.Field("Q", &Doc::q, "q,string");
  r.Field("Bytes", &Doc::bytes, "bytes");
  r.Field("Any", &Doc::any, "any");
  r.Field("Num", &Doc::num, "num");
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "json fuzz: %s\n", what);
  abort();
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 3 < s.size(); i++) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
    if (s[i] == '\\') i++;  // an escaped backslash is not the start of an escape
  }
  return false;
}

// Removes each comma that follows a value and precedes a closing bracket.
std::string StripTrailingCommas(std::string_view s) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') {
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) j++;
      size_t k = out.size();
      while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t' || out[k - 1] == '\n' || out[k - 1] == '\r')) k--;
      bool after_value = k > 0 && out[k - 1] != '[' && out[k - 1] != '{' && out[k - 1] != ',' && out[k - 1] != ':';
      if (j < s.size() && (s[j] == ']' || s[j] == '}') && after_value) continue;
    }
    out += c;
  }
  return out;
}

void Check(std::string_view doc) {
  bool valid = Valid(doc);
  Any v;
  Error err = Unmarshal(doc, &v);
  bool syntax = common::exceptions::Cast<SyntaxError>(err) != nullptr;
  if (syntax == valid) Fail("Unmarshal and Valid disagree");

  Doc d;
  Error typed = UnmarshalDisallowUnknownFields(doc, &d);
  if ((common::exceptions::Cast<SyntaxError>(typed) != nullptr) == valid) Fail("typed decode and Valid disagree");

  if (valid && !err) {
    Result<std::string> once = Marshal(v);
    if (!once.Ok()) Fail("re-encoding a decoded value failed");
    if (!Valid(*once)) Fail("re-encoded text is not valid");
    Any again;
    if (Unmarshal(*once, &again)) Fail("re-encoded text does not decode");
    Result<std::string> twice = Marshal(again);
    if (!twice.Ok() || *twice != *once) Fail("encoding is not stable");
  }
  if (valid && !typed) {
    Result<std::string> out = Marshal(d);
    if (out.Ok() && !Valid(*out)) Fail("re-encoded record is not valid");
  }

  // The token walk over the same bytes, a few bytes per read; bounded.
  StringReader r{std::string(doc), 7};
  Decoder dec(&r);
  for (size_t i = 0; i <= doc.size() + 2; i++) {
    dec.More();
    if (!dec.Token().Ok()) break;
  }

  // nlohmann also refuses numbers beyond the float range, which are valid
  // JSON text here (an untyped decode records them as type errors).
  bool deep = !valid && err.Text().find("exceeded max depth") != std::string::npos;
  bool huge = common::exceptions::Cast<UnmarshalTypeError>(err) != nullptr;
  // nlohmann takes a NUL byte for the end of its input.
  bool nul = doc.find('\0') != std::string_view::npos;
  if (!deep && !huge && !nul && ValidUTF8(doc) && !HasSurrogateEscape(doc)) {
    bool peer = nlohmann::json::accept(StripTrailingCommas(doc));
    if (peer != valid) Fail(valid ? "nlohmann rejects a document we accept" : "nlohmann accepts what we reject");
  }
}

}  // namespace velkor::json::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::json::fuzz::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
