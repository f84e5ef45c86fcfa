// Builds the two built-in country tables from text tables of address ranges:
// IPv4 lines "low,high,CC" (decimal numbers) and IPv6 lines "low,high,CC"
// (address texts), "#" comments, "??" for no country. Each country's
// coordinates are those of its first zone in a zone table (lines of "CC[,CC]
// <tab> ISO 6709 coordinates <tab> zone"); a country with no zone gets 0, 0.
// IPv6 ranges are split into the fewest prefixes. Both tables share one
// record list, sorted by code, and are written gzip-compressed.
//
// usage: vkgeo_convert GEOIP GEOIP6 ZONE1970 OUT_V4_GZ OUT_V6_GZ
#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using u128 = unsigned __int128;

struct Coord {
  float lat = 0, lon = 0;
};

struct V4Range {
  uint64_t lo, hi;
  std::string cc;
};
struct V6Range {
  u128 lo, hi;
  std::string cc;
};

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "vkgeo_convert: " << what << "\n";
  std::exit(1);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// "+DDMM" / "+DDMMSS" (latitude) or "+DDDMM" / "+DDDMMSS" (longitude).
float Degrees(const std::string& s, int deg_digits) {
  if (s.size() < size_t(1 + deg_digits + 2)) Die("bad coordinate " + s);
  double v = std::stoi(s.substr(1, deg_digits)) + std::stoi(s.substr(1 + deg_digits, 2)) / 60.0;
  if (s.size() >= size_t(1 + deg_digits + 4)) v += std::stoi(s.substr(3 + deg_digits, 2)) / 3600.0;
  return float(s[0] == '-' ? -v : v);
}

std::map<std::string, Coord> ReadZones(const std::string& path) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::map<std::string, Coord> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = Split(line, '\t');
    if (cols.size() < 3) continue;
    const std::string& c = cols[1];
    size_t split = c.find_first_of("+-", 1);
    if (split == std::string::npos) Die("bad coordinates " + c);
    Coord coord{Degrees(c.substr(0, split), 2), Degrees(c.substr(split), 3)};
    for (const auto& cc : Split(cols[0], ',')) out.emplace(cc, coord);  // the first zone wins
  }
  return out;
}

u128 ParseV6(const std::string& s) {
  uint8_t b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) Die("bad IPv6 address " + s);
  u128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

template <class R, class Parse>
std::vector<R> ReadRanges(const std::string& path, Parse parse) {
  std::ifstream in(path);
  if (!in) Die("cannot read " + path);
  std::vector<R> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = Split(line, ',');
    if (cols.size() != 3 || cols[2].size() != 2) Die("bad line " + line);
    if (cols[2] == "??") continue;
    R r{parse(cols[0]), parse(cols[1]), cols[2]};
    if (r.hi < r.lo) Die("reversed range " + line);
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const R& a, const R& b) { return a.lo < b.lo; });
  for (size_t i = 1; i < out.size(); i++) {
    if (out[i].lo <= out[i - 1].hi) Die("overlapping ranges in " + path);
  }
  return out;
}

void Put(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; i++) out.push_back(char(v >> (8 * i)));
}
void PutFloat(std::string& out, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  Put(out, v, 4);
}

void Header(std::string& out, uint64_t off_v4, uint64_t off_v6, uint32_t records) {
  out.append("VKGI");
  Put(out, 1, 2);
  Put(out, 0, 2);
  Put(out, 0, 8);
  Put(out, 64, 8);
  Put(out, off_v4, 8);
  Put(out, off_v6, 8);
  Put(out, 0, 4);
  Put(out, records, 4);
  out.resize(64, '\0');
}

void WriteGz(const std::string& path, const std::string& data) {
  z_stream z{};
  // windowBits 31: a gzip wrapper with no name and no time stamp, so the
  // same input always gives the same bytes.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  if (!f.write(out.data(), std::streamsize(out.size())) || !f.flush()) Die("cannot write " + tmp);
  f.close();
  if (std::rename(tmp.c_str(), path.c_str()) != 0) Die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Die("usage: vkgeo_convert GEOIP GEOIP6 ZONE1970 OUT_V4_GZ OUT_V6_GZ");
  auto v4 = ReadRanges<V4Range>(argv[1], [](const std::string& s) {
    uint64_t v = std::stoull(s);
    if (v > 0xFFFFFFFFull) Die("IPv4 number out of range " + s);
    return v;
  });
  auto v6 = ReadRanges<V6Range>(argv[2], ParseV6);
  auto zones = ReadZones(argv[3]);

  std::map<std::string, uint32_t> ids;
  for (const auto& r : v4) ids.emplace(r.cc, 0);
  for (const auto& r : v6) ids.emplace(r.cc, 0);
  std::string records;
  Put(records, ids.size(), 4);
  uint32_t next = 0;
  for (auto& [cc, id] : ids) {
    id = next++;
    records.append(cc);
    auto z = zones.find(cc);
    Coord c = z == zones.end() ? Coord{} : z->second;
    PutFloat(records, c.lat);
    PutFloat(records, c.lon);
  }

  // IPv4: one range per source line (a range of 2^32 addresses takes two).
  std::string ranges;
  uint32_t n4 = 0;
  for (const auto& r : v4) {
    for (uint64_t lo = r.lo; lo <= r.hi;) {
      uint64_t size = std::min<uint64_t>(r.hi - lo + 1, 0xFFFFFFFFull);
      Put(ranges, lo, 4);
      Put(ranges, size, 4);
      Put(ranges, ids[r.cc], 4);
      n4++;
      lo += size;
    }
  }
  // IPv6: each range as the fewest aligned prefixes, in ascending order.
  std::string prefixes;
  uint32_t n6 = 0;
  for (const auto& r : v6) {
    u128 lo = r.lo;
    for (;;) {
      int host = 0;  // host bits of the largest aligned block that fits
      while (host < 128) {
        u128 span = host == 127 ? ~u128(0) : (u128(1) << (host + 1)) - 1;
        if ((lo & span) != 0 || r.hi - lo < span) break;
        host++;
      }
      Put(prefixes, uint64_t(lo >> 64), 8);
      Put(prefixes, uint64_t(lo), 8);
      prefixes.push_back(char(128 - host));
      Put(prefixes, ids[r.cc], 4);
      n6++;
      u128 last = host == 128 ? ~u128(0) : lo + ((u128(1) << host) - 1);
      if (last >= r.hi) break;
      lo = last + 1;
    }
  }

  uint64_t off_v4 = 64 + records.size();
  std::string t4;
  Header(t4, off_v4, off_v4 + 4 + ranges.size(), uint32_t(ids.size()));
  t4 += records;
  Put(t4, n4, 4);
  t4 += ranges;
  Put(t4, 0, 4);
  std::string t6;
  Header(t6, off_v4, off_v4 + 4, uint32_t(ids.size()));
  t6 += records;
  Put(t6, 0, 4);
  Put(t6, n6, 4);
  t6 += prefixes;
  WriteGz(argv[4], t4);
  WriteGz(argv[5], t6);
  std::cout << "records " << ids.size() << ", IPv4 ranges " << n4 << ", IPv6 prefixes " << n6 << "\n";
  return 0;
}
