// Fuzz entry for the hop breakdown: the input is tried as a whole answer
// and as report text inside a well-formed answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "echo/analysis/breakdown.h"

using namespace velkor::echo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<velkor::common::netip::Addr> path = {velkor::common::netip::Addr::V4(192, 0, 2, 1)};
  (void)analysis::ComputeHopBreakdown(vrn::ConstBytes(data, size), 40, path);
  auto answer = vrn::CreateVRNPacketWithIDs(vrn::kTypeAnswer, 1, 1, {}, vrn::ConstBytes(data, size));
  auto b = analysis::ComputeHopBreakdown(answer, static_cast<int64_t>(size), path);
  if (!b.Ok()) std::abort();
  if (b->Payload.size() > size) std::abort();
  for (const auto& h : b->Hops) {
    if (h.Status.size() > size + 2) std::abort();
  }
  return 0;
}
