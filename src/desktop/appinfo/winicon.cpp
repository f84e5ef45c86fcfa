/*
 * Reads version information and icons out of a program file on disk. FileVersionInfo and
 * PrivateExtractIcons map the file, let ReadResources list its resources and work on views into
 * that mapping, so the mapping must outlive every use of them and whatever is returned is a copy.
 * DecodeIconResource needs no file: it turns PNG or DIB bytes into a colour bitmap and a mask at
 * the stored size, then scales both to the size asked for.
 */
#include "desktop/appinfo/winicon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "desktop/appinfo/image.h"
#include "desktop/appinfo/pe.h"

namespace velkor::desktop::appinfo {

namespace {

// A read-only mapping of a whole file; games' programs can be large, and
// only the resource pages are touched.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    // The path names whatever its owner, any local user, put there: only a
    // regular file is opened for reading (a named pipe would hold the call
    // for ever, a device would be woken), checked and opened as one inode.
    int where = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (where < 0) return;
    struct stat st {};
    int fd = -1;
    if (::fstat(where, &st) == 0 && S_ISREG(st.st_mode)) {
      // An O_PATH descriptor can be neither read nor mapped, so the file is opened again through
      // its /proc link. That leads to the inode just checked, even if the path has been renamed or
      // replaced since.
      fd = ::open(("/proc/self/fd/" + std::to_string(where)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    ::close(where);
    if (fd < 0) return;
    // An empty file cannot be mapped; it leaves data_ null, and ok() then reports failure.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // The mapping stays valid after fd is closed below.
      void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(p);
        size_ = size_t(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  // A copy would unmap the same pages a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Little-endian reads without a bounds check: the caller must know that the bytes at o exist.
uint16_t U16(std::span<const uint8_t> b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }
uint32_t U32(std::span<const uint8_t> b, size_t o) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}

// The icon at its stored size before scaling.
struct Raw {
  Bitmap color;  // premultiplied when it carries alpha
  Bitmap mask;
};

std::optional<Raw> FromPNG(std::span<const uint8_t> data) {
  auto img = DecodeImage(data, 256);
  if (!img.Ok()) return std::nullopt;
  const Image& im = img.Value();
  Raw r;
  r.color = {im.width, im.height, std::vector<uint8_t>(im.rgba.size())};
  r.mask = {im.width, im.height, std::vector<uint8_t>(im.rgba.size())};
  for (size_t i = 0; i < im.rgba.size(); i += 4) {
    unsigned a = im.rgba[i + 3];
    // RGBA becomes BGRA, multiplied by alpha and rounded down: red 200 at alpha 128 gives 25600 /
    // 255 = 100.
    r.color.bgra[i] = uint8_t(im.rgba[i + 2] * a / 255);
    r.color.bgra[i + 1] = uint8_t(im.rgba[i + 1] * a / 255);
    r.color.bgra[i + 2] = uint8_t(im.rgba[i] * a / 255);
    r.color.bgra[i + 3] = uint8_t(a);
    // Only alpha 0 counts as transparent in the mask; a pixel with alpha 1 is already opaque
    // there.
    uint8_t m = a == 0 ? 0xff : 0;
    r.mask.bgra[i] = r.mask.bgra[i + 1] = r.mask.bgra[i + 2] = m;
  }
  return r;
}

// A device-independent bitmap: header, palette, colour rows bottom-up, then
// the 1-bit AND mask rows; the header's height counts both.
std::optional<Raw> FromDIB(std::span<const uint8_t> data) {
  // Covers every fixed header field read below, the last being the four bytes at 32.
  if (data.size() < 40) return std::nullopt;
  uint32_t hsize = U32(data, 0);
  int32_t w = int32_t(U32(data, 4)), h2 = int32_t(U32(data, 8));
  uint16_t bits = U16(data, 14);
  uint32_t compression = U32(data, 16), used = U32(data, 32);
  // A negative height, which marks a top-down bitmap, is refused here too. The limit of 512 allows
  // 256 colour rows and as many mask rows.
  if (hsize < 40 || hsize > data.size() || w < 1 || w > 256 || h2 < 2 || h2 > 512 || compression != 0) {
    return std::nullopt;
  }
  int h = h2 / 2;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  // A zero count means a full palette, so 4 bits give 16 colours; 24 and 32 bits have no palette,
  // whatever the count says.
  size_t colors = bits <= 8 ? (used ? used : (1u << bits)) : 0;
  if (colors > 256) return std::nullopt;
  size_t pal = hsize, xor_at = pal + colors * 4;
  // Rows are padded to 4 bytes: a width of 20 at 4 bits takes 80 bits, so 12 bytes, and its mask
  // row takes 4.
  size_t xor_stride = ((size_t(w) * bits + 31) / 32) * 4, and_stride = ((size_t(w) + 31) / 32) * 4;
  size_t and_at = xor_at + xor_stride * size_t(h);
  // Missing or cut-off mask rows only leave every pixel opaque in the mask, while cut-off colour
  // rows refuse the image.
  bool has_mask = and_at + and_stride * size_t(h) <= data.size();
  if (and_at > data.size()) return std::nullopt;
  Raw r;
  r.color = {w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  r.mask = {w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  bool alpha = false;
  for (int y = 0; y < h; y++) {
    size_t row = xor_at + xor_stride * size_t(h - 1 - y);
    for (int x = 0; x < w; x++) {
      uint8_t* px = &r.color.bgra[(size_t(y) * w + x) * 4];
      if (bits == 32) {
        std::copy_n(&data[row + size_t(x) * 4], 4, px);
        // One nonzero alpha byte is enough to treat the whole image as carrying alpha.
        alpha = alpha || px[3] != 0;
      } else if (bits == 24) {
        std::copy_n(&data[row + size_t(x) * 3], 3, px);
      } else {
        size_t bit = size_t(x) * bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shift 0, the low half. An index past the palette leaves the pixel black.
        unsigned v = (data[row + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (v < colors) std::copy_n(&data[pal + v * 4], 3, px);
      }
      bool transparent = has_mask && (data[and_at + and_stride * size_t(h - 1 - y) + x / 8] >> (7 - x % 8)) & 1;
      uint8_t* m = &r.mask.bgra[(size_t(y) * w + x) * 4];
      m[0] = m[1] = m[2] = transparent ? 0xff : 0;
    }
  }
  // Without this test, a 32-bit image whose alpha bytes are all zero would be multiplied to black.
  if (alpha) {
    for (size_t i = 0; i < r.color.bgra.size(); i += 4) {
      unsigned a = r.color.bgra[i + 3];
      for (int c = 0; c < 3; c++) r.color.bgra[i + c] = uint8_t(r.color.bgra[i + c] * a / 255);
    }
  }
  return r;
}

// Box averaging when shrinking, repeated pixels when enlarging.
Bitmap Scale(const Bitmap& src, int w, int h) {
  if (src.width == w && src.height == h) return src;
  Bitmap out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  double fx = double(src.width) / w, fy = double(src.height) / h;
  for (int i = 0; i < h; i++) {
    // Each box has at least one row, so n is never 0 below. From 48 to 32 rows the step is 1.5:
    // output row 0 takes source row 0, and row 1 takes rows 1 and 2.
    int y0 = int(i * fy), y1 = std::min(src.height, std::max(y0 + 1, int((i + 1) * fy)));
    for (int j = 0; j < w; j++) {
      int x0 = int(j * fx), x1 = std::min(src.width, std::max(x0 + 1, int((j + 1) * fx)));
      unsigned sum[4] = {0, 0, 0, 0}, n = 0;
      for (int y = y0; y < y1; y++) {
        for (int x = x0; x < x1; x++, n++) {
          for (int c = 0; c < 4; c++) sum[c] += src.bgra[(size_t(y) * src.width + x) * 4 + c];
        }
      }
      for (int c = 0; c < 4; c++) out.bgra[(size_t(i) * w + j) * 4 + c] = uint8_t(sum[c] / n);
    }
  }
  return out;
}

}  // namespace

std::optional<IconInfo> DecodeIconResource(std::span<const uint8_t> data, int width, int height) {
  static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length is tested first because the comparison reads 8 bytes; anything without the PNG
  // signature is tried as a DIB.
  std::optional<Raw> raw =
      data.size() >= 8 && std::equal(kPNG, kPNG + 8, data.begin()) ? FromPNG(data) : FromDIB(data);
  if (!raw) return std::nullopt;
  Bitmap mask = Scale(raw->mask, width, height);
  // A scaled mask stays two-valued: a pixel is transparent when most of
  // its box was.
  for (size_t i = 0; i < mask.bgra.size(); i += 4) {
    // Exactly half is not enough: two masked pixels of four average 510 / 4 = 127 and stay opaque,
    // three give 191 and become transparent.
    uint8_t m = mask.bgra[i] >= 0x80 ? 0xff : 0;
    mask.bgra[i] = mask.bgra[i + 1] = mask.bgra[i + 2] = m;
    mask.bgra[i + 3] = 0;
  }
  IconInfo info;
  info.hbmColor = std::make_shared<const Bitmap>(Scale(raw->color, width, height));
  info.hbmMask = std::make_shared<const Bitmap>(std::move(mask));
  return info;
}

std::optional<std::vector<uint8_t>> FileVersionInfo(const std::string& path) {
  Mapped file(path);
  if (!file.ok()) return std::nullopt;
  auto res = ReadResources(file.bytes());
  if (!res) return std::nullopt;
  for (const auto& r : *res) {
    // Copied, because r.data points into the mapping that ends with this call. Empty version
    // resources are passed over.
    if (r.type == kResourceVersion && !r.data.empty()) return std::vector<uint8_t>(r.data.begin(), r.data.end());
  }
  return std::nullopt;
}

// Writes *icon only when it returns 1. A file that maps but is not a PE file gives 0, not -1.
int PrivateExtractIcons(const std::string& path, int index, int width, int height, IconHandle* icon) {
  Mapped file(path);
  if (!file.ok()) return -1;
  auto res = ReadResources(file.bytes());
  if (!res) return 0;
  int n = 0;
  for (const auto& group : *res) {
    // n advances only on icon groups, so index counts groups from 0 in directory order; a negative
    // index matches none.
    if (group.type != kResourceGroupIcon || n++ != index) continue;
    auto entries = ReadGroupIcon(group.data);
    if (!entries) return 0;
    // Only the width guides the choice; the height matters just for scaling.
    int pick = NearestIconEntry(*entries, width);
    if (pick < 0) return 0;
    for (const auto& r : *res) {
      // A group entry refers to its image by number, so named icons cannot match. The first match
      // decides: if it does not decode, no other entry is tried.
      if (r.type != kResourceIcon || r.named || r.id != (*entries)[pick].id) continue;
      auto info = DecodeIconResource(r.data, width, height);
      if (!info) return 0;
      *icon = std::make_shared<const IconInfo>(std::move(*info));
      return 1;
    }
    return 0;
  }
  return 0;
}

}  // namespace velkor::desktop::appinfo
