// Replays seed inputs through the catalogue fuzz entry point so CI covers it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string Record(int pick, const std::string& payload) {
  return std::string(1, static_cast<char>(pick)) + std::string(1, static_cast<char>(payload.size())) + payload;
}

TEST(CatalogFuzzSeeds, Replay) {
  data::NodesDataPayload nodes;
  auto* n = nodes.add_nodes();
  n->set_id("n1");
  n->set_updated_at("2024-05-01T10:00:00Z");
  nodes.add_current_ids("n1");
  nodes.add_current_ids("n2");
  nodes.mutable_update()->mutable_last_update_at()->set_seconds(1);
  data::Node node;
  node.set_id("n3");
  node.set_updated_at("2024-04-01T10:00:00.999999999-23:59");
  data::ProfilesDataPayload profiles;
  profiles.add_profiles()->set_id("p1");
  profiles.mutable_update();
  std::vector<std::string> seeds = {
      "",
      Record(0, nodes.SerializeAsString()) + Record(5, node.SerializeAsString()) + Record(10, "n1"),
      Record(3, profiles.SerializeAsString()) + Record(13, "p1") + Record(13, ""),
      Record(2, "") + Record(1, "\xff") + Record(7, std::string(3, '\0')),
      std::string(1, '\0') + std::string(1, '\xff') + "short",
  };
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
