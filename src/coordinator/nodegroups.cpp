/*
 * Decides whether a relay node may serve a profile, and gives a short reason when it may not.
 * Group ids are resolved through the lookup handed in, each record is paired with its decoded
 * filter, and the node is then tested against profile flags, groups and its own state. Decoded
 * filters are shared between calls in a map guarded by mu_, so an unchanged record is not parsed
 * again while its entry lasts.
 */
#include "coordinator/nodegroups.h"

#include <algorithm>

#include "coordinator/relaychoice.h"
#include "data/records.h"

namespace velkor::coordinator {

namespace {

// True only when all bits of f are set: flags 4 against f 6 gives 4, not 6, so false.
bool Has(const data::Node& n, uint32_t f) { return (static_cast<uint32_t>(n.flags()) & f) == f; }

}  // namespace

NodeGroupFilters::NodeGroupFilters(NodeGroupLookup node_group, std::shared_ptr<common::logger::Logger> logger)
    : node_group_(std::move(node_group)), logger_(std::move(logger)) {}

std::shared_ptr<const data::NodeFilter> NodeGroupFilters::filterOf(const adapter::Ref<data::NodeGroup>& record) {
  if (!record || record->filter().empty()) return nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = filters_.find(record.get());
    if (it != filters_.end()) {
      // The key is a bare address, which a new record can reuse once the old one is freed; the
      // weak reference proves the entry belongs to this very record.
      auto held = it->second.record.lock();
      if (held == record) return it->second.filter;
    }
  }
  // Parsing runs without the lock, so two threads may decode the same record; the later store
  // replaces an equal result.
  auto f = std::make_shared<data::NodeFilter>();
  std::shared_ptr<const data::NodeFilter> decoded;
  if (f->ParseFromString(record->filter())) {
    decoded = std::move(f);
  } else if (logger_) {
    logger_->Log(common::logger::Level::kDebug, "failed to unmarshal node group filter " + record->id() +
                                                    ": proto: cannot parse invalid wire-format data");
  }
  std::lock_guard lock(mu_);
  // 256 triggers a sweep and is not a cap: entries whose record is still alive stay.
  if (filters_.size() >= 256) {
    for (auto it = filters_.begin(); it != filters_.end();) it = it->second.record.expired() ? filters_.erase(it) : ++it;
  }
  // A failed parse is stored as null too, so the failure isn't logged again on each call.
  filters_[record.get()] = {record, decoded};
  return decoded;
}

NodeGroupFilters::Group NodeGroupFilters::group(std::string_view id) {
  if (id.empty() || !node_group_) return {};
  auto record = node_group_(id);
  if (!record) return {};
  return {record, filterOf(record)};
}

std::vector<NodeGroupFilters::Group> NodeGroupFilters::groupsOf(const std::vector<std::string>& ids) {
  std::vector<Group> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(group(id));
  return out;
}

std::vector<NodeGroupFilters::Group> NodeGroupFilters::groupsOf(const data::Profile* profile) {
  std::vector<Group> out;
  if (profile == nullptr) return out;
  out.reserve(profile->node_group_ids_size());
  for (const auto& id : profile->node_group_ids()) out.push_back(group(id));
  return out;
}

bool NodeGroupFilters::matchesGroup(const data::Node* node, const Group& g) {
  // An id that resolved to no record matches any node, so one such id in a list lets all nodes
  // through the group test.
  if (!g.record) return true;
  // A non-empty id list and the filter must both accept the node.
  if (!g.record->node_ids().empty()) {
    const auto& ids = g.record->node_ids();
    if (node == nullptr || std::find(ids.begin(), ids.end(), node->id()) == ids.end()) return false;
  }
  return matchesNodeFilter(node, g.filter.get());
}

bool NodeGroupFilters::matchesNodeGroup(const data::Node* node, std::string_view group_id) {
  return matchesGroup(node, group(group_id));
}

std::shared_ptr<const data::NodeFilter> NodeGroupFilters::nodeGroupFilter(std::string_view group_id) {
  return group(group_id).filter;
}

std::string_view NodeGroupFilters::rejection(const data::Node* node, const data::Profile* profile,
                                             const std::vector<Group>& groups, bool relaxed) {
  if (node == nullptr) return "missing";
  auto in_groups = [&] {
    if (groups.empty()) return true;
    for (const auto& g : groups)
      if (matchesGroup(node, g)) return true;
    return false;
  };
  // Relaxed mode skips the location and capacity tests. In both modes the first failing test names
  // the reason, and an empty result means accepted.
  if (relaxed) {
    if (Has(*node, data::NODE_FLAG_MAINTENANCE)) return "maintenance";
    if (!Has(*node, data::NODE_FLAG_RELAY)) return "not a relay";
    if (!profileFlagsAllowNode(node, profile)) return "flags";
    if (!in_groups()) return "not in the profile's groups";
    return {};
  }
  if (!matchesProfileFlags(node, profile)) return "flags";
  if (!in_groups()) return "not in the profile's groups";
  if (!Has(*node, data::NODE_FLAG_RELAY)) return "not a relay";
  // A zero in either coordinate counts as unset.
  if (node->latitude() == 0 || node->longitude() == 0) return "no location";
  if (Has(*node, data::NODE_FLAG_FULL_CAPACITY)) return "full";
  return {};
}

std::string NodeGroupFilters::relayNodeRejection(const data::Node* node, const data::Profile* profile,
                                                 const std::vector<std::string>& group_ids, bool relaxed) {
  return std::string(rejection(node, profile, groupsOf(group_ids), relaxed));
}

}  // namespace velkor::coordinator
