// The updater fuzz targets' seeds, replayed as ordinary tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Both fuzz sources are included into this one translation unit, so each entry point is renamed by
// macro; under one name the two definitions would collide.
#define LLVMFuzzerTestOneInput ManifestFuzz
#include "desktop/updater/manifest_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput SumsFuzz
#include "desktop/updater/sums_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

// ManifestFuzz reports a broken property by aborting, so the return value is dropped and a replay
// that runs to its end is the pass.
void Replay(int (*fn)(const uint8_t*, size_t), const std::vector<std::string>& seeds) {
  for (const auto& s : seeds) fn(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// On an x86_64 machine the first seed, 1.2.0 against 1.0.0, reaches the release check; the second
// stops at its schema version.
TEST(FuzzSeeds, Manifest) {
  Replay(ManifestFuzz,
         {R"({"schemaVersion":1,"version":"1.2.0","channel":"stable","artifacts":[{"url":"a.zip","platform":"linux",)"
          R"("arch":"x86_64","digest":"AAAA","signature":"AAAA"}],"metadata":{"k":[1,2]}})",
          R"({"schemaVersion":2,"version":"9.9.9"})", R"({"version":"v2.0.0-rc.1","artifacts":[{}]})",
          R"({"version":"x"})", "", "{"});
}

TEST(FuzzSeeds, Sums) {
  Replay(SumsFuzz, {"# list\n\nabcdef01  *velkor-linux-amd64.zip\n", "zz  ./velkor-linux-amd64.zip\n",
                    "0 velkor-linux-amd64.zip", "abcd", ""});
}

}  // namespace
