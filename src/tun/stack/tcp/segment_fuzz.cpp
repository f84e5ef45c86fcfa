// Fuzz entry for received TCP segments: the parser, then the control block
// in a state picked by the first byte, then the stray-segment reset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tun/stack/tcp/forwarder.h"
#include "tun/stack/tcp/tcb.h"

namespace velkor::tun::stack::tcp {
namespace {

// Encodes what the control block sends, so that the encoder is exercised too, and discards the
// bytes. Segments above 1600 bytes are skipped.
class NullSink final : public SegmentSink {
 public:
  void Send(const Segment& seg) override {
    uint8_t buf[1600];
    if (seg.WireLen() <= sizeof(buf)) (void)EncodeSegment(seg, buf);
  }
};

}  // namespace

int FuzzSegment(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  auto parsed = ParseSegment(bytes);
  if (!parsed.Ok()) return 0;
  Segment seg = parsed.Value();
  (void)ResetFor(seg);

  Segment syn;
  syn.src_port = seg.src_port;
  syn.dst_port = seg.dst_port;
  // Places the SYN so that the input starts 0 to 3 bytes past the next expected sequence number.
  // With seq 1000 and low bits 1, the SYN is 998, 999 is expected and the input leaves a gap of
  // one.
  syn.seq = seg.seq - 1 - (mode & 0x3);
  syn.flags = kSyn;
  syn.mss = 1460;
  syn.wscale = mode & 0xf;
  syn.sack_permitted = mode & 0x10;
  if (mode & 0x20) syn.ts = Timestamps{1, 0};
  Time now = std::chrono::seconds(5);
  NullSink sink;
  auto tcb = Tcb::Accept(Config{}, syn, seg.ack - 1 - ((mode >> 2) & 0x3), now);
  tcb->Poll(now, sink);
  if (mode & 0x40) {
    Segment ack;
    ack.seq = syn.seq + 1;
    // One more than the initial sequence number given to Accept, so this acknowledges the SYN-ACK
    // before data is queued.
    ack.ack = seg.ack - ((mode >> 2) & 0x3);
    ack.flags = kAck;
    ack.window = 1000;
    tcb->Input(now, ack);
    const uint8_t out[3000] = {};
    (void)tcb->Send(out);
    tcb->Poll(now, sink);
  }
  if (mode & 0x80) tcb->ShutdownWrite();
  // Feeding the same segment three times also covers duplicates, and moving the clock between
  // polls lets time-driven work run.
  for (int i = 0; i < 3; ++i) {
    tcb->Input(now, seg);
    tcb->Poll(now, sink);
    now += std::chrono::milliseconds(300);
    tcb->Poll(now, sink);
    uint8_t buf[512];
    (void)tcb->Recv(buf);
  }
  return 0;
}

}  // namespace velkor::tun::stack::tcp

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velkor::tun::stack::tcp::FuzzSegment(data, size);
}
#endif
