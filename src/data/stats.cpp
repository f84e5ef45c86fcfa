/*
 * Compresses, encodes and cleans values for the statistics schema. The functions keep no state
 * between calls, so their order does not matter. The text helpers share one UTF-8 scanner, and the
 * comment cleaner depends on the text having been repaired first. Both compressors size their
 * buffer for the worst case, finish in a single deflate call and return an empty string on
 * failure.
 */
#include "data/stats.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include "data/stats.pb.h"
#include "google/protobuf/descriptor.pb.h"

namespace data {

std::string Deflate(std::string_view raw) {
  if (raw.empty()) return {};
  z_stream z{};
  // Negative window bits make zlib emit a bare stream with a 32 KiB window and no header or
  // checksum.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The bound depends on the chosen settings, so it is asked for after the initialisation. It lets
  // one Z_FINISH call reach Z_STREAM_END.
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// Writes seven bits at a time, lowest first, with the top bit marking that more follow: 300
// becomes ac 02. Zero still takes one byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Interleaves the signs so that small magnitudes stay short as varints: 0, -1, 1, -2 map to 0, 1,
// 2, 3. The right shift yields all ones for a negative v.
uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

std::string AdapterID(std::string_view interface_name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(interface_name.data(), interface_name.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string RelayNodeID(std::string_view key) {
  // The first match returns, so at most one suffix is removed.
  for (std::string_view suffix : {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"}) {
    if (key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix) {
      return std::string(key.substr(0, key.size() - suffix.size()));
    }
  }
  return std::string(key);
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when invalid.
size_t ValidSequence(std::string_view s) {
  // Reads s[0] unconditionally, so callers must pass a non-empty view.
  auto c = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (c(i) & 0xc0) == 0x80; };
  uint8_t b = c(0);
  if (b < 0x80) return 1;
  // Lead bytes c0 and c1 could only start overlong forms, so they fall through to 0.
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xe0 && c(1) < 0xa0) return 0;  // overlong
    if (b == 0xed && c(1) > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xf0 && c(1) < 0x90) return 0;
    if (b == 0xf4 && c(1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_bad = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = ValidSequence(text.substr(i));
    if (n == 0) {
      if (!in_bad) out.push_back('?');
      in_bad = true;
      // Advances a single byte, so a valid character right after a broken lead byte is kept: e2
      // followed by x gives ?x.
      ++i;
      continue;
    }
    in_bad = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string RatingComment(std::string_view text) {
  std::string valid = ValidUTF8(text);
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  size_t b = 0, e = valid.size();
  while (b < e && space(valid[b])) ++b;
  while (e > b && space(valid[e - 1])) --e;
  std::string_view t(valid.data() + b, e - b);
  size_t points = 0, i = 0;
  while (i < t.size() && points < 500) {
    // Advances because the text was repaired above and trimming removes whole ASCII characters; a
    // length of 0 would leave i in place.
    i += ValidSequence(t.substr(i));
    ++points;
  }
  return std::string(t.substr(0, i));
}

std::string StatsDescriptorGzip() {
  std::string raw;
  google::protobuf::FileDescriptorProto proto;
  ::data::StatsReportPayload::descriptor()->file()->CopyTo(&proto);
  proto.SerializeToString(&raw);
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace data
