// Does a name equal one of a list of full domains, or fall under one of a
// list of suffixes? Built once, immutable, then asked once per connection or
// query from any number of tasks. Bytes are compared exactly: callers
// lower-case the names they ask about.
//
// Keys are reversed names: a full domain d is reverse(d); a suffix x is
// reverse(x) + 0x0A (x itself and every name ending in "." x); a suffix .x is
// reverse(x) + "." + 0x0D (every name ending in .x, and .x itself).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/domain/succinct_set.h"

namespace velkor::common::domain {

class Matcher {
 public:
  // With legacy set, a suffix x is stored as the full domain x plus the
  // suffix .x.
  Matcher(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
          bool legacy = false);

  bool Match(std::string_view name) const;
  // (domains, suffixes) rebuilt from the stored keys, each sorted.
  std::pair<std::vector<std::string>, std::vector<std::string>> Dump() const;
  Error Write(io::Writer& w) const { return set_.Write(w); }
  size_t Bytes() const { return set_.Bytes(); }

 private:
  SuccinctSet set_;
};

// Reverses the order of the code points, keeping each one's UTF-8 bytes in
// order. A byte that starts no valid sequence counts as one code point.
std::string ReverseDomain(std::string_view name);

}  // namespace velkor::common::domain
