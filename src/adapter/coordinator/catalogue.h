// The server's catalogue as the client holds it: nodes, node groups,
// regions, profiles and titles, read as snapshots and brought up to date
// one kind at a time.
#pragma once

#include <string_view>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

class ServerCatalogue {
 public:
  virtual ~ServerCatalogue() = default;
  virtual Ref<data::Node> GetNode(std::string_view id) = 0;
  virtual Ref<data::NodeGroup> GetNodeGroup(std::string_view id) = 0;
  virtual Ref<data::Region> GetRegion(std::string_view tag) = 0;
  virtual Ref<data::Profile> GetProfile(std::string_view id) = 0;
  virtual Ref<data::Title> GetTitle(std::string_view id) = 0;
  virtual RefMap<data::Node> GetNodes() = 0;
  virtual RefMap<data::NodeGroup> GetNodeGroups() = 0;
  virtual RefMap<data::Region> GetRegions() = 0;
  virtual RefMap<data::Profile> GetProfiles() = 0;
  virtual RefMap<data::Title> GetTitles() = 0;
  virtual Error UpdateNodes() = 0;
  virtual Error UpdateNodeGroups() = 0;
  virtual Error UpdateProfiles() = 0;
  virtual Error UpdateRegions() = 0;
  virtual Error UpdateTitles() = 0;
};

}  // namespace velkor::adapter
