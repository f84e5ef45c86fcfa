// libFuzzer target of the offline write queue's file loader (built with
// VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds). Properties: nothing
// crashes; every loaded entry has a key and a payload and sits under its
// own key; a loaded queue written out loads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/offlinesync.h"

int OfflineSyncFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator;
  auto loaded = ParseOfflineSync(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!loaded.Ok()) return 0;
  OfflineSyncFileRecord file;
  for (const auto& [key, e] : *loaded) {
    if (key.empty() || key != e.Key || e.Payload.empty()) std::abort();
    file.Entries.push_back(e);
  }
  auto text = velkor::json::Marshal(file);
  if (!text.Ok()) std::abort();
  auto again = ParseOfflineSync(*text);
  if (!again.Ok() || *again != *loaded) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return OfflineSyncFuzzOne(bytes, size); }
#endif
