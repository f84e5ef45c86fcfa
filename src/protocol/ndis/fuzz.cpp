// Fuzz target for the capture stack's packet functions: any frame, in either
// direction, is decided, counted and (when captured) carried into a real
// userspace stack over a fake endpoint, whose answers go to a sink.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/ndis/testing.h"
#include "tun/userspace_stack.h"

namespace {

using namespace velkor::protocol::ndis;
namespace fakes = velkor::protocol::ndis::testing;

struct FuzzRig {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<ndisEndpoint> ep;
  std::shared_ptr<velkor::tun::stack::Stack> userspace;
  FuzzRig() {
    StackConfig cfg;
    cfg.ctx = velkor::runtime::Background();
    cfg.trackerIn = std::make_shared<fakes::FakeTracker>();
    cfg.trackerOut = std::make_shared<fakes::FakeTracker>();
    cfg.packetFilter = std::make_shared<fakes::FakePacketFilter>();
    cfg.autoRoute = true;
    stack = Stack::New(std::move(cfg));
    ep = std::make_shared<ndisEndpoint>(stack, 1500, fa::MacAddress{2, 0, 0, 0, 0, 1}, 1);
    ep->sendUp = [](fa::IntermediateBuffer* r) { return r->Length() <= fa::kMaxEtherFrame; };
    userspace = velkor::tun::NewUserspaceStack(ep).Value();
    stack->AddEndpointForTesting(1, ep, userspace);
  }
};

FuzzRig& Shared() {
  static FuzzRig* rig = new FuzzRig();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > fa::kMaxEtherFrame + 1) return 0;
  FuzzRig& rig = Shared();
  static fa::IntermediateBuffer record;
  std::memset(record.bytes, 0, sizeof record.bytes);
  std::memcpy(record.Buffer(), data + 1, size - 1);
  record.SetLength(uint32_t(size - 1));
  if (data[0] & 1) {
    rig.stack->processIn(1, record);
  } else {
    rig.stack->processOut(1, record);
  }
  return 0;
}
