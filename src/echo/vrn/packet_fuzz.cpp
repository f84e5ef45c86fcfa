// Fuzz entry for the probe packet parser: what parses must rebuild to the
// same bytes (entries without an address of their version aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "echo/vrn/packet.h"

using namespace velkor::echo::vrn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = ParseVrnPacket(ConstBytes(data, size));
  if (!p.Ok()) return 0;
  if (p->Chains.size() != p->Header.ChainCount) std::abort();
  for (const auto& c : p->Chains) {
    if (c.IP.data() && (c.IP.data() < data || c.IP.data() + c.IP.size() > data + size)) std::abort();
  }
  auto again = CreateVRNPacketWithIDs(p->Header.PacketType, p->Header.UniquePacketID, p->Header.SeqNumber, p->Chains,
                                      p->Data);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
