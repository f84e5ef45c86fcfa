// A set of byte strings stored as a level-order succinct trie: per node one
// 0-bit per child (children in ascending label order) and a closing 1-bit,
// one label byte per edge, one leaf bit per node, and rank and select
// indexes over the bitmap so a child is reached in constant time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/varbin/varbin.h"

namespace velkor::common::domain {

inline constexpr uint8_t kSuffixMarker = 0x0A;     // the name and every name under it
inline constexpr uint8_t kSubdomainMarker = 0x0D;  // every name under the name

class SuccinctSet {
 public:
  SuccinctSet() = default;
  // keys: sorted ascending by bytes and distinct.
  explicit SuccinctSet(const std::vector<std::string>& keys);

  // The lookup walk, markers included (see matcher.h for their meaning).
  bool Has(std::string_view key) const;
  // Every stored key, ascending.
  std::vector<std::string> Keys() const;
  // The serialised form: Reserved 0, Leaves, LabelBitmap, Labels (varbin, big-endian).
  Error Write(io::Writer& w) const;

  // Memory held by the set, in bytes.
  size_t Bytes() const;

 private:
  bool Leaf(size_t node) const { return node / 64 < leaves_.size() && (leaves_[node / 64] >> (node % 64)) & 1; }
  bool Bit(size_t pos) const { return (label_bitmap_[pos / 64] >> (pos % 64)) & 1; }
  size_t CountZeros(size_t pos) const;
  size_t SelectIthOne(size_t i) const;
  size_t ListStart(size_t node) const { return node == 0 ? 0 : SelectIthOne(node - 1) + 1; }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::string labels_;
  std::vector<int32_t> ranks_;
  std::vector<int32_t> selects_;
};

}  // namespace velkor::common::domain
