/*
 * Turns domain and suffix lists into reversed keys, with marker bytes closing suffix keys, and
 * answers lookups by reversing the query the same way. Reversal puts the top-level label first, so
 * names under one suffix share a key prefix and the walk meets the marker right after it. The
 * constructor fills set_ once; Match and Dump only read it. Dump undoes the encoding, so a change
 * to the key form must be made in both directions.
 */
#include "common/domain/matcher.h"

#include <algorithm>
#include <unordered_set>

namespace velkor::common::domain {

namespace {

// Length of the valid UTF-8 sequence at s[i], else 1.
size_t CodePointLen(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Zero stands for a continuation byte or an impossible lead byte. It counts as one byte, as does
  // a sequence cut off by the end, so ReverseInto moves forward on any input.
  if (n <= 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<uint8_t>(s[i + k]) >> 6) != 0x2) return 1;
  }
  return n;
}

// The marker goes in front before reversing, so it ends up last: 0x0D with ".a.b" gives "b.a."
// followed by 0x0D.
std::string Marked(char marker, std::string_view name) {
  std::string s(1, marker);
  s.append(name);
  return ReverseDomain(s);
}

void ReverseInto(std::string_view name, char* out) {
  size_t end = name.size();
  for (size_t i = 0; i < name.size();) {
    size_t n = CodePointLen(name, i);
    // Filling from the back keeps each sequence whole: for "üa", end drops from 3 to 1 for the two
    // bytes of ü, then "a" lands at 0.
    end -= n;
    std::copy_n(name.data() + i, n, out + end);
    i += n;
  }
}

}  // namespace

std::string ReverseDomain(std::string_view name) {
  std::string out(name.size(), '\0');
  ReverseInto(name, out.data());
  return out;
}

Matcher::Matcher(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
                 bool legacy) {
  // Shared by both loops: a domain that repeats a listed suffix is dropped, since the suffix
  // already matches that name.
  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  keys.reserve(domains.size() + suffixes.size() * (legacy ? 2 : 1));
  for (const std::string& s : suffixes) {
    if (!seen.insert(s).second) continue;
    if (!s.empty() && s[0] == '.') {
      keys.push_back(Marked(char(kSubdomainMarker), s));
    } else if (legacy) {
      keys.push_back(ReverseDomain(s));
      std::string dotted = "." + s;
      if (seen.insert(dotted).second) keys.push_back(Marked(char(kSubdomainMarker), dotted));
    } else {
      keys.push_back(Marked(char(kSuffixMarker), s));
    }
  }
  for (const std::string& d : domains) {
    if (!seen.insert(d).second) continue;
    keys.push_back(ReverseDomain(d));
  }
  std::sort(keys.begin(), keys.end());
  // Entries holding marker bytes could collide; the set wants distinct keys.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  set_ = SuccinctSet(keys);
}

bool Matcher::Match(std::string_view name) const {
  // Names are at most 253 bytes: reverse them on the stack.
  char buf[256];
  if (name.size() > sizeof(buf)) return set_.Has(ReverseDomain(name));
  ReverseInto(name, buf);
  return set_.Has(std::string_view(buf, name.size()));
}

std::pair<std::vector<std::string>, std::vector<std::string>> Matcher::Dump() const {
  std::vector<std::string> full, dotted, suffixes;
  for (const std::string& key : set_.Keys()) {
    std::string name = ReverseDomain(key);
    if (!name.empty() && uint8_t(name[0]) == kSubdomainMarker) {
      dotted.push_back(name.substr(1));
    } else if (!name.empty() && uint8_t(name[0]) == kSuffixMarker) {
      suffixes.push_back(name.substr(1));
    } else {
      full.push_back(name);
    }
  }
  // A dotted .x beside the full domain x is the legacy pair: the suffix x.
  std::unordered_set<std::string> full_set(full.begin(), full.end());
  std::unordered_set<std::string> paired;
  for (const std::string& d : dotted) {
    // Without its dot, .a.b pairs with the full domain a.b.
    std::string x = d.substr(1);
    if (full_set.count(x)) {
      suffixes.push_back(x);
      paired.insert(x);
    } else {
      suffixes.push_back(d);
    }
  }
  std::erase_if(full, [&](const std::string& x) { return paired.count(x) > 0; });
  std::sort(full.begin(), full.end());
  std::sort(suffixes.begin(), suffixes.end());
  return {full, suffixes};
}

}  // namespace velkor::common::domain
