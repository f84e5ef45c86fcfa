// Fuzz entry for the FEC decoder and the out-of-band parser. The input is
// cut into frames at every 0x00 0xFF pair; the first byte picks D and P.
// Rebuilt frames must stay inside the datagram limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/vrn/fec/decoder.h"

using namespace velkor::transport::vrn::fec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  velkor::transport::vrn::Snmp counters;
  const int d = 1 + data[0] % 8;
  const int p = 1 + (data[0] >> 4) % 4;
  auto dec = FECDecoder::New(d, p, &counters);
  if (!dec) std::abort();
  size_t start = 1;
  for (size_t i = 1; i <= size; i++) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0x00 && data[i + 1] == 0xFF);
    if (!cut) continue;
    ConstBytes frame(data + start, i - start);
    for (auto& b : dec->Decode(frame)) {
      if (b->Len() > kMaxDatagram) std::abort();
    }
    (void)ParseOOB(frame);
    start = i + 2 > size ? size : i + 2;
    i = start;
  }
  if (dec->GroupsHeld() > 4) std::abort();
  return 0;
}
