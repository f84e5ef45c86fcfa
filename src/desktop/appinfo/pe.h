// A portable reader of the resources of Windows program files: the
// resource tree of the ".rsrc" section, version information blocks and
// icon groups. Every offset is checked against the file; input that does
// not fit is refused, never trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::desktop::appinfo {

inline constexpr uint32_t kResourceIcon = 3;
inline constexpr uint32_t kResourceVersion = 16;
inline constexpr uint32_t kResourceGroupIcon = 14;

struct Resource {
  uint32_t type = 0;
  bool named = false;     // a name text in place of an id
  std::u16string name;    // when named
  uint32_t id = 0;        // when not named
  uint16_t language = 0;
  std::span<const uint8_t> data;  // a view into the file's bytes
};

// The resources of a PE file, in directory order (named entries before ids,
// as the file lists them). nullopt when the bytes are not a PE file or its
// resource tree does not fit; a PE file without resources gives an empty list.
std::optional<std::vector<Resource>> ReadResources(std::span<const uint8_t> file);

// A version information block: the value under a path of keys such as
// "\VarFileInfo\Translation" or "\StringFileInfo\040904b0\FileDescription"
// (keys compared without regard to ASCII case). Binary values come as their
// bytes, text values as their UTF-16 code units up to the first zero.
struct VersionValue {
  bool text = false;
  std::vector<uint8_t> bytes;
  std::u16string chars;
};
std::optional<VersionValue> QueryVersionValue(std::span<const uint8_t> block, std::string_view path);

// One entry of an icon group.
struct GroupIconEntry {
  int width = 0;   // 256 where the byte says 0
  int height = 0;
  uint16_t bit_count = 0;
  uint32_t bytes = 0;
  uint16_t id = 0;
};
std::optional<std::vector<GroupIconEntry>> ReadGroupIcon(std::span<const uint8_t> data);
// The entry nearest to `size` pixels: the smallest difference in width,
// then the larger image, then more bits per pixel; -1 for none.
int NearestIconEntry(const std::vector<GroupIconEntry>& entries, int size);

}  // namespace velkor::desktop::appinfo
