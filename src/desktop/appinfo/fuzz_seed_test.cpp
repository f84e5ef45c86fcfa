// The fuzz targets' seeds, replayed as ordinary tests (both targets are
// linked in under other names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput PEFuzz
#include "desktop/appinfo/pe_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput ImageFuzz
#include "desktop/appinfo/image_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using velkor::desktop::appinfo::EncodePNG;
using velkor::desktop::appinfo::Image;

void Replay(int (*fn)(const uint8_t*, size_t), const std::vector<std::string>& seeds) {
  for (const auto& s : seeds) fn(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Put(std::string& s, size_t at, uint64_t v, int n) {
  if (s.size() < at + n) s.resize(at + n, '\0');
  for (int i = 0; i < n; i++) s[at + i] = char(v >> (8 * i));
}

// A minimal 64-bit PE file whose one section holds a resource tree with
// one resource of `type`, id 1, language 0x409.
std::string TinyPE(uint32_t type, const std::string& payload) {
  std::string f(0x200, '\0');
  f[0] = 'M', f[1] = 'Z';
  Put(f, 0x3c, 0x40, 4);
  Put(f, 0x40, 0x00004550, 4);
  Put(f, 0x46, 1, 2);      // one section
  Put(f, 0x54, 240, 2);    // optional header size
  Put(f, 0x58, 0x20b, 2);  // PE32+
  Put(f, 0x58 + 108, 16, 4);
  Put(f, 0x58 + 112 + 16, 0x1000, 4);  // resource directory address
  Put(f, 0x58 + 112 + 20, 0x100, 4);
  size_t sec = 0x58 + 240;
  f.replace(sec, 5, ".rsrc");
  Put(f, sec + 8, 0x200, 4);
  Put(f, sec + 12, 0x1000, 4);
  Put(f, sec + 16, 0x200, 4);
  Put(f, sec + 20, 0x200, 4);
  std::string r(0x200, '\0');
  auto dir = [&](size_t at, uint32_t id, uint32_t target) {
    Put(r, at + 14, 1, 2);
    Put(r, at + 16, id, 4);
    Put(r, at + 20, target, 4);
  };
  dir(0, type, 0x80000000u | 24);
  dir(24, 1, 0x80000000u | 48);
  dir(48, 0x409, 72);
  Put(r, 72, 0x1000 + 88, 4);
  Put(r, 76, payload.size(), 4);
  r.replace(88, payload.size(), payload);
  return f + r;
}

TEST(FuzzSeeds, PE) {
  std::string version("\x5c\0\x34\0\0\0", 6);
  Replay(PEFuzz, {TinyPE(16, version), TinyPE(14, std::string("\0\0\1\0\1\0\x30\x30\0\0\1\0\x20\0\0\0\0\0\1\0", 20)),
                  TinyPE(3, std::string("\x28\0\0\0\x30\0\0\0\x60\0\0\0\1\0\x20\0", 16)), "MZ", "",
                  std::string("\0\0\1\0\2\0", 6)});
  // The seed file is what it claims to be; cut short, it is refused.
  std::string pe = TinyPE(16, "abcd");
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  auto res = velkor::desktop::appinfo::ReadResources(span(pe));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ((*res)[0].type, 16u);
  EXPECT_EQ((*res)[0].id, 1u);
  EXPECT_EQ((*res)[0].language, 0x409);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*res)[0].data.data()), (*res)[0].data.size()), "abcd");
  EXPECT_FALSE(velkor::desktop::appinfo::ReadResources(span(pe.substr(0, 0x250))));
}

TEST(FuzzSeeds, Image) {
  std::string png = EncodePNG(Image{2, 2, std::vector<uint8_t>(16, 0x80)});
  std::string huge = png;
  huge.replace(16, 8, std::string("\0\1\x86\xa0\0\1\x86\xa0", 8));  // 100000 × 100000
  std::string gif("GIF89a\xff\x7f\xff\x7f\0\0\0", 13);
  std::string jpeg("\xff\xd8\xff\xe0\x00\x04..\xff\xc0\x00\x11\x08\x00\x10\x00\x10", 17);
  Replay(ImageFuzz, {png, huge, gif, jpeg, "\xff\xd8\xff", ""});
}

}  // namespace
