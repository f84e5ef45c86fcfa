// libFuzzer target for the control block's input path (built with
// VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds through the same entry
// point). The first byte picks the modes; the rest is datagrams, each behind
// a 2-byte little-endian length. Checked on every input: no crash, every
// emitted datagram fits the MTU, Recv never returns more than PeekSize said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/vrn/vrn.h"

namespace velkor::transport::vrn::fuzz {

constexpr uint32_t kConv = 0x01020304;

void Check(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const uint8_t modes = in[0];
  in = in.subspan(1);
  uint32_t mtu = 0;
  Vrn v(kConv, [&](const uint8_t*, size_t n) {
    if (n > mtu) std::abort();
  });
  if (modes & 1) v.SetMtu(100);
  mtu = v.mtu;
  v.stream = (modes >> 1) & 1;
  v.NoDelay((modes >> 2) & 1, 10, (modes >> 3) & 3, (modes >> 5) & 1);
  if (modes & 0x40) v.WndSize(4, 4);
  if (modes & 0x80) v.snd_una = v.snd_nxt = v.rcv_nxt = 0xFFFFFFF0u;
  uint32_t now = 0xFFFFFF00u;
  std::vector<uint8_t> buf(64 * 1024);
  while (in.size() >= 2) {
    size_t len = std::min<size_t>(in[0] | in[1] << 8, in.size() - 2);
    auto dg = in.subspan(2, len);
    in = in.subspan(2 + len);
    (void)v.Input(now, dg, (len & 1) ? PacketKind::kRebuilt : PacketKind::kRegular, len & 2);
    for (;;) {
      int peek = v.PeekSize();
      if (peek < 0) break;
      int n = v.Recv(buf);
      if (n < 0) break;  // a message larger than buf: left in place
      if (n > peek) std::abort();
    }
    (void)v.Send(dg.first(std::min<size_t>(dg.size(), 3000)));
    now += 37;
    v.Flush(now, FlushKind::kFull);
  }
}

}  // namespace velkor::transport::vrn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::transport::vrn::fuzz::Check({data, size});
  return 0;
}
