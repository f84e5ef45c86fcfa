// Replays the profile fuzz target's seeds so the unit tests cover them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Passes a fixed list of inputs to the fuzz entry point linked into the test and expects 0 for
// each.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::coordinator::profiles {
namespace {

TEST(ProfilesFuzzSeeds, Replay) {
  // Adjacent literals without a comma form one seed, as in the nested logical rule. The path is
  // split after \x9c because the "b" that follows would be read as another hex digit.
  const std::vector<std::string> seeds = {
      "",
      "{",
      "[]",
      R"({"rules":{"invert":true}})",
      R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8"],"invert":true},{"process_name":["x.exe"]}]})",
      R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[{"invert":true,"network":"tcp"},)"
      R"({"type":"logical","mode":"or","rules":[{"invert":true}]}]}]})",
      R"({"version":1,"rules":[{"process_path_regex":["("]}]})",
      "2024-02-29T23:59:60.123456789+14:00",
      "2024-13-01T00:00:00Z",
      "C:/Program Files (x86)/Common/\xc3\x9c" "ber Spiel/\xff\xfe.exe\\\\",
  };
  for (const auto& s : seeds) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

}  // namespace
}  // namespace velkor::coordinator::profiles
