// Jump-list icon files: any PNG, JPEG or GIF up to 1,024 × 1,024 pixels
// (the size its header claims is checked before decoding), fitted into
// 48 × 48 and written as a one-image ICO file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/exceptions/exceptions.h"
#include "desktop/appinfo/image.h"
#include "runtime/clock.h"

namespace velkor::desktop::jumplist {

inline constexpr int kIconSize = 48;
inline constexpr int kMaxImageSide = 1024;
inline constexpr size_t kMaxIconBody = 4 << 20;

// Fits the image into size × size, centred, by box averaging (repeating
// pixels when enlarging); transparent where it does not reach.
appinfo::Image ScaleImage(const appinfo::Image& src, int size);
// The ICO layout around one PNG image of size × size.
std::string IcoFromPNG(const std::string& png, int size);
Result<std::string> IcoFromImage(std::span<const uint8_t> bytes);

// 8 lower-case hexadecimal digits: the first 4 bytes of the SHA-256 digest.
std::string ShortDigest(std::string_view data);

// "<key>-<digest of the ICO>.ico" in the folder, written when missing.
Result<std::string> JumpIconFromDataURL(const std::string& folder, const std::string& key, const std::string& url);

// An HTTP GET: the status and at most `limit` bytes of the body, or an error.
struct Fetched {
  int status = 0;
  std::string body;
};
using Fetcher = std::function<Result<Fetched>(const std::string& url, size_t limit)>;

// "title-<id>-<digest of the address>.ico", fetched again when older than
// 7 days (by the wall clock).
Result<std::string> JumpTitleIcon(const std::string& folder, const std::string& id, const std::string& url,
                                  const Fetcher& fetch, runtime::Clock& clock);

}  // namespace velkor::desktop::jumplist
