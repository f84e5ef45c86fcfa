// Set algebra on lists of inclusive integer ranges.
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

namespace velkor::common::ranges {

template <class N>
struct Range {
  N Start;
  N End;
  bool operator==(const Range&) const = default;
};

template <class N>
Range<N> NewRange(N start, N end) {
  return Range<N>{start, end};
}

// Sorts and merges overlapping and adjacent ranges, in place.
template <class N>
std::vector<Range<N>> Merge(std::vector<Range<N>> ranges) {
  if (ranges.empty()) return ranges;
  std::sort(ranges.begin(), ranges.end(), [](const Range<N>& a, const Range<N>& b) { return a.Start < b.Start; });
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); i++) {
    Range<N>& cur = ranges[out];
    // cur.End + 1 < Start, written so that it cannot wrap at N's maximum: a
    // range ending at the maximum already covers everything after it.
    bool separate = cur.End != std::numeric_limits<N>::max() && ranges[i].Start > cur.End &&
                    ranges[i].Start - cur.End > 1;
    if (separate) {
      ranges[++out] = ranges[i];
    } else if (ranges[i].End > cur.End) {
      cur.End = ranges[i].End;
    }
  }
  ranges.resize(out + 1);
  return ranges;
}

// The complement of the list within [start, end]; an empty list gives an empty list.
template <class N>
std::vector<Range<N>> Revert(N start, N end, std::vector<Range<N>> ranges) {
  if (ranges.empty()) return ranges;
  ranges = Merge(std::move(ranges));
  std::vector<Range<N>> out;
  if (start < ranges.front().Start) out.push_back({start, static_cast<N>(ranges.front().Start - 1)});
  for (size_t i = 1; i < ranges.size(); i++) {
    // Merged ranges are separated by at least one value, so End + 1 cannot wrap.
    out.push_back({static_cast<N>(ranges[i - 1].End + 1), static_cast<N>(ranges[i].Start - 1)});
  }
  if (ranges.back().End < end) out.push_back({static_cast<N>(ranges.back().End + 1), end});
  return out;
}

// The values of ranges that lie in no range of removed, merged.
template <class N>
std::vector<Range<N>> Exclude(std::vector<Range<N>> ranges, std::vector<Range<N>> removed) {
  ranges = Merge(std::move(ranges));
  if (ranges.empty()) return ranges;
  removed = Merge(std::move(removed));
  if (removed.empty()) return ranges;
  std::vector<Range<N>> out;
  size_t j = 0;
  for (const Range<N>& r : ranges) {
    N start = r.Start;
    bool done = false;
    while (j < removed.size() && removed[j].End < start) j++;
    for (size_t k = j; k < removed.size() && removed[k].Start <= r.End; k++) {
      if (removed[k].Start > start) out.push_back({start, static_cast<N>(removed[k].Start - 1)});
      if (removed[k].End >= r.End) {
        done = true;  // removed runs past this range: nothing of it remains
        break;
      }
      start = static_cast<N>(removed[k].End + 1);
    }
    if (!done) out.push_back({start, r.End});
  }
  return Merge(std::move(out));
}

}  // namespace velkor::common::ranges
