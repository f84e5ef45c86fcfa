/*
 * Builds the trie breadth-first from sorted keys and walks it by counting bits instead of
 * following pointers. A node's number is its place in the build queue; it indexes leaves_ and
 * equals the count of closing 1-bits before the node's list, so a label's index is its bit
 * position minus the node number. Has and Keys reach a child through CountZeros, which gives its
 * number, and SelectIthOne, which finds where its list starts. Both rely on ranks_ and selects_,
 * which are derived from the finished bitmap.
 */
#include "common/domain/succinct_set.h"

#include <array>
#include <bit>

namespace velkor::common::domain {

namespace {

struct Tables {
  std::array<uint64_t, 65> below;          // the i lowest bits set
  std::array<std::array<uint8_t, 8>, 256> select;  // position of the k-th set bit of a byte, or 8
  Tables() {
    for (int i = 0; i < 64; i++) below[i] = (uint64_t{1} << i) - 1;
    below[64] = ~uint64_t{0};
    for (int b = 0; b < 256; b++) {
      int k = 0;
      select[b].fill(8);
      for (int bit = 0; bit < 8; bit++) {
        if (b & (1 << bit)) select[b][k++] = bit;
      }
    }
  }
};

// Built before main, read-only afterwards.
const Tables kTables;

// Words are added even for a 0-bit, so the bitmap covers it. leaves_ is only given 1-bits and may
// end early, which Leaf allows for.
void SetBit(std::vector<uint64_t>& words, size_t i, bool value) {
  while (i / 64 >= words.size()) words.push_back(0);
  if (value) words[i / 64] |= uint64_t{1} << (i % 64);
}

// A node waiting to be written: keys[s, e) agree in their first col bytes.
struct QElt {
  size_t s, e, col;
};

}  // namespace

// For the keys a and ab the bitmap reads 0 1 0 1 1, the labels are "ab" and leaf bits 1 and 2 are
// set. An empty list still writes the root's closing bit.
SuccinctSet::SuccinctSet(const std::vector<std::string>& keys) {
  std::vector<QElt> queue{{0, keys.size(), 0}};
  size_t bit = 0;
  for (size_t k = 0; k < queue.size(); k++) {
    // Copied, because the push_back below may move the queue's storage.
    QElt q = queue[k];
    // A key that ends here is a prefix of the others and so sorts first. As keys are distinct
    // there is at most one, and a single check is enough.
    if (q.s < q.e && keys[q.s].size() == q.col) {
      SetBit(leaves_, k, true);
      q.s++;
    }
    for (size_t j = q.s; j < q.e;) {
      size_t from = j;
      char c = keys[from][q.col];
      while (j < q.e && keys[j][q.col] == c) j++;
      queue.push_back({from, j, q.col + 1});
      labels_.push_back(c);
      SetBit(label_bitmap_, bit++, false);
    }
    SetBit(label_bitmap_, bit++, true);
  }
  // Rank per word (1-bits before it, then the total) and the position of
  // every 32nd 1-bit.
  int32_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); w++) {
    ranks_.push_back(ones);
    uint64_t word = label_bitmap_[w];
    while (word) {
      int pos = std::countr_zero(word);
      if (ones % 32 == 0) selects_.push_back(int32_t(w * 64 + pos));
      ones++;
      word &= word - 1;
    }
  }
  ranks_.push_back(ones);
}

size_t SuccinctSet::CountZeros(size_t pos) const {
  size_t w = pos / 64;
  size_t ones = ranks_[w];
  if (w < label_bitmap_.size()) ones += std::popcount(label_bitmap_[w] & kTables.below[pos % 64]);
  return pos - ones;
}

size_t SuccinctSet::SelectIthOne(size_t i) const {
  // The sample names the word holding 1-bit number i rounded down to a multiple of 32, so the scan
  // starts at or before the target. i must be below the total count.
  size_t w = size_t(selects_[i / 32]) / 64;
  while (size_t(ranks_[w + 1]) <= i) w++;
  size_t r = i - ranks_[w];
  uint64_t word = label_bitmap_[w];
  size_t offset = 0;
  size_t low32 = std::popcount(word & 0xFFFFFFFFu);
  if (r >= low32) {
    r -= low32;
    word >>= 32;
    offset = 32;
  }
  size_t low16 = std::popcount(word & 0xFFFFu);
  if (r >= low16) {
    r -= low16;
    word >>= 16;
    offset += 16;
  }
  size_t low8 = std::popcount(word & 0xFFu);
  if (r < low8) return w * 64 + offset + kTables.select[word & 0xFF][r];
  return w * 64 + offset + 8 + kTables.select[(word >> 8) & 0xFF][r - low8];
}

bool SuccinctSet::Has(std::string_view key) const {
  if (label_bitmap_.empty()) return false;
  size_t node = 0, pos = 0;
  for (char ch : key) {
    auto c = static_cast<uint8_t>(ch);
    for (;; pos++) {
      if (Bit(pos)) return false;
      auto label = static_cast<uint8_t>(labels_[pos - node]);
      if (label == kSubdomainMarker) return true;
      // The marker counts only at a dot and only where it ends a key: with a.b stored as "b.a"
      // plus 0x0A, the key "b.a.c" matches here and "b.ac" does not.
      if (label == kSuffixMarker && c == '.' && Leaf(CountZeros(pos + 1))) return true;
      if (label == c) break;
    }
    // Each 0-bit adds one node in queue order, so the zeros up to and including this edge give the
    // child's number.
    node = CountZeros(pos + 1);
    pos = SelectIthOne(node - 1) + 1;
  }
  if (Leaf(node)) return true;
  for (;; pos++) {
    if (Bit(pos)) return false;
    auto label = static_cast<uint8_t>(labels_[pos - node]);
    if (label == kSuffixMarker || label == kSubdomainMarker) return true;
  }
}

std::vector<std::string> SuccinctSet::Keys() const {
  std::vector<std::string> out;
  if (label_bitmap_.empty()) return out;
  // Depth-first, children in label order, so keys come out ascending.
  struct Frame {
    size_t node, pos;
  };
  std::string path;
  std::vector<Frame> stack{{0, 0}};
  if (Leaf(0)) out.push_back(path);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (Bit(f.pos)) {
      stack.pop_back();
      // The last path byte is the edge into the finished node; the root has none.
      if (!path.empty() && !stack.empty()) path.pop_back();
      continue;
    }
    path.push_back(labels_[f.pos - f.node]);
    size_t child = CountZeros(f.pos + 1);
    // Advance before the push below, which may move the stack and leave f dangling.
    f.pos++;
    if (Leaf(child)) out.push_back(path);
    stack.push_back({child, ListStart(child)});
  }
  return out;
}

namespace {
// Leaves and LabelBitmap refer to the set's own vectors, so this must not outlive the set. The
// order of the visits is the order of the serialised fields.
struct SuccinctSetData {
  uint8_t Reserved = 0;
  const std::vector<uint64_t>& Leaves;
  const std::vector<uint64_t>& LabelBitmap;
  std::vector<uint8_t> Labels;
  template <class V>
  void Fields(V&& visit) const {
    visit("Reserved", Reserved);
    visit("Leaves", Leaves);
    visit("LabelBitmap", LabelBitmap);
    visit("Labels", Labels);
  }
};
}  // namespace

Error SuccinctSet::Write(io::Writer& w) const {
  SuccinctSetData data{0, leaves_, label_bitmap_, std::vector<uint8_t>(labels_.begin(), labels_.end())};
  return varbin::Write(w, binary::BigEndian(), data);
}

size_t SuccinctSet::Bytes() const {
  return (leaves_.capacity() + label_bitmap_.capacity()) * sizeof(uint64_t) + labels_.capacity() +
         (ranks_.capacity() + selects_.capacity()) * sizeof(int32_t);
}

}  // namespace velkor::common::domain
