// The static filter table and the decision caches. The table starts empty and
// its requests arrive with the control-device table; until a filter is
// loaded no packet matches, which leaves every decision to the mode.
#include "lwf/globals.h"

namespace velkor::lwf {

namespace {
constexpr uint32_t kNoMatch = 3;
}

NTSTATUS StaticFiltersInitialize() { return STATUS_SUCCESS; }
void StaticFiltersReset() {}
void StaticFiltersFree() {}
uint32_t ApplyStaticFilters(FILTER_MODULE*, PacketRecord*) { return kNoMatch; }

}  // namespace velkor::lwf
