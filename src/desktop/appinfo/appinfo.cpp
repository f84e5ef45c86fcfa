/*
 * Finds a description and an icon for an executable and remembers both for the life of the
 * process. A lookup lowers the path to form the cache key and, on a miss, reads the version block
 * and the first icon. The icon travels from a BGRA bitmap to straight-alpha RGBA, then to PNG and
 * a data URL. Whatever cannot be read becomes an empty string, not an error. The cache is the only
 * state shared between calls.
 */
#include "desktop/appinfo/appinfo.h"

#include <utf8proc.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/base64/base64.h"
#include "desktop/appinfo/pe.h"

namespace velkor::desktop::appinfo {

void JSONDescribe(json::Record<AppInfo>& r) {
  r.Name("main.AppInfo");
  r.Field("Name", &AppInfo::Name, "name");
  r.Field("Icon", &AppInfo::Icon, "icon");
}

std::string UTF8FromUTF16(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      // Joins a surrogate pair: d83d de00 gives 10000 + f400 + 200 = 1f600, all in hex. The extra
      // i++ keeps the low half from being read again as a lone surrogate.
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      i++;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;  // a lone surrogate
    }
    uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_int32_t(c), buf);
    out.append(reinterpret_cast<char*>(buf), size_t(n));
  }
  return out;
}

// Folds code point by code point, without regard to locale. Invalid bytes pass through unchanged,
// so paths that differ only in such bytes keep different keys.
std::string LowerPath(const std::string& path) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(path.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // invalid bytes are kept as they are
      out.push_back(char(*p));
      p++, left--;
      continue;
    }
    uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<char*>(buf), size_t(m));
    p += n, left -= n;
  }
  return out;
}

std::string FileDescription(const std::string& path) {
  auto block = FileVersionInfo(path);
  if (!block || block->empty()) return "";
  std::vector<std::string> tries;
  // The translation table is a run of 4-byte entries, language then code page, both little-endian:
  // 09 04 b0 04 gives the key part 040904b0.
  if (auto tr = QueryVersionValue(*block, "\\VarFileInfo\\Translation"); tr && tr->bytes.size() >= 4) {
    for (size_t i = 0; i + 4 <= tr->bytes.size(); i += 4) {
      unsigned lang = tr->bytes[i] | tr->bytes[i + 1] << 8, cp = tr->bytes[i + 2] | tr->bytes[i + 3] << 8;
      char key[64];
      std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileDescription", lang, cp);
      tries.push_back(key);
    }
  }
  // Fixed fallbacks, tried after the file's own translations and also when it lists none.
  tries.push_back("\\StringFileInfo\\040904b0\\FileDescription");
  tries.push_back("\\StringFileInfo\\040904e4\\FileDescription");
  for (const auto& t : tries) {
    auto v = QueryVersionValue(*block, t);
    if (!v) continue;
    // A value stored as bytes is read as UTF-16 text all the same.
    std::u16string chars = v->chars;
    if (!v->text) {
      for (size_t i = 0; i + 2 <= v->bytes.size(); i += 2) {
        char16_t c = char16_t(v->bytes[i] | v->bytes[i + 1] << 8);
        // Stops at the terminator, so padding after it does not reach the result.
        if (c == 0) break;
        chars.push_back(c);
      }
    }
    // An empty description does not end the search; the next key is tried.
    if (!chars.empty()) return UTF8FromUTF16(chars);
  }
  return "";
}

namespace {

// The bitmap's lines 0 to height as 4 bytes per pixel, rows top-down.
std::optional<std::vector<uint8_t>> ReadBitmap(const Bitmap* bm, int width, int height) {
  // The bitmap may be taller than asked for, in which case its top rows are used, but the width
  // must match exactly.
  if (!bm || bm->width != width || bm->height < height || bm->bgra.size() < size_t(width) * bm->height * 4) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(bm->bgra.begin(), bm->bgra.begin() + size_t(width) * height * 4);
}

}  // namespace

std::optional<Image> IconImage(const IconHandle& icon) {
  if (!icon) return std::nullopt;
  const IconInfo& info = *icon;
  const Bitmap* color = info.hbmColor.get();
  if (!color) return std::nullopt;
  int w = color->width, h = color->height;
  if (w < 1 || w > 256 || h < 1 || h > 256) return std::nullopt;
  auto px = ReadBitmap(color, w, h);
  if (!px) return std::nullopt;
  auto& p = *px;
  bool alpha = false;
  // One non-zero alpha byte is enough to treat the channel as real; if all are zero, the
  // transparency comes from the mask.
  for (size_t i = 3; i < p.size(); i += 4) alpha = alpha || p[i] != 0;
  if (alpha) {
    for (size_t i = 0; i < p.size(); i += 4) {
      unsigned a = p[i + 3];
      // Nothing to undo at 255, and 0 would divide by zero. Otherwise the colour is scaled back
      // up: 64 at alpha 128 becomes 127.
      if (a == 0 || a == 255) continue;
      // Clamped: colours above their alpha are not premultiplied and would
      // wrap around.
      for (int c = 0; c < 3; c++) p[i + c] = uint8_t(std::min(255u, p[i + c] * 255u / a));
    }
  } else {
    auto mask = info.hbmMask ? ReadBitmap(info.hbmMask.get(), w, h) : std::nullopt;
    // A zero mask byte means opaque and anything else transparent; without a readable mask the
    // whole icon is opaque.
    for (size_t i = 0; i < p.size(); i += 4) p[i + 3] = !mask || (*mask)[i] == 0 ? 255 : 0;
  }
  Image img{w, h, std::vector<uint8_t>(p.size())};
  for (size_t i = 0; i < p.size(); i += 4) {
    // Swaps blue and red, since the bitmap stores BGRA and the image wants RGBA.
    img.rgba[i] = p[i + 2];
    img.rgba[i + 1] = p[i + 1];
    img.rgba[i + 2] = p[i];
    img.rgba[i + 3] = p[i + 3];
  }
  return img;
}

std::string ExeIcon(const std::string& path) {
  IconHandle icon;
  int n = PrivateExtractIcons(path, 0, 48, 48, &icon);
  if (n == 0 || n == -1 || !icon) return "";
  auto img = IconImage(icon);
  if (!img) return "";
  std::string png = EncodePNG(*img);
  return "data:image/png;base64," +
         common::base64::Encode({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
}

AppInfo ReadAppInfo(const std::string& path) { return AppInfo{FileDescription(path), ExeIcon(path)}; }

namespace {

std::mutex cache_mu;
std::unordered_map<std::string, AppInfo> cache;  // guarded by cache_mu

}  // namespace

AppInfo GetAppInfo(const std::string& path) {
  // Names starting with a colon are not looked up or cached and give an empty result, like an
  // empty path.
  if (path.empty() || path[0] == ':') return {};
  // The lowered path serves as the key alone; the file is read under the spelling the caller gave.
  std::string key = LowerPath(path);
  {
    std::lock_guard lock(cache_mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Read outside the lock: two callers may read one file at once, the later
  // store wins.
  AppInfo info = ReadAppInfo(path);
  std::lock_guard lock(cache_mu);
  // Empty results are stored too, so a file that could not be read is not tried again under this
  // key.
  cache[key] = info;
  return info;
}

}  // namespace velkor::desktop::appinfo
