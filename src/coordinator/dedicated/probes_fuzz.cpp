// libFuzzer targets of the DNS-over-HTTPS answer and the geolocation answer
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds).
// Properties: nothing crashes; every address is valid and unmapped; an
// accepted geolocation answer has a query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/dedicated/probes.h"

int DoHAnswerFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator::dedicated;
  auto addrs = ParseDoHAnswer(std::string_view(reinterpret_cast<const char*>(bytes), size));
  for (const auto& a : addrs) {
    if (!a.IsValid() || a.Is4In6()) std::abort();
  }
  auto pub = PublicAddrs(addrs);
  if (!pub.empty() && !PreferIPv4(pub).IsValid()) std::abort();
  return 0;
}

int GeoAnswerFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator::dedicated;
  auto a = ParseIPAPIAnswer(std::string_view(reinterpret_cast<const char*>(bytes), size), "geo.test");
  if (a.Ok() && (a->Query.empty() || a->Status != "success")) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_DOH
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return DoHAnswerFuzzOne(bytes, size); }
#endif
#ifdef VELKOR_FUZZ_GEO
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return GeoAnswerFuzzOne(bytes, size); }
#endif
