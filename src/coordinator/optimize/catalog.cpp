/*
 * Copies the node map's non-null shared pointers into a list in key order; the nodes themselves
 * are shared, not copied.
 */
#include "coordinator/optimize/catalog.h"

namespace velkor::coordinator {

std::vector<std::shared_ptr<const data::Node>> catalogNodes(
    const std::map<std::string, std::shared_ptr<const data::Node>>& nodes) {
  std::vector<std::shared_ptr<const data::Node>> out;
  out.reserve(nodes.size());
  for (const auto& [id, node] : nodes)
    if (node) out.push_back(node);
  return out;
}

}  // namespace velkor::coordinator
