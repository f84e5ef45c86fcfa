// Names of the coordination records in a language. A record's map of names
// walks in an order of its own, so the fallbacks pick by language key: every
// copy of a record gives the same name.
#pragma once

#include <string>
#include <string_view>

#include "data/fwd.h"

namespace data {

// The language's non-empty text, else English, else the text of the smallest
// language key, else "".
template <class Names>
std::string LocalizedName(const Names& names, std::string_view language) {
  auto pick = [&](std::string_view lang) -> const std::string* {
    auto it = names.find(std::string(lang));
    return it != names.end() && !it->second.empty() ? &it->second : nullptr;
  };
  if (auto* s = pick(language)) return *s;
  if (auto* s = pick("en")) return *s;
  const std::string* best_key = nullptr;
  const std::string* best = nullptr;
  for (const auto& [k, v] : names) {
    if (v.empty() || (best_key != nullptr && !(k < *best_key))) continue;
    best_key = &k;
    best = &v;
  }
  return best ? *best : std::string();
}

// The node's English city name, else its one of the smallest language key,
// else "".
std::string NodeCity(const Node& node);
// The location key: country, "|", the city in lower case.
std::string NodeLocationKey(const Node& node);

}  // namespace data
