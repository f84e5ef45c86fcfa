#include "tun/mixed_fuzz_entry.h"

#include <vector>

#include "common/exceptions/exceptions.h"
#include "tun/mixed.h"
#include "tun/system_stack.h"

namespace velkor::tun {

namespace {

class NullTun final : public Tun {
 public:
  Error Close() override { return {}; }
  Result<std::string> Name() override { return std::string("fuzz"); }
  // No device loop: the fuzzer feeds ProcessPacket itself.
  Result<size_t> Read(std::span<uint8_t>) override { return common::exceptions::ErrNetClosed(); }
  Error Start() override { return {}; }
  Error UpdateRouteOptions(const options::Options&) override { return {}; }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error WriteVectorised(std::vector<common::buf::BufferPtr>) override { return {}; }
};

// Admits, refuses or drops by the destination port, so every answer path
// runs; flows and connections are closed at once.
class SortingHandler final : public Handler {
 public:
  Error PrepareConnection(std::string_view, const Socksaddr&, const Socksaddr& destination) override {
    switch (destination.Port % 3) {
      case 1: return ErrDropByRule();
      case 2: return common::exceptions::New("refused");
      default: return {};
    }
  }
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn, const Socksaddr&,
                       const Socksaddr&, common::network::CloseHandler) override {
    (void)conn->Close();
  }
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<common::network::PacketConn> conn,
                             const Socksaddr&, const Socksaddr&, common::network::CloseHandler) override {
    (void)conn->Close();
  }
};

std::shared_ptr<Mixed> Build() {
  StackSettings st;
  st.Device = std::make_shared<NullTun>();
  st.Handler = std::make_shared<SortingHandler>();
  st.DeviceOptions.Name = "fuzz";
  st.DeviceOptions.MTU = 1500;
  // Loopback, so that the listener exists on any machine.
  st.DeviceOptions.Inet4Address = {*common::netip::ParsePrefix("127.0.0.1/8")};
  st.DeviceOptions.Inet4LoopbackAddress = {*common::netip::ParseAddr("10.7.7.7")};
  auto sys = SystemStack::New(st);
  if (!sys.Ok()) Panic("fuzz: " + sys.Err().Text());
  auto m = Mixed::Over(sys.Value());
  if (Error err = m->Start()) Panic("fuzz: " + err.Text());
  return m;
}

}  // namespace

void FuzzMixedInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Mixed> mixed = Build();
  // Handled in place, as a lent device slot would be.
  std::vector<uint8_t> packet(data, data + size);
  if (packet.size() >= 20) (void)mixed->ProcessPacket(packet);
}

}  // namespace velkor::tun
