// Program files' version information and icons in the shape of the
// system's version and icon functions, read from the file's own resources
// (pe.h) so that it works on any platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::desktop::appinfo {

// The file's first version information block; nullopt when the file cannot
// be read, is not a PE file or carries none (the system's size 0).
std::optional<std::vector<uint8_t>> FileVersionInfo(const std::string& path);

// A bitmap as the system describes and copies it: 4 bytes per pixel (blue,
// green, red, alpha), rows top-down.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

// The system's icon information record. The colour bitmap of an icon with
// alpha holds premultiplied colours, as the system's scaled icons do; the
// mask's first byte per pixel is 0 where the icon is opaque.
struct IconInfo {
  int32_t fIcon = 1;
  uint32_t xHotspot = 0;
  uint32_t yHotspot = 0;
  std::shared_ptr<const Bitmap> hbmMask;
  std::shared_ptr<const Bitmap> hbmColor;
};
using IconHandle = std::shared_ptr<const IconInfo>;

// The icon of the file's icon group number `index`, its entry nearest to
// width × height chosen and scaled to that size. Returns the number of
// icons extracted: 0 when there is none, -1 when the file cannot be read.
int PrivateExtractIcons(const std::string& path, int index, int width, int height, IconHandle* icon);

// One icon image as stored in an icon resource (a DIB with its AND mask, or
// PNG), scaled to width × height; nullopt when it cannot be decoded.
std::optional<IconInfo> DecodeIconResource(std::span<const uint8_t> data, int width, int height);

}  // namespace velkor::desktop::appinfo
