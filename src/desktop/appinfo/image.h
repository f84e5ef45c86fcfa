// Images for the front end and the jump list: non-premultiplied RGBA,
// decoded from PNG, JPEG or GIF only after their header's size passed the
// caller's limit (a small file can claim a huge image), and written as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::appinfo {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4, rows top-down
};

struct ImageSize {
  int width = 0;
  int height = 0;
};
// The size the header claims, without decoding; nullopt for bytes that are
// not an image of a known kind.
std::optional<ImageSize> PeekImageSize(std::span<const uint8_t> bytes);

// Refuses images wider or taller than `max_side` before any pixel is decoded.
Result<Image> DecodeImage(std::span<const uint8_t> bytes, int max_side);

std::string EncodePNG(const Image& image);

}  // namespace velkor::desktop::appinfo
