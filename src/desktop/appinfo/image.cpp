/*
 * Reads an image's size from its first bytes, decodes it to RGBA only when that size is within the
 * caller's limit, and writes RGBA back as PNG. DecodeImage relies on PeekImageSize, which parses
 * PNG and GIF headers directly and walks a JPEG's segments through JPEGSize. EncodePNG builds the
 * file from length-prefixed, checksummed chunks. No state is shared between calls.
 */
#include "desktop/appinfo/image.h"

#include <stb/stb_image.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velkor::desktop::appinfo {

namespace ex = common::exceptions;

namespace {

// Reads two bytes without a check, so callers make sure that o + 2 is within `b`.
unsigned BE16(std::span<const uint8_t> b, size_t o) { return unsigned(b[o]) << 8 | b[o + 1]; }

std::optional<ImageSize> JPEGSize(std::span<const uint8_t> b) {
  // Segments after the start marker until a frame header; bounded by the
  // input since every step moves forward.
  size_t p = 2;
  while (p + 4 <= b.size()) {
    if (b[p] != 0xff) return std::nullopt;
    uint8_t m = b[p + 1];
    if (m == 0xff) {
      p++;  // fill byte
      continue;
    }
    // These markers stand alone, with no length field after them.
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {
      p += 2;
      continue;
    }
    size_t len = BE16(b, p + 2);
    // The length includes its own two bytes, so less than 2 is malformed.
    if (len < 2) return std::nullopt;
    // The range C0 to CF marks frame headers, except C4, C8 and CC, which share it but carry no
    // size.
    bool frame = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (frame) {
      if (p + 9 > b.size()) return std::nullopt;
      // Height comes before width here, after marker, length and a precision byte.
      return ImageSize{int(BE16(b, p + 7)), int(BE16(b, p + 5))};
    }
    p += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> PeekImageSize(std::span<const uint8_t> b) {
  static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 24 && std::equal(kPNG, kPNG + 8, b.begin()) && std::equal(b.begin() + 12, b.begin() + 16,
                                                                             reinterpret_cast<const uint8_t*>("IHDR"))) {
    uint64_t w = uint64_t(BE16(b, 16)) << 16 | BE16(b, 18), h = uint64_t(BE16(b, 20)) << 16 | BE16(b, 22);
    // A value above INT32_MAX would turn negative as an int; the largest int is reported instead,
    // so a limit check still sees it as huge.
    if (w > INT32_MAX || h > INT32_MAX) return ImageSize{INT32_MAX, INT32_MAX};
    return ImageSize{int(w), int(h)};
  }
  if (b.size() >= 10 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8' && (b[4] == '7' || b[4] == '9') &&
      b[5] == 'a') {
    // GIF stores its sizes low byte first, unlike the other two formats.
    return ImageSize{int(b[6] | b[7] << 8), int(b[8] | b[9] << 8)};
  }
  if (b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8) return JPEGSize(b);
  return std::nullopt;
}

Result<Image> DecodeImage(std::span<const uint8_t> bytes, int max_side) {
  auto size = PeekImageSize(bytes);
  if (!size) return ex::New("image: not PNG, JPEG or GIF");
  if (size->width < 1 || size->height < 1 || size->width > max_side || size->height > max_side) {
    return ex::New("image of ", size->width, " × ", size->height, " pixels is larger than ", max_side, " × ",
                   max_side);
  }
  int w = 0, h = 0, comp = 0;
  // The 4 asks for RGBA whatever the file holds; the deleter gives the buffer back to the library
  // that allocated it.
  std::unique_ptr<uint8_t, void (*)(void*)> px(stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp, 4),
                                               stbi_image_free);
  if (!px) return ex::New("image: ", stbi_failure_reason());
  // The decoder's own size must be the one checked (an animated or odd file
  // could disagree with its first header).
  if (w != size->width || h != size->height) return ex::New("image: size changed while decoding");
  Image img{w, h, {}};
  img.rgba.assign(px.get(), px.get() + size_t(w) * size_t(h) * 4);
  return img;
}

namespace {

void Put32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

// The checksum covers type and data but not the length, so those two are joined first.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  Put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

// `img.rgba` must hold width × height × 4 bytes, as rows are copied by pointer.
std::string EncodePNG(const Image& img) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32(ihdr, uint32_t(img.width));
  Put32(ihdr, uint32_t(img.height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  Chunk(out, "IHDR", ihdr);
  // Each row is preceded by filter type 0 (none).
  size_t stride = size_t(img.width) * 4;
  std::string raw;
  raw.reserve((stride + 1) * size_t(img.height));
  for (int y = 0; y < img.height; y++) {
    raw.push_back(0);
    raw.append(reinterpret_cast<const char*>(img.rgba.data()) + stride * size_t(y), stride);
  }
  // compressBound gives the worst case; compress2 then sets `len` to the real size, to which the
  // buffer is cut.
  uLongf len = compressBound(uLong(raw.size()));
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()),
            Z_DEFAULT_COMPRESSION);
  z.resize(len);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace velkor::desktop::appinfo
