// Program files built here with the cross resource compiler and linker;
// their icons cross-checked with the resource tools.
#include "desktop/appinfo/appinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/base64/base64.h"
#include "desktop/appinfo/pe.h"

namespace velkor::desktop::appinfo {
namespace {

namespace fs = std::filesystem;

// Low byte first, the order ICO and DIB fields are stored in: 0x0118 is written as 18 01. Bits
// above the sixteenth are dropped by the narrowing.
void Put16(std::string& s, unsigned v) {
  s.push_back(char(v));
  s.push_back(char(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// One icon image: its pixels (RGBA, non-premultiplied), how it is stored,
// and which pixels the AND mask marks transparent.
struct IconPic {
  int size = 0;
  // How DIB and ICO store the picture. kMaskOnly24 writes three bytes a pixel, so whatever alpha
  // px returns is lost and only the AND mask can make a pixel transparent.
  enum Kind { kAlpha32, kMaskOnly24, kPNG } kind = kAlpha32;
  std::function<std::array<uint8_t, 4>(int x, int y)> px;
  // Read only by DIB; a PNG entry carries its transparency in its own alpha and ignores this.
  std::function<bool(int x, int y)> transparent = [](int, int) { return false; };
};

// An icon's bitmap as it lies in an ICO file: a 40-byte header, the colour rows, then a mask of
// one bit per pixel, with no file header in front.
std::string DIB(const IconPic& p) {
  int bits = p.kind == IconPic::kAlpha32 ? 32 : 24;
  std::string s;
  Put32(s, 40);
  Put32(s, p.size);
  // The header's height counts the colour rows and the mask rows together, so a 48-pixel icon says
  // 96.
  Put32(s, p.size * 2);
  Put16(s, 1);
  Put16(s, bits);
  // Six zero fields of four bytes fill the header from 16 bytes to the 40 it announced.
  for (int i = 0; i < 6; i++) Put32(s, 0);
  // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which round up to 4
  // words, or 16 bytes.
  size_t stride = ((size_t(p.size) * bits + 31) / 32) * 4;
  // A positive height means the bottom row is stored first, and the mask below follows the same
  // order.
  for (int y = p.size - 1; y >= 0; y--) {
    std::string row;
    for (int x = 0; x < p.size; x++) {
      auto c = p.px(x, y);
      // Bitmaps hold blue, green, red, while px answers in red, green, blue.
      row += {char(c[2]), char(c[1]), char(c[0])};
      if (bits == 32) row.push_back(char(c[3]));
    }
    row.resize(stride, '\0');
    s += row;
  }
  // Mask rows are padded to words too: 48 pixels need 6 bytes but take 8.
  size_t and_stride = ((size_t(p.size) + 31) / 32) * 4;
  for (int y = p.size - 1; y >= 0; y--) {
    std::string row(and_stride, '\0');
    for (int x = 0; x < p.size; x++) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      if (p.transparent(x, y)) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    }
    s += row;
  }
  return s;
}

// Lays out a 6-byte header, one 16-byte directory entry per picture, then the image data. The
// images are encoded first because each directory entry needs its image's length and offset.
std::string ICO(const std::vector<IconPic>& pics) {
  std::vector<std::string> images;
  for (const auto& p : pics) {
    if (p.kind == IconPic::kPNG) {
      Image img{p.size, p.size, {}};
      for (int y = 0; y < p.size; y++) {
        for (int x = 0; x < p.size; x++) {
          auto c = p.px(x, y);
          img.rgba.insert(img.rgba.end(), c.begin(), c.end());
        }
      }
      images.push_back(EncodePNG(img));
    } else {
      images.push_back(DIB(p));
    }
  }
  std::string s;
  Put16(s, 0);
  Put16(s, 1);
  Put16(s, unsigned(pics.size()));
  // Image data starts right after the directory: with three pictures at 6 + 48 = 54.
  uint32_t off = 6 + 16 * uint32_t(pics.size());
  for (size_t i = 0; i < pics.size(); i++) {
    // Width and height have one byte each, so 256 doesn't fit and is written as 0, which readers
    // take as 256.
    s.push_back(char(pics[i].size >= 256 ? 0 : pics[i].size));
    s.push_back(char(pics[i].size >= 256 ? 0 : pics[i].size));
    s += {'\0', '\0'};
    Put16(s, 1);
    Put16(s, pics[i].kind == IconPic::kMaskOnly24 ? 24 : 32);
    Put32(s, uint32_t(images[i].size()));
    Put32(s, off);
    off += uint32_t(images[i].size());
  }
  // Must keep the order of the directory, since the offsets were summed up in that order.
  for (const auto& im : images) s += im;
  return s;
}

// Gives each test a directory of its own, in which Build makes programs from resource scripts and
// Run calls the resource tools. Tests that need no cross tools stay outside this fixture, so they
// run even where it skips.
class AppInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still leads to TearDown, with dir_ left empty.
    if (std::string(VELKOR_WINDRES).empty() || std::string(VELKOR_MINGW_LD).empty()) {
      GTEST_SKIP() << "no cross resource compiler";
    }
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/appinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or could not make the directory; then there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // tool is started on the file.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  // Builds NAME.exe from a resource script; icons are written beside it.
  std::string Build(const std::string& name, const std::string& rc) {
    Write(name + ".rc", rc);
    // Works inside dir_ so that the icon names in the script resolve. The program holds resources
    // and no code, hence the entry address 0 given to the linker.
    std::string cmd = "cd '" + dir_ + "' && '" VELKOR_WINDRES "' " + name + ".rc -O coff -o " + name + ".o && '" +
                      VELKOR_MINGW_LD + "' -e 0 --subsystem windows " + name + ".o -o " + name + ".exe";
    // ASSERT_EQ can't be used in a function that returns a value, so a failed build is recorded
    // here and the caller goes on with the path.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir_ + "/" + name + ".exe";
  }

  // Returns what the command printed to its standard output, or an empty text when it could not be
  // started; callers judge the result by that text or by the files written.
  std::string Run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(("cd '" + dir_ + "' && " + cmd).c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // Waits for the command to end, so a file it writes, such as out.ico, is complete when Run
    // returns.
    pclose(f);
    return out;
  }

  std::string dir_;
};

// The script of a version resource. An empty `translation` leaves out the whole VarFileInfo block,
// which is how the cases without a translation table are made.
std::string Version(const std::string& blocks, const std::string& translation) {
  std::string rc = "1 VERSIONINFO\nFILEVERSION 1,0,0,0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n" + blocks + " END\n";
  if (!translation.empty()) rc += " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", " + translation + "\n END\n";
  return rc + "END\n";
}
// The key is language and code page as eight hex digits: 040704e4 matches the pair 0x407, 1252,
// since 1252 is 0x4e4.
std::string Block(const std::string& key, const std::string& desc) {
  return "  BLOCK \"" + key + "\"\n  BEGIN\n   VALUE \"FileDescription\", \"" + desc + "\\0\"\n  END\n";
}

// Each case settles one step of the lookup. In two_pairs the first pair has no block, so the
// second must be tried; in no_table_b0_first the e4 block stands first in the file, yet b0 wins;
// in unmatched a block exists, but under a language that neither a table nor the fixed keys name.
TEST_F(AppInfoTest, DescriptionFromVersionBlocks) {
  struct Case {
    std::string name, rc, want;
  } cases[] = {
      // The translation table comes first, then the two fixed blocks.
      {"translated", Version(Block("040904b0", "English") + Block("040704e4", "Deutsch"), "0x407, 1252"), "Deutsch"},
      {"two_pairs", Version(Block("041104b0", "Nihongo"), "0x407, 1252, 0x411, 1200"), "Nihongo"},
      {"no_table_e4", Version(Block("040904e4", "Only e4"), ""), "Only e4"},
      {"no_table_b0_first", Version(Block("040904e4", "E4") + Block("040904b0", "B0"), ""), "B0"},
      {"unmatched", Version(Block("041d04b0", "Svenska"), ""), ""},
      {"empty_text", Version(Block("040904b0", ""), ""), ""},
      {"none", "1 RCDATA { \"x\" }\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileDescription(Build(c.name, c.rc)), c.want) << c.name;
  }
  // Text beyond ASCII arrives as UTF-8.
  std::string rc = "#pragma code_page(65001)\n" + Version(Block("040904b0", "Café ☺"), "");
  EXPECT_EQ(FileDescription(Build("u", rc)), "Café ☺");
}

std::array<uint8_t, 4> Solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }

// Unpacks an icon text into pixels. A failure is recorded and an empty image returned, so callers
// assert the width before they look at pixels.
Image FromDataURL(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url.substr(0, 40);
  // The std::min keeps substr from throwing when the text is shorter than the prefix, as an empty
  // icon is.
  auto png = common::base64::Decode(url.substr(std::min(url.size(), prefix.size())));
  EXPECT_TRUE(png.has_value());
  if (!png) return {};
  auto img = DecodeImage(*png, 1024);
  EXPECT_TRUE(img.Ok());
  return img.Ok() ? img.Value() : Image{};
}

// The point must lie inside the image. The channels come back as int, so that gtest prints them as
// numbers.
std::array<int, 4> At(const Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Covers three kinds of stored icon: a bitmap with real alpha, a bitmap whose transparency is only
// in the mask, and a PNG. The group icon is also compared with what the independent tools extract.
TEST_F(AppInfoTest, IconsNearest48WithAlphaMaskAndPNG) {
  // A group of three: 16 red, 48 with alpha, 256 PNG; 48 is taken.
  IconPic alpha{48, IconPic::kAlpha32, [](int x, int y) {
                  // The left half is opaque, the upper right half-transparent and the lower right
                  // fully transparent; the points (0, 0), (40, 10) and (47, 47) below each hit one
                  // of them.
                  if (x < 24) return Solid(200, 100, 50, 255);
                  return y < 24 ? Solid(200, 100, 50, 128) : Solid(0, 0, 0, 0);
                }};
  IconPic red{16, IconPic::kAlpha32, [](int, int) { return Solid(255, 0, 0, 255); }};
  IconPic big{256, IconPic::kPNG, [](int, int) { return Solid(0, 0, 255, 255); }};
  // The 48-pixel entry stands in the middle, so taking simply the first, the last or the largest
  // would fail.
  Write("group.ico", ICO({red, alpha, big}));
  // All alpha zero: the mask's transparent 4-pixel border shows.
  IconPic masked{32, IconPic::kMaskOnly24, [](int, int) { return Solid(10, 200, 30, 0); },
                 [](int x, int y) { return x < 4 || y < 4 || x >= 28 || y >= 28; }};
  Write("masked.ico", ICO({masked}));
  Write("png.ico", ICO({big}));
  std::string rc = Version(Block("040904b0", "Iconic"), "0x409, 1200");
  std::string group = Build("group", "1 ICON \"group.ico\"\n" + rc);
  // This group has id 7 and the program no version resource, so the icon must be found without
  // relying on id 1 or on a description.
  std::string mask = Build("masked", "7 ICON \"masked.ico\"\n");
  std::string png = Build("png", "1 ICON \"png.ico\"\n");

  // The resource tools see what our reader sees.
  std::string listed = Run("'" VELKOR_WRESTOOL "' -l group.exe");
  // Type 14 is a group icon and type 16 a version resource.
  EXPECT_NE(listed.find("--type=14"), std::string::npos) << listed;
  EXPECT_NE(listed.find("--type=16"), std::string::npos) << listed;
  // out.ico is used twice: for the listing just below and for the pixel comparison further down.
  Run("'" VELKOR_WRESTOOL "' -x -t14 group.exe > out.ico");
  std::string tools = Run("'" VELKOR_ICOTOOL "' -l out.ico");
  for (const char* s : {"--width=16 --height=16", "--width=48 --height=48", "--width=256 --height=256"}) {
    EXPECT_NE(tools.find(s), std::string::npos) << tools;
  }

  AppInfo info = ReadAppInfo(group);
  EXPECT_EQ(info.Name, "Iconic");
  Image a = FromDataURL(info.Icon);
  ASSERT_EQ(a.width, 48);
  ASSERT_EQ(a.height, 48);
  EXPECT_EQ(At(a, 0, 0), (std::array<int, 4>{200, 100, 50, 255}));
  EXPECT_EQ(At(a, 47, 47), (std::array<int, 4>{0, 0, 0, 0}));
  // Premultiplied and undone: within the rounding of alpha 128.
  auto half = At(a, 40, 10);
  EXPECT_EQ(half[3], 128);
  // For example, 200 at alpha 128 premultiplies to 100 and comes back as 100 × 255 / 128 = 199,
  // one off.
  for (int c = 0; c < 3; c++) EXPECT_NEAR(half[c], (std::array<int, 3>{200, 100, 50})[c], 2) << c;
  // And against the tools' own extraction of the same entry.
  Run("'" VELKOR_ICOTOOL "' -x -w 48 -o x48.png out.ico");
  std::ifstream f(dir_ + "/x48.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto theirs = DecodeImage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, 256);
  ASSERT_TRUE(theirs.Ok());
  // Two opaque points, one fully transparent (30, 30) and one half-transparent (40, 10).
  for (auto [x, y] : {std::pair{0, 0}, {30, 30}, {40, 10}, {10, 40}}) {
    auto t = At(theirs.Value(), x, y), o = At(a, x, y);
    EXPECT_EQ(t[3], o[3]) << x << "," << y;
    // Where alpha is 0 the colour can't be seen and the tools may keep another one, so it isn't
    // compared.
    for (int c = 0; c < 3 && t[3]; c++) EXPECT_NEAR(t[c], o[c], 2) << x << "," << y;
  }

  // The 32-pixel icon comes out at 48, so its 4-pixel border grows to 6: (0, 0) and (47, 24) lie
  // in it, (24, 24) does not.
  Image m = FromDataURL(ExeIcon(mask));
  ASSERT_EQ(m.width, 48);
  EXPECT_EQ(At(m, 0, 0)[3], 0);
  EXPECT_EQ(At(m, 47, 24)[3], 0);
  // Opaque although px gave alpha 0: the 24-bit image has no alpha, so the mask decides.
  EXPECT_EQ(At(m, 24, 24), (std::array<int, 4>{10, 200, 30, 255}));

  // 256 × 256 is accepted and comes at 48 × 48.
  Image p = FromDataURL(ExeIcon(png));
  ASSERT_EQ(p.width, 48);
  EXPECT_EQ(At(p, 20, 20), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST_F(AppInfoTest, CacheByLowerCasePath) {
  // The capital letter in the name makes the path differ from its lower-case form.
  std::string path = Build("Cached", Version(Block("040904b0", "First"), ""));
  AppInfo first = GetAppInfo(path);
  EXPECT_EQ(first.Name, "First");
  EXPECT_EQ(first.Icon, "");
  // The file changes; every spelling of its path keeps the first record.
  Build("Cached", Version(Block("040904b0", "Second"), ""));
  std::string upper = path;
  // On a case-sensitive file system nothing exists under the upper-case path, so only the cache
  // can give the right answer for it.
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(GetAppInfo(path), first);
  EXPECT_EQ(GetAppInfo(upper), first);
  // Letters beyond ASCII are lowered too, not just A to Z.
  EXPECT_EQ(LowerPath("C:\\GAMES\\ÉCOLE.EXE"), "c:\\games\\école.exe");

  // Files that are not PE, or missing ones, give empty texts (cached too);
  // pseudo-programs and the empty path are not looked at.
  Write("text.exe", "MZ but nothing more");
  EXPECT_EQ(GetAppInfo(dir_ + "/text.exe"), AppInfo{});
  EXPECT_EQ(GetAppInfo(dir_ + "/missing.exe"), AppInfo{});
  // The file appears only after the miss was cached, so the record stays empty.
  Build("missing", Version(Block("040904b0", "Late"), ""));
  EXPECT_EQ(GetAppInfo(dir_ + "/missing.exe"), AppInfo{});
  EXPECT_EQ(GetAppInfo(":system"), AppInfo{});
  EXPECT_EQ(GetAppInfo(""), AppInfo{});
  EXPECT_EQ(json::Marshal(AppInfo{"n", "i"}).Value(), R"({"name":"n","icon":"i"})");
}

// A program's path names whatever its owner (any local user) put there
// since: a named pipe, or a link to one, is not opened for reading, which
// would wait for a writer for ever; the answer is empty at once.
TEST(AppInfoPaths, NoFileIsNotOpened) {
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/appinfo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, pipe = dir + "/game.exe", link = dir + "/linked.exe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, link);
  for (const std::string& path : {pipe, link}) {
    // The call runs on its own thread so that the test can give up on it. Without
    // std::launch::async it might be deferred, and wait_for would not start it.
    auto asked = std::async(std::launch::async, [path] { return GetAppInfo(path); });
    bool answered = asked.wait_for(20s) == std::future_status::ready;
    // A future from std::async waits for its thread when destroyed, so the loop can't simply move
    // on from a stuck call.
    if (!answered) {
      // A writer lets a reader stuck in its open go, so the test ends.
      int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      asked.wait();
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(answered) << path << " was opened and waited for a writer";
    EXPECT_EQ(asked.get(), AppInfo{}) << path;
  }
  fs::remove_all(dir);
}

TEST(IconImage, Rules) {
  // Builds an icon in memory, its colours in blue, green, red, alpha order. An empty `mask` means
  // no mask bitmap at all, not an all-black one.
  auto icon = [](int w, int h, std::vector<uint8_t> color, std::vector<uint8_t> mask) {
    auto info = std::make_shared<IconInfo>();
    info->hbmColor = std::make_shared<Bitmap>(Bitmap{w, h, std::move(color)});
    if (!mask.empty()) info->hbmMask = std::make_shared<Bitmap>(Bitmap{w, h, std::move(mask)});
    return IconHandle(info);
  };
  // Premultiplication undone only for alpha 1..254; colours above their
  // alpha are clamped rather than wrapped.
  auto img = IconImage(icon(4, 1, {10, 20, 30, 0, 64, 32, 16, 128, 255, 0, 0, 255, 200, 200, 200, 100}, {}));
  ASSERT_TRUE(img);
  // The second pixel's 64, 32, 16 at alpha 128 become 127, 63, 31, then swap to red first. The
  // last would be 200 × 255 / 100 = 510 and is held at 255.
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{30, 20, 10, 0, 31, 63, 127, 128, 0, 0, 255, 255, 255, 255, 255, 100}));
  // No alpha: the mask decides; without a mask everything is opaque.
  img = IconImage(icon(2, 1, {1, 2, 3, 0, 4, 5, 6, 0}, {0, 0, 0, 0, 255, 255, 255, 0}));
  // A black mask pixel gives alpha 255, a white one alpha 0.
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
  img = IconImage(icon(1, 1, {1, 2, 3, 0}, {}));
  EXPECT_EQ(img->rgba, (std::vector<uint8_t>{3, 2, 1, 255}));
  // 1 to 256 pixels each way.
  EXPECT_FALSE(IconImage(icon(257, 1, std::vector<uint8_t>(257 * 4), {})));
  EXPECT_FALSE(IconImage(icon(0, 0, {}, {})));
  EXPECT_TRUE(IconImage(icon(256, 256, std::vector<uint8_t>(256 * 256 * 4), {})));
  EXPECT_FALSE(IconImage(nullptr));
}


TEST(DecodeImage, RefusesClaimedSizeBeforeDecoding) {
  std::string png = EncodePNG(Image{2, 3, std::vector<uint8_t>(24, 7)});
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  auto ok = DecodeImage(span(png), 1024);
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Value().width, 2);
  EXPECT_EQ(ok.Value().height, 3);
  // All four channels are 7, so a detour through premultiplied colours would show up here.
  EXPECT_EQ(ok.Value().rgba, std::vector<uint8_t>(24, 7));
  // A few dozen bytes that claim 1025 × 4 or 50000 × 50000 are refused from
  // the header alone.
  for (auto [w, h] : {std::pair{1025u, 4u}, {4u, 1025u}, {50000u, 50000u}}) {
    std::string big = png;
    for (int i = 0; i < 4; i++) {
      // The header holds the width at byte 16 and the height at byte 20, highest byte first: 1025
      // becomes 00 00 04 01. The chunk's checksum is left as it was.
      big[16 + i] = char(w >> (24 - 8 * i));
      big[20 + i] = char(h >> (24 - 8 * i));
    }
    auto r = DecodeImage(span(big), 1024);
    ASSERT_FALSE(r.Ok());
    // The text is checked because a failure inside the decoder would be an error too; only this
    // message shows that the size check refused it.
    EXPECT_NE(r.Err().Text().find("larger than 1024"), std::string::npos) << r.Err().Text();
  }
  std::string gif("GIF89a\xd0\x07\x0a\x00\0\0\0", 13);                              // 2000 × 10
  // One small segment precedes the frame header, so the reader has to step over it. The bytes end
  // exactly after the width.
  std::string jpeg("\xff\xd8\xff\xe0\x00\x04..\xff\xc0\x00\x11\x08\x10\x00\x10\x00", 17);  // 4096 × 4096
  for (const auto& claim : {gif, jpeg}) {
    auto r = DecodeImage(span(claim), 1024);
    ASSERT_FALSE(r.Ok());
    EXPECT_NE(r.Err().Text().find("larger than 1024"), std::string::npos) << r.Err().Text();
  }
  EXPECT_FALSE(DecodeImage(span("not an image"), 1024).Ok());
}

}  // namespace
}  // namespace velkor::desktop::appinfo
