/*
 * Finds the resources in a Windows program file and takes apart two kinds of them, version blocks
 * and icon groups. ReadResources checks the headers, collects the sections and lets Tree walk the
 * three directory levels, turning addresses into file offsets on the way. A caller then hands a
 * resource's bytes to QueryVersionValue or ReadGroupIcon, and the entries of the latter to
 * NearestIconEntry. Offsets are 64-bit and tested against the data before they are read, so
 * damaged input ends in an empty result.
 */
#include "desktop/appinfo/pe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velkor::desktop::appinfo {

namespace {

// Bounded little-endian reads: every one checks its range first.
struct Bytes {
  std::span<const uint8_t> b;
  // Subtracting rather than adding `off` and `n` keeps the test right even when their sum would
  // overflow.
  bool Has(uint64_t off, uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
  // Indexes directly, as U32 does; the range must have passed Has or Offset before.
  uint16_t U16(uint64_t off) const { return uint16_t(b[off] | b[off + 1] << 8); }
  uint32_t U32(uint64_t off) const {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
  }
};

struct Section {
  uint32_t va = 0, vsize = 0, raw_size = 0, raw_ptr = 0;
};

// A resource tree's entries are bounded in total: a looping or huge tree is
// refused rather than walked.
constexpr size_t kMaxResources = 65536;

class Tree {
 public:
  Tree(Bytes file, std::vector<Section> sections, uint32_t root_rva)
      : file_(file), sections_(std::move(sections)), root_rva_(root_rva) {}

  // On false, `out` may already hold some resources; ReadResources then drops them.
  bool Walk(std::vector<Resource>& out) {
    auto root = Offset(root_rva_, 16);
    if (!root) return false;
    root_ = *root;
    return Directory(0, 0, out, {});
  }

 private:
  // The file offset of `n` bytes at an address, inside one section's data.
  std::optional<uint64_t> Offset(uint64_t rva, uint64_t n) const {
    for (const auto& s : sections_) {
      // The size in the file counts, not the size in memory, since bytes past it aren't stored.
      // With a section at 0x1000 whose data starts at 0x200, address 0x1058 is file offset 0x258.
      if (rva < s.va || rva - s.va >= s.raw_size) continue;
      uint64_t off = uint64_t(s.raw_ptr) + (rva - s.va);
      if (rva - s.va + n > s.raw_size || !file_.Has(off, n)) return std::nullopt;
      return off;
    }
    return std::nullopt;
  }

  // Directories, names and data entries are given relative to the tree's root; only the resource
  // data itself has a plain address.
  std::optional<uint64_t> TreeOffset(uint32_t rel, uint64_t n) const { return Offset(uint64_t(root_rva_) + rel, n); }

  // What the levels above have settled about a resource. It is passed by value, so one branch
  // leaves nothing behind for its siblings.
  struct Key {
    uint32_t type = 0;
    bool named = false;
    std::u16string name;
    uint32_t id = 0;
  };

  // A name is a 16-bit count of UTF-16 units followed by the units, with no terminator.
  bool Name(uint32_t rel, std::u16string& out) const {
    auto at = TreeOffset(rel, 2);
    if (!at) return false;
    uint16_t len = file_.U16(*at);
    auto chars = TreeOffset(rel + 2, uint64_t(len) * 2);
    if (!chars) return false;
    out.clear();
    for (uint16_t i = 0; i < len; i++) out.push_back(char16_t(file_.U16(*chars + 2 * i)));
    return true;
  }

  // Level 0: types, 1: names, 2: languages; deeper trees are refused.
  bool Directory(uint32_t rel, int level, std::vector<Resource>& out, Key key) {
    if (level > 2) return false;
    auto dir = TreeOffset(rel, 16);
    if (!dir) return false;
    // Entries with a name and entries with an id are counted apart but stored in one run.
    uint32_t count = uint32_t(file_.U16(*dir + 12)) + file_.U16(*dir + 14);
    auto entries = TreeOffset(rel + 16, uint64_t(count) * 8);
    if (!entries) return false;
    for (uint32_t i = 0; i < count; i++) {
      uint64_t e = *entries + uint64_t(i) * 8;
      uint32_t name = file_.U32(e), target = file_.U32(e + 4);
      Key k = key;
      // The top bit says that the other 31 are the offset of a name instead of an id.
      bool named = name & 0x80000000u;
      if (level == 0) {
        if (named) continue;  // types of our own naming are never asked for
        k.type = name;
      } else if (level == 1) {
        k.named = named;
        if (named) {
          if (!Name(name & 0x7fffffffu, k.name)) return false;
        } else {
          k.id = name;
        }
      }
      // In the target the top bit marks a subdirectory; without it the offset leads to a data
      // entry, allowed only at the language level.
      if (target & 0x80000000u) {
        if (level == 2) return false;
        if (!Directory(target & 0x7fffffffu, level + 1, out, k)) return false;
        continue;
      }
      if (level != 2) return false;
      auto data = TreeOffset(target, 16);
      if (!data) return false;
      uint32_t rva = file_.U32(*data), size = file_.U32(*data + 4);
      auto at = Offset(rva, size);
      if (!at) return false;
      if (out.size() >= kMaxResources) return false;
      // A language given by name has no number and is stored as 0.
      out.push_back(Resource{k.type, k.named, k.name, k.id, uint16_t(named ? 0 : name), file_.b.subspan(*at, size)});
    }
    return true;
  }

  Bytes file_;
  std::vector<Section> sections_;
  uint32_t root_rva_;
  uint64_t root_ = 0;
};

}  // namespace

// Nullopt means no PE file or a damaged one; a sound file without resources gives an empty list.
std::optional<std::vector<Resource>> ReadResources(std::span<const uint8_t> bytes) {
  Bytes f{bytes};
  if (!f.Has(0, 64) || f.b[0] != 'M' || f.b[1] != 'Z') return std::nullopt;
  uint64_t pe = f.U32(0x3c);
  // Four signature bytes and the 20-byte file header after them.
  if (!f.Has(pe, 24) || f.U32(pe) != 0x00004550u) return std::nullopt;
  uint16_t nsections = f.U16(pe + 6), opt_size = f.U16(pe + 20);
  uint64_t opt = pe + 24;
  if (!f.Has(opt, opt_size) || opt_size < 2) return std::nullopt;
  uint16_t magic = f.U16(opt);
  uint64_t count_at, dirs_at;
  // The 32-bit and 64-bit optional headers place the directory count and the directories 16 bytes
  // apart.
  if (magic == 0x10b) {
    count_at = 92, dirs_at = 96;
  } else if (magic == 0x20b) {
    count_at = 108, dirs_at = 112;
  } else {
    return std::nullopt;
  }
  if (opt_size < count_at + 4) return std::nullopt;
  uint32_t ndirs = f.U32(opt + count_at);
  std::vector<Section> sections;
  // The section table follows the optional header, whose stated size is used, not one derived from
  // the kind.
  uint64_t table = opt + opt_size;
  if (!f.Has(table, uint64_t(nsections) * 40)) return std::nullopt;
  for (uint16_t i = 0; i < nsections; i++) {
    uint64_t s = table + uint64_t(i) * 40;
    // Filled in the order of Section's fields, which swaps the first two from their order in the
    // file.
    sections.push_back({f.U32(s + 12), f.U32(s + 8), f.U32(s + 16), f.U32(s + 20)});
  }
  // The resource directory is the third data directory.
  if (ndirs < 3 || opt_size < dirs_at + 3 * 8) return std::vector<Resource>{};
  // Entries are 8 bytes each, so the third starts at 16.
  uint32_t rva = f.U32(opt + dirs_at + 16), size = f.U32(opt + dirs_at + 20);
  if (rva == 0 || size == 0) return std::vector<Resource>{};
  std::vector<Resource> out;
  Tree tree(f, std::move(sections), rva);
  if (!tree.Walk(out)) return std::nullopt;
  return out;
}

namespace {

// One node of a version block: length, value length, type, key, value,
// children, each part aligned to 4 bytes from the block's start.
struct VersionNode {
  std::u16string key;
  uint64_t value_at = 0, value_end = 0;  // the value's bytes
  bool text = false;
  uint64_t children_at = 0, end = 0;
};

uint64_t Align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// `limit` is the end of the parent, so a child can't reach beyond it. A length below 6 is refused,
// which keeps a walk over siblings moving forward.
std::optional<VersionNode> ReadNode(Bytes b, uint64_t at, uint64_t limit) {
  if (at + 6 > limit || !b.Has(at, 6)) return std::nullopt;
  uint16_t len = b.U16(at), vlen = b.U16(at + 2), type = b.U16(at + 4);
  if (len < 6 || at + len > limit) return std::nullopt;
  VersionNode n;
  n.end = at + len;
  uint64_t p = at + 6;
  for (;;) {
    if (p + 2 > n.end) return std::nullopt;
    uint16_t c = b.U16(p);
    p += 2;
    if (c == 0) break;
    n.key.push_back(char16_t(c));
  }
  p = Align4(p);
  n.text = type == 1;
  // Text values count UTF-16 units, binary ones bytes; some tools write
  // bytes for text too, so the value is cut at the node's end.
  uint64_t vbytes = n.text ? uint64_t(vlen) * 2 : vlen;
  // Aligning may step past the end of a short node; the cut leaves an empty value then.
  n.value_at = std::min(p, n.end);
  n.value_end = std::min(p + vbytes, n.end);
  n.children_at = std::min(Align4(n.value_end), n.end);
  return n;
}

// Compares without regard to ASCII case. A unit of 128 or more never matches, and the test for b
// >= 0 keeps negative chars away from std::tolower.
bool KeyEquals(const std::u16string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char16_t a = key[i];
    char b = want[i];
    if (a < 128 && b >= 0 && std::tolower(int(a)) == std::tolower(int(b))) continue;
    return false;
  }
  return true;
}

}  // namespace

// Descends one node per path part: \StringFileInfo\040904b0\FileDescription takes three steps from
// the root. An empty path gives the root's own value.
std::optional<VersionValue> QueryVersionValue(std::span<const uint8_t> block, std::string_view path) {
  Bytes b{block};
  auto node = ReadNode(b, 0, block.size());
  if (!node) return std::nullopt;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '\\') {
      pos++;
      continue;
    }
    size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view want = path.substr(pos, end - pos);
    pos = end;
    std::optional<VersionNode> found;
    // Bounded: each child moves forward by at least 6 bytes.
    for (uint64_t at = node->children_at; at + 6 <= node->end;) {
      auto child = ReadNode(b, at, node->end);
      // A broken child ends the search at this level, as its length can't be used to find the next
      // one.
      if (!child) break;
      if (KeyEquals(child->key, want)) {
        found = child;
        break;
      }
      at = Align4(child->end);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  VersionValue v;
  v.text = node->text;
  if (v.text) {
    // Stops at the first zero, so the text is the same whether or not the stored length counts the
    // terminator.
    for (uint64_t p = node->value_at; p + 2 <= node->value_end; p += 2) {
      uint16_t c = b.U16(p);
      if (c == 0) break;
      v.chars.push_back(char16_t(c));
    }
  } else {
    v.bytes.assign(block.begin() + node->value_at, block.begin() + node->value_end);
  }
  return v;
}

// Entries are 14 bytes here, not the 16 of an ICO file, because a resource id takes the place of
// the file offset.
std::optional<std::vector<GroupIconEntry>> ReadGroupIcon(std::span<const uint8_t> data) {
  Bytes b{data};
  if (!b.Has(0, 6) || b.U16(2) != 1) return std::nullopt;
  uint16_t count = b.U16(4);
  if (!b.Has(6, uint64_t(count) * 14)) return std::nullopt;
  std::vector<GroupIconEntry> out;
  for (uint16_t i = 0; i < count; i++) {
    uint64_t e = 6 + uint64_t(i) * 14;
    GroupIconEntry g;
    // A stored 0 stands for 256, which doesn't fit the byte.
    g.width = data[e] ? data[e] : 256;
    g.height = data[e + 1] ? data[e + 1] : 256;
    g.bit_count = b.U16(e + 6);
    g.bytes = b.U32(e + 8);
    g.id = b.U16(e + 12);
    out.push_back(g);
  }
  return out;
}

// Gives the index of the best entry, or -1 when there are none.
int NearestIconEntry(const std::vector<GroupIconEntry>& entries, int size) {
  int best = -1;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    if (best < 0) {
      best = int(i);
      continue;
    }
    const auto& b = entries[best];
    int de = std::abs(e.width - size), db = std::abs(b.width - size);
    // The smaller distance wins, then the wider icon, then the deeper one. For 48, widths 32 and
    // 64 are both 16 away and 64 is taken; on a full tie the earlier entry stays.
    if (de != db ? de < db : e.width != b.width ? e.width > b.width : e.bit_count > b.bit_count) best = int(i);
  }
  return best;
}

}  // namespace velkor::desktop::appinfo
