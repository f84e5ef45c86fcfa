// Fuzz target for the meter's frame parsers and its packet path: parsers
// agree with each other and stay inside the frame, and any frame fed to the
// meter in every direction is safe to count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "apptraffic/frame.h"
#include "apptraffic/meter.h"

namespace {

using namespace velkor::apptraffic;

struct NoOwners : Owners {
  std::string Path(uint32_t) override { return ""; }
  velkor::Error Ports(PortOwners& tcp, PortOwners& udp) override {
    for (uint16_t p = 0; p < 1024; p += 7) tcp[p] = udp[p] = p;
    return {};
  }
};

Meter& Shared() {
  static Meter* m = [] {
    Config cfg;
    cfg.Owners = std::make_shared<NoOwners>();
    cfg.SelfPID = 3;
    cfg.Now = [] { return int64_t(1); };
    auto* meter = new Meter(std::move(cfg));
    meter->SetRules({{"pc", "pc", "", 100'000, false, true, 0}});
    return meter;
  }();
  return *m;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> frame(data, size);
  TransportPos t = TransportAt(frame);
  PortOf local = LocalPort(frame), source = SourcePort(frame);
  PeerAddr in = PeerOf(frame, true), out = PeerOf(frame, false);
  Check(local.ok == t.ok && source.ok == t.ok && in.ok == t.ok && out.ok == t.ok);
  if (t.ok) {
    Check(size >= 34 && t.offset + 4 <= size);
    Check(t.transport == kTCP || t.transport == kUDP);
    Check(local.port == uint16_t(data[t.offset + 2] << 8 | data[t.offset + 3]));
    Check(source.port == uint16_t(data[t.offset] << 8 | data[t.offset + 1]));
    Check(in.port == source.port && out.port == local.port);
  }
  Meter& m = Shared();
  static Link* link = m.Link("eth");
  (void)m.Inbound(frame, link);
  m.Outbound(frame);
  m.Delivered(frame);
  if (size % 5 == 0) m.Tick(1'000'000'000);
  return 0;
}
