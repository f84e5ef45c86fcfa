// The hop breakdown of a probe answer: relays report each hop of the chain
// in the answer's data as "HOP:<address>:<status>:<latency ms>" items
// separated by ";", the caller's payload after the last ";".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip/addr.h"
#include "echo/vrn/packet.h"

namespace velkor::echo::analysis {

struct HopEntry {
  common::netip::Addr IP;  // absent when the reported text does not parse
  std::string Status;      // as reported; "OK" in any case means answered
  int32_t LatencyMs = 0;
};

struct VRNBreakdown {
  vrn::VRNPacketHeader Header;
  std::vector<HopEntry> Hops;
  std::vector<uint8_t> Payload;
};

// With a non-empty path and a positive round-trip time, a first-leg entry
// (the path's first address, "OK", the time the relays' OK hops do not
// cover, at least 0) comes first. Fails only as ParseVrnPacket does.
Result<VRNBreakdown> ComputeHopBreakdown(vrn::ConstBytes answer, int64_t rtt_ms,
                                         const std::vector<common::netip::Addr>& path);

std::vector<HopEntry> ParseHopEntries(std::string_view data);

// True when every entry's status reads "OK", whatever its case.
bool AllHopsOK(const std::vector<HopEntry>& hops);

}  // namespace velkor::echo::analysis
