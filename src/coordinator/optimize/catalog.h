// Read-outs of the node store shared by the relay selection and the runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/fwd.h"

namespace velkor::coordinator {

// Every catalogue node as a list, in the map's walk order.
std::vector<std::shared_ptr<const data::Node>> catalogNodes(
    const std::map<std::string, std::shared_ptr<const data::Node>>& nodes);

}  // namespace velkor::coordinator
