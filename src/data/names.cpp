/*
 * Derives a node's English city name and its country-and-city key, folding just ASCII A to Z in
 * the city.
 */
#include "data/names.h"

#include "data/records.h"

namespace data {

std::string NodeCity(const Node& node) { return LocalizedName(node.city(), "en"); }

std::string NodeLocationKey(const Node& node) {
  std::string city = NodeCity(node);
  for (char& c : city)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return node.country() + "|" + city;
}

}  // namespace data
