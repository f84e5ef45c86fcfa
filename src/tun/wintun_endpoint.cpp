#include "tun/wintun_endpoint.h"

#include <thread>

#include "tun/stack/errors.h"
#include "tun/stack/stack.h"

namespace velkor::tun {

void WintunEndpoint::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  std::shared_ptr<const Attachment> old;
  std::lock_guard lock(mu_);
  if (!dispatcher) {
    old = std::move(state_);  // released after the lock
    return;
  }
  if (state_) return;  // one is attached
  auto next = std::make_shared<const Attachment>(Attachment{std::move(dispatcher)});
  state_ = next;
  std::thread([self = shared_from_this(), next] { self->ReadLoop(next.get()); }).detach();
}

void WintunEndpoint::ReadLoop(const Attachment* mine) {
  for (;;) {
    stack::PacketBufferPtr pkt;
    Error err = tun_->ReadFunc([&](std::span<const uint8_t> p) {
      if (!p.empty()) pkt = stack::PacketBuffer::New(0, p);
    });
    if (err) return;
    if (!pkt) continue;
    auto data = pkt->Data();
    stack::NetworkProtocolNumber proto;
    switch (data[0] >> 4) {
      case 4:
        proto = stack::kIPv4ProtocolNumber;
        break;
      case 6:
        proto = stack::kIPv6ProtocolNumber;
        break;
      default:
        (void)tun_->Write(data);  // not ours to parse: back unchanged
        continue;
    }
    std::shared_ptr<const Attachment> state;
    {
      std::lock_guard lock(mu_);
      state = state_;
    }
    if (!state || state.get() != mine) return;
    state->dispatcher->DeliverNetworkPacket(proto, std::move(pkt));
  }
}

stack::WriteResult WintunEndpoint::WritePackets(std::span<const stack::PacketBufferPtr> pkts) {
  size_t done = 0;
  for (const auto& pkt : pkts) {
    auto slices = pkt->AsSlices();
    if (tun_->WritePieces(slices)) return {done, stack::ErrAborted()};
    done++;
  }
  return {done, {}};
}

}  // namespace velkor::tun
