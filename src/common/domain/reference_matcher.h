// A plain set-based matcher with the same answers as Matcher, and a
// generator of rule lists; shared by the tests and the benchmark.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkor::common::domain {

class ReferenceMatcher {
 public:
  ReferenceMatcher(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes)
      : full_(domains.begin(), domains.end()) {
    for (const auto& s : suffixes) {
      if (!s.empty() && s[0] == '.') {
        dotted_.insert(s);
      } else {
        plain_.insert(s);
      }
    }
  }

  // Full domains exactly; a suffix x as x or any name ending in "." x; a
  // suffix .x as any name ending in .x.
  bool Match(std::string_view name) const {
    if (full_.count(name) || plain_.count(name)) return true;
    for (size_t i = 0; i < name.size(); i++) {
      if (name[i] != '.') continue;
      if (dotted_.count(name.substr(i)) || plain_.count(name.substr(i + 1))) return true;
    }
    return false;
  }

  size_t Bytes() const {
    size_t n = 0;
    for (const auto* set : {&full_, &plain_, &dotted_}) {
      n += set->bucket_count() * sizeof(void*);
      for (const auto& s : *set) {
        // Node: next pointer, cached hash, the string object, and its heap text.
        n += sizeof(void*) + sizeof(size_t) + sizeof(std::string);
        if (s.capacity() > 15) n += s.capacity() + 1;
      }
    }
    return n;
  }

 private:
  // Looked up by view, so that a query allocates nothing.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set full_, plain_, dotted_;
};

// Generated names share many labels, so that suffixes nest and collide.
inline std::string RandomName(std::mt19937& rng) {
  static const char* const kLabels[] = {"a", "b", "ab", "ba", "abc", "x1", "y-z", "www", "cdn",
                                        "mail", "ü", "t", "tt", "api", "v2", "game", "eu", "us"};
  static const char* const kTops[] = {"com", "net", "org", "io", "de", "ab", "a"};
  std::uniform_int_distribution<int> depth(1, 4), label(0, std::size(kLabels) - 1),
      top(0, std::size(kTops) - 1), digit(0, 999);
  std::string name;
  for (int i = depth(rng); i > 0; i--) {
    name += kLabels[label(rng)];
    if (digit(rng) < 300) name += std::to_string(digit(rng) % 50);
    name += ".";
  }
  return name + kTops[top(rng)];
}

struct Lists {
  std::vector<std::string> domains, suffixes;
};

// n entries: about half full domains, a third plain suffixes, the rest dotted.
inline Lists GenerateLists(std::mt19937& rng, size_t n, const std::function<std::string(std::mt19937&)>& name) {
  Lists out;
  std::uniform_int_distribution<int> kind(0, 5);
  for (size_t i = 0; i < n; i++) {
    int k = kind(rng);
    if (k < 3) {
      out.domains.push_back(name(rng));
    } else if (k < 5) {
      out.suffixes.push_back(name(rng));
    } else {
      out.suffixes.push_back("." + name(rng));
    }
  }
  return out;
}

}  // namespace velkor::common::domain
