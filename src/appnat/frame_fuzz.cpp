// Fuzz target: one Ethernet frame through the parser and every rewrite the
// NAT table makes. Nothing may read or write outside the frame or past the
// IP packet, a frame whose checksums verified still verifies after the
// rewrites (checked by full sums, independently of the rewriting code), and
// the rewrites planned once per flow give the same bytes as the stepwise ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "appnat/frame_testing.h"
#include "appnat/packet.h"

namespace {

namespace appnat = velkor::appnat;
using appnat::IP;
using appnat::Pkt;

IP Other(bool v6, uint8_t salt) {
  IP a;
  a.v6 = v6;
  if (v6) {
    a.b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, salt};
  } else {
    a.b[0] = 198;
    a.b[1] = 51;
    a.b[2] = 100;
    a.b[3] = salt;
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);  // exact size, so ASan sees any overrun
  Pkt p;
  if (!appnat::Parse(frame, p)) return 0;
  if (p.l4 > p.end || p.end > frame.size()) __builtin_trap();
  bool verified = appnat::testing::ChecksumsVerify(frame);
  std::vector<uint8_t> tail(frame.begin() + long(p.end), frame.end());
  uint8_t salt = size > 0 ? data[size - 1] : 0;
  if (p.proto == appnat::kProtoTCP || p.proto == appnat::kProtoUDP) {
    // The table's planned rewrites must give the same bytes as the stepwise ones.
    std::vector<uint8_t> planned = frame;
    Pkt q;
    if (!appnat::Parse(planned, q)) __builtin_trap();
    IP src = Other(p.ipv6, salt), dst = Other(p.ipv6, uint8_t(salt + 1));
    uint16_t sport = uint16_t(49152 + salt), dport = uint16_t(salt * 257);
    appnat::ApplyRewrite(q, appnat::End::Src, appnat::PlanRewrite(q.src, q.sport, src, sport));
    appnat::ApplyRewrite(q, appnat::End::Dst, appnat::PlanRewrite(q.dst, q.dport, dst, dport));
    appnat::SetSrc(p, src, sport);
    appnat::SetDst(p, dst, dport);
    if (planned != frame) __builtin_trap();
    appnat::ClampMSS(p, appnat::MssFor(1280 - salt, p.ipv6));
  } else {
    appnat::Quoted q;
    if (appnat::ICMPError(p, q)) {
      if (q.l4 + 4 > p.end) __builtin_trap();
      appnat::RewriteICMPError(p, Other(p.ipv6, salt), uint16_t(40000 + salt), q);
    }
  }
  if (frame.size() != size || !std::equal(tail.begin(), tail.end(), frame.begin() + long(p.end))) __builtin_trap();
  if (verified && !appnat::testing::ChecksumsVerify(frame)) __builtin_trap();
  return 0;
}
