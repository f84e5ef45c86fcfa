#include "tun/wintun_endpoint.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/short_turns.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/stack/errors.h"
#include "tun/stack/stack.h"

namespace velkor::tun {

WintunEndpoint::WintunEndpoint(std::shared_ptr<NativeTun> tun, uint32_t queues, bool offload)
    : tun_(std::move(tun)), offload_(offload && !tun_->EnableOffload()) {
  uint32_t want = queues != 0 ? queues : kReadQueues;
  want = std::min(want, std::max(1u, std::thread::hardware_concurrency()));
  // A kernel without the steering program keeps one queue and one reader.
  if (want > 1) (void)tun_->SetQueues(want);
}

void WintunEndpoint::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  std::shared_ptr<const Attachment> old;
  std::lock_guard lock(mu_);
  if (!dispatcher) {
    old = std::move(state_);  // released after the lock
    current_.store(nullptr, std::memory_order_release);
    return;
  }
  if (state_) return;  // one is attached
  auto next = std::make_shared<const Attachment>(Attachment{std::move(dispatcher)});
  state_ = next;
  current_.store(next.get(), std::memory_order_release);
  for (uint32_t q = 0; q < tun_->Queues(); ++q)
    std::thread([self = shared_from_this(), next, q] { self->ReadLoop(next.get(), q); }).detach();
}

namespace {

// Named, so that a profile tells the readers apart.
void NameReader(uint32_t queue) { pthread_setname_np(pthread_self(), ("tun-read-" + std::to_string(queue)).c_str()); }

}  // namespace

void WintunEndpoint::ReadLoop(const Attachment* mine, uint32_t queue) {
  NameReader(queue);
  // Woken per packet: a busy core's other work must not hold every flow's
  // datagram for the rest of its turn.
  runtime::ShortTurns short_turns;
  std::shared_ptr<const Attachment> state;
  {
    std::lock_guard lock(mu_);
    state = state_;
  }
  if (!state || state.get() != mine) return;
  bool detached = false;
  for (;;) {
    // Each packet is copied out of its slot and delivered before the next
    // read, so the read that finds the queue empty comes after the last
    // delivery and the next batch waits at once (one empty read a wake
    // fewer). A merged segment's partial checksum needs no care in the
    // stack: receive checksums count as verified on this endpoint. The
    // packet is marked, though, so that one the link filter sends back to
    // the host gets its checksum completed first.
    auto read = tun_->ReadBatch(queue, kReadBatch, [&](std::span<const uint8_t> p, const VnetHeader& vh) {
      if (p.empty() || detached) return;
      if (current_.load(std::memory_order_acquire) != mine) {
        detached = true;  // read after the detach: dropped
        return;
      }
      stack::PacketBufferPtr pkt = stack::PacketBuffer::New(0, p);
      pkt->checksum_verified = (vh.flags & kVnetNeedsChecksum) != 0;
      if (queue < kMaxQueues) read_[queue].packets.fetch_add(1, std::memory_order_relaxed);
      switch (p[0] >> 4) {
        case 4:
          state->dispatcher->DeliverNetworkPacket(stack::kIPv4ProtocolNumber, std::move(pkt));
          break;
        case 6:
          state->dispatcher->DeliverNetworkPacket(stack::kIPv6ProtocolNumber, std::move(pkt));
          break;
        default:
          (void)tun_->Write(p);  // not ours to parse: back unchanged
      }
    });
    if (!read.Ok() || detached || current_.load(std::memory_order_acquire) != mine) return;
  }
}

stack::WriteResult WintunEndpoint::WritePackets(std::span<const stack::PacketBufferPtr> pkts) {
  size_t done = 0;
  namespace header = internal::gtcpip::header;
  for (const auto& pkt : pkts) {
    auto slices = pkt->AsSlices();
    VnetHeader vh{};
    if (offload_ && pkt->gso_size > 0) {
      auto net = pkt->NetworkHeader();
      auto th = pkt->TransportHeader();
      bool v4 = pkt->network_protocol == stack::kIPv4ProtocolNumber;
      if (th.size() >= 20 && (net.size() == 20 || net.size() == 40)) {
        // The kernel cuts the packet and completes each piece's checksum
        // from the pseudo-header sum left in the field.
        size_t tcp_len = pkt->Size() - net.size();
        auto src = v4 ? header::IPv4(net).SourceAddressSlice() : header::IPv6(net).SourceAddressSlice();
        auto dst = v4 ? header::IPv4(net).DestinationAddressSlice() : header::IPv6(net).DestinationAddressSlice();
        uint16_t ps = header::PseudoHeaderChecksum(stack::kTCPProtocolNumber, src, dst, uint16_t(tcp_len));
        th[16] = uint8_t(ps >> 8);
        th[17] = uint8_t(ps);
        vh.flags = kVnetNeedsChecksum;
        vh.gso_type = v4 ? kVnetGSOTCPv4 : kVnetGSOTCPv6;
        vh.gso_size = pkt->gso_size;
        vh.hdr_len = uint16_t(net.size() + th.size());
        vh.csum_start = uint16_t(net.size());
        vh.csum_offset = 16;
      }
    }
    if (tun_->WriteOffload(slices, vh)) return {done, stack::ErrAborted()};
    done++;
  }
  return {done, {}};
}

}  // namespace velkor::tun
