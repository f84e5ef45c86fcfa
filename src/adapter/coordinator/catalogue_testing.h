// A ServerCatalogue that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/catalogue.h"

namespace velkor::adapter::testing {

// Each override ignores its arguments and the class holds no state, so an update never changes
// what a later lookup returns. It is not final: a test can derive from it and override just the
// calls it needs.
class NoopServerCatalogue : public ServerCatalogue {
 public:
  Ref<data::Node> GetNode(std::string_view) override { return {}; }
  Ref<data::NodeGroup> GetNodeGroup(std::string_view) override { return {}; }
  Ref<data::Region> GetRegion(std::string_view) override { return {}; }
  Ref<data::Profile> GetProfile(std::string_view) override { return {}; }
  Ref<data::Title> GetTitle(std::string_view) override { return {}; }
  // Empty, in step with the lookups above: an id that finds nothing there is not listed here
  // either.
  RefMap<data::Node> GetNodes() override { return {}; }
  RefMap<data::NodeGroup> GetNodeGroups() override { return {}; }
  RefMap<data::Region> GetRegions() override { return {}; }
  RefMap<data::Profile> GetProfiles() override { return {}; }
  RefMap<data::Title> GetTitles() override { return {}; }
  // The empty Error means success, so a caller goes on after it to read a catalogue that is still
  // empty.
  Error UpdateNodes() override { return {}; }
  Error UpdateNodeGroups() override { return {}; }
  Error UpdateProfiles() override { return {}; }
  Error UpdateRegions() override { return {}; }
  Error UpdateTitles() override { return {}; }
};

}  // namespace velkor::adapter::testing
