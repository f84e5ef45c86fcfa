// Replays the process-data fuzz target's seeds so the unit tests cover them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Passes fixed inputs, from empty and cut-off JSON to an unclosed regex and nested logical rules,
// to the fuzz entry point and expects 0 from each. The declaration has C linkage and sits outside
// the namespace so that it links to the fuzz target's definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::coordinator::trackers {
namespace {

TEST(TrackersFuzzSeeds, Replay) {
  const std::vector<std::string> seeds = {
      "",
      "{",
      "null",
      "{\"version\":2,\"rules\":[]}",
      R"({"version":1,"rules":[{"process_name":["game.exe"],"process_path_regex":["(unclosed","^C:\\\\G"]}]})",
      R"({"version":1,"rules":[{"type":"logical","mode":"or","rules":[{"process_path":["/a/b"]},)"
      R"({"type":"logical","mode":"and","rules":[{"process_path_regex":["a{1000}{1000}"]}]}]}]})",
      R"({"version":1,"rules":[{"type":"other","process_name":"x"}]})",
  };
  for (const auto& s : seeds) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator::trackers
