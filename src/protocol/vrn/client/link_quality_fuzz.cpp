// The link statistics' walk over downlink payloads, fed records of
// [leg(1) step in ms(1) length(2, big-endian) payload].
#include "protocol/vrn/client/client_fuzz.h"
#include "protocol/vrn/client/link_quality.h"

namespace velkor::protocol::vrn::client::fuzz {

int fuzz_link_quality(const uint8_t* data, size_t size) {
  uint32_t pipeMs = 1000;
  linkQuality q([&pipeMs] { return pipeMs; });
  runtime::MonoTime now(std::chrono::hours(1));
  q.addLeg(1, now);
  uint64_t n = 0;
  size_t off = 0;
  while (size - off >= 4 && n < 4096) {
    const uint64_t leg = data[off] % 4;
    now += std::chrono::milliseconds(data[off + 1]);
    pipeMs += data[off + 1];
    size_t len = size_t(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    len = std::min(len, size - off);
    common::uuid::UUID id;
    id.bytes[15] = uint8_t(++n % 7 + 1);  // repeats, so copies meet
    q.observe(leg, std::span<const uint8_t>(data + off, len), now, id);
    if (n % 16 == 0) (void)q.noteLegPing(leg, pipeMs - 5, now);
    off += len;
  }
  (void)q.snapshot(now);
  (void)q.takeActual(now);
  (void)q.takeLegProbes(now);
  return 0;
}

}  // namespace velkor::protocol::vrn::client::fuzz
