// The node groups of the relay choice: a profile's groups, each with its
// node list and its filter, decoded once per stored group record (a
// replaced record is decoded again), and why a node is no relay for a
// profile. Runs on the routing tasks of many connections at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/coordinator/refs.h"
#include "common/logger/logger.h"
#include "data/fwd.h"

namespace velkor::coordinator {

class NodeGroupFilters {
 public:
  using NodeGroupLookup = std::function<adapter::Ref<data::NodeGroup>(std::string_view id)>;
  // node_group: the stored group of an id; without it every group passes.
  NodeGroupFilters(NodeGroupLookup node_group, std::shared_ptr<common::logger::Logger> logger);

  struct Group {
    adapter::Ref<data::NodeGroup> record;  // null: passes
    std::shared_ptr<const data::NodeFilter> filter;
  };
  std::vector<Group> groupsOf(const data::Profile* profile);
  std::vector<Group> groupsOf(const std::vector<std::string>& ids);
  // Empty when the node may carry the profile's traffic, else the reason;
  // relaxed: only the flags, the relay role and the groups count.
  std::string_view rejection(const data::Node* node, const data::Profile* profile, const std::vector<Group>& groups,
                             bool relaxed);
  std::string relayNodeRejection(const data::Node* node, const data::Profile* profile,
                                 const std::vector<std::string>& group_ids, bool relaxed);
  bool matchesNodeGroup(const data::Node* node, std::string_view group_id);
  std::shared_ptr<const data::NodeFilter> nodeGroupFilter(std::string_view group_id);

 private:
  Group group(std::string_view id);
  std::shared_ptr<const data::NodeFilter> filterOf(const adapter::Ref<data::NodeGroup>& record);
  static bool matchesGroup(const data::Node* node, const Group& g);

  NodeGroupLookup node_group_;
  std::shared_ptr<common::logger::Logger> logger_;
  std::mutex mu_;
  struct DecodedFilter {
    std::weak_ptr<const data::NodeGroup> record;
    std::shared_ptr<const data::NodeFilter> filter;
  };
  std::unordered_map<const data::NodeGroup*, DecodedFilter> filters_;  // under mu_
};

}  // namespace velkor::coordinator
