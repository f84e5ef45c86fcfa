// libFuzzer target over the contents of "stats.json" (built with
// VELKOR_BUILD_FUZZ; store_test.cpp replays seeds). Properties: any bytes
// open as a store without a crash; a batch can be taken and answered; a
// saved store opens again with the same pending records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "coordinator/stats/store.h"
#include "data/stats.pb.h"

int StatsStoreFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator::statistics;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/stats-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  std::string path = dir + "/stats.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  auto store = StatsStore::Open(path);
  if (store->Save()) std::abort();
  std::string pending = store->Pending().SerializeAsString();
  auto again = StatsStore::Open(path);
  if (again->Pending().SerializeAsString() != pending) std::abort();
  if (auto b = again->Batch([](data::StatsReportPayload& p) { p.set_os("windows"); }, 1)) {
    if (b->batch_id().empty()) std::abort();
    again->Sent(b->batch_id(), false);
  }
  if (again->Save()) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return StatsStoreFuzzOne(bytes, size); }
#endif
