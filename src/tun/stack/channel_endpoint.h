// In-memory link endpoint: the stack's outgoing packets wait in a queue of
// 1,024 (later ones are dropped and counted while it is full) for a reader;
// InjectInbound hands a packet to the attached stack on the caller's task.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/chan.h"
#include "runtime/context.h"
#include "tun/stack/link_endpoint.h"

namespace velkor::tun::stack {

class ChannelEndpoint final : public LinkEndpoint {
 public:
  static constexpr size_t kQueueSize = 1024;

  ChannelEndpoint(uint32_t mtu, LinkAddress addr = {}, size_t queue = kQueueSize);

  // Receive side: the attached dispatcher gets pkt (whose Data() starts at
  // the IP header). Dropped when nothing is attached.
  void InjectInbound(NetworkProtocolNumber protocol, PacketBufferPtr pkt);
  // Copies bytes into a new packet and injects it.
  void InjectBytes(std::span<const uint8_t> ip_packet);

  // Send side: the next packet the stack wrote, waiting until ctx ends or
  // the endpoint is closed (then empty).
  PacketBufferPtr ReadContext(const runtime::Context& ctx);
  PacketBufferPtr Read();  // without waiting
  size_t NumQueued() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  uint32_t MTU() const override { return mtu_.load(std::memory_order_relaxed); }
  void SetMTU(uint32_t mtu) override { mtu_.store(mtu, std::memory_order_relaxed); }
  uint16_t MaxHeaderLength() const override { return 0; }
  LinkAddress GetLinkAddress() const override;
  void SetLinkAddress(const LinkAddress& a) override;
  uint32_t Capabilities() const override { return caps_; }
  void SetCapabilities(uint32_t caps) { caps_ = caps; }  // before the NIC is made
  void Attach(std::shared_ptr<NetworkDispatcher> d) override;
  bool IsAttached() const override;
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(PacketBuffer&) override {}
  bool ParseHeader(PacketBuffer&) override { return true; }
  WriteResult WritePackets(std::span<const PacketBufferPtr> pkts) override;
  // Closes the queue: readers get nothing more, writes fail.
  void Close() override;
  void SetOnCloseAction(std::function<void()> action) override;

 private:
  std::atomic<uint32_t> mtu_;
  uint32_t caps_ = kCapabilityNone;
  runtime::Chan<PacketBufferPtr> queue_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;  // guards the fields below
  LinkAddress addr_;
  std::shared_ptr<NetworkDispatcher> dispatcher_;
  std::function<void()> on_close_;
};

}  // namespace velkor::tun::stack
