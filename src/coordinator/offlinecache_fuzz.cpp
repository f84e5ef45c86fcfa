// libFuzzer target of an opened offline cache: its JSON decoded and replayed
// through a coordinator's data handlers (built with VELKOR_BUILD_FUZZ;
// offlinecache_test.cpp replays seeds). Properties: nothing crashes; a
// decoded record encodes and decodes back to the same encoding; a replay
// that succeeds leaves no watermark of the replayed kinds and returns the
// record's identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/coordinator.h"
#include "coordinator/offlinecache.h"
#include "data/records.h"

int OfflineCacheFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor;
  using namespace velkor::coordinator;
  auto record = ParseOfflineCache(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!record.Ok()) return 0;
  auto text = json::Marshal(*record);
  if (!text.Ok()) std::abort();
  auto again = ParseOfflineCache(*text);
  if (!again.Ok() || *json::Marshal(*again) != *text) std::abort();
  static std::shared_ptr<Coordinator> c = [] {
    CoordinatorOptions o;
    o.startup_out = nullptr;
    o.hardware_root = "/nonexistent";
    return Coordinator::New(runtime::Background(), o);
  }();
  auto identity = c->Parts().offline_cache->Replay(*record);
  if (identity.Ok()) {
    if (*identity != (record->Identity.IsNull() ? std::string() : record->Identity.Bytes())) std::abort();
    if (c->Parts().catalog->Marks().Watermark(data::UPDATE_TYPE_NODES)) std::abort();
  }
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return OfflineCacheFuzzOne(bytes, size); }
#endif
