/*
 * Makes the ICO files and answers their paths. Pictures from a data URL and from an address both
 * pass through IcoFromImage, which decodes, scales and wraps them. The file names carry a digest:
 * of the finished ICO for a data URL, of the address for a title, where the file's age decides
 * whether to fetch again.
 */
#include "desktop/jumplist/icons.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/base64/base64.h"

namespace velkor::desktop::jumplist {

namespace ex = common::exceptions;
namespace fs = std::filesystem;
using appinfo::Image;

// The longer side sets the factor for both: 96 × 48 into 48 gives f = 2, a 48 × 24 picture and y0
// = 12 rows left clear above it.
Image ScaleImage(const Image& src, int size) {
  Image out{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 0)};
  if (src.width <= 0 || src.height <= 0) return out;
  double f = double(std::max(src.width, src.height)) / size;
  int tw = int(src.width / f + 0.5), th = int(src.height / f + 0.5);
  int x0 = (size - tw) / 2, y0 = (size - th) / 2;
  for (int i = 0; i < th; i++) {
    // The source rows behind one output row. When enlarging, f is below 1 and the lower bound of
    // one row repeats pixels.
    int r0 = int(std::floor(i * f)), r1 = std::min(src.height, std::max(r0 + 1, int(std::floor((i + 1) * f))));
    for (int j = 0; j < tw; j++) {
      int c0 = int(std::floor(j * f)), c1 = std::min(src.width, std::max(c0 + 1, int(std::floor((j + 1) * f))));
      uint64_t sum[4] = {0, 0, 0, 0}, n = 0;
      for (int y = r0; y < r1; y++) {
        for (int x = c0; x < c1; x++, n++) {
          const uint8_t* p = &src.rgba[(size_t(y) * src.width + x) * 4];
          // The factor spreads 0–255 over 0–65535. Black and white average to 65535 / 2 = 32767,
          // which the shift by 8 below turns into 127.
          for (int c = 0; c < 4; c++) sum[c] += uint64_t(p[c]) * 0x101;  // 16-bit components
        }
      }
      if (n == 0 || x0 + j >= size || y0 + i >= size) continue;
      uint8_t* d = &out.rgba[(size_t(y0 + i) * size + (x0 + j)) * 4];
      for (int c = 0; c < 4; c++) d[c] = uint8_t((sum[c] / n) >> 8);
    }
  }
  return out;
}

std::string IcoFromPNG(const std::string& png, int size) {
  std::string s;
  auto put16 = [&](unsigned v) { s += {char(v), char(v >> 8)}; };
  auto put32 = [&](uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put16(0);
  put16(1);
  put16(1);
  // The side has one byte here, so 256 is written as 0.
  s.push_back(char(size >= 256 ? 0 : size));
  s.push_back(char(size >= 256 ? 0 : size));
  s.push_back(0);
  s.push_back(0);
  put16(1);
  put16(32);
  put32(uint32_t(png.size()));
  // The picture starts behind the 6-byte header and its one 16-byte entry.
  put32(22);
  return s + png;
}

Result<std::string> IcoFromImage(std::span<const uint8_t> bytes) {
  auto img = appinfo::DecodeImage(bytes, kMaxImageSide);
  if (!img.Ok()) return img.Err();
  return IcoFromPNG(appinfo::EncodePNG(ScaleImage(img.Value(), kIconSize)), kIconSize);
}

std::string ShortDigest(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  return hex;
}

namespace {

Error WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) return ex::New("write ", path);
  ::chmod(path.c_str(), 0644);
  return {};
}

}  // namespace

Result<std::string> JumpIconFromDataURL(const std::string& folder, const std::string& key, const std::string& url) {
  size_t at = url.find(";base64,");
  if (at == std::string::npos) return ex::New("not a base64 data URL");
  auto raw = common::base64::Decode(std::string_view(url).substr(at + 8));
  if (!raw) return ex::New("illegal base64 data");
  auto ico = IcoFromImage(*raw);
  if (!ico.Ok()) return ico.Err();
  // The same picture lands on the same name and is not written again; a changed one gets a new
  // path.
  std::string path = folder + "/" + key + "-" + ShortDigest(ico.Value()) + ".ico";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (Error err = WriteFile(path, ico.Value())) return err;
  }
  return path;
}

Result<std::string> JumpTitleIcon(const std::string& folder, const std::string& id, const std::string& url,
                                  const Fetcher& fetch, runtime::Clock& clock) {
  std::string path = folder + "/title-" + id + "-" + ShortDigest(url) + ".ico";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // File times are wall times, hence the wall clock. Writing the file anew restarts the 7 days;
    // a failed fetch answers its error even when an older file is there.
    if (clock.Wall() - modified < std::chrono::hours(24 * 7)) return path;
  }
  if (!fetch) return ex::New("icon ", url, ": no HTTP client");
  auto got = fetch(url, kMaxIconBody);
  if (!got.Ok()) return got.Err();
  if (got.Value().status != 200) return ex::New("icon ", url, ": status ", got.Value().status);
  const std::string& body = got.Value().body;
  auto ico = IcoFromImage({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  if (!ico.Ok()) return ico.Err();
  if (Error err = WriteFile(path, ico.Value())) return err;
  return path;
}

}  // namespace velkor::desktop::jumplist
