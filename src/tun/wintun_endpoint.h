// The link endpoint over NativeTun for the userspace stack: plain IP
// packets, no link header. The device gets several queues where it can
// (kReadQueues, at most one per CPU); one reading task per queue and
// attachment copies each packet out of the session's ring into a stack
// packet inside ReadBatch and hands it to the attached dispatcher before it
// reads the next. The device steers each flow to one
// queue, so a flow's packets stay in order. The stack's tasks write
// concurrently, each packet gathered straight into a send-ring slot. The endpoint turns the device's offloads on when it can:
// the kernel then hands over merged TCP segments (checksums left to us,
// which the stack does not check on this endpoint anyway) and cuts the
// stack's large TCP packets itself (GSOMaxSize 65,535).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "tun/native_tun.h"
#include "tun/stack/link_endpoint.h"

namespace velkor::tun {

class WintunEndpoint final : public stack::LinkEndpoint, public std::enable_shared_from_this<WintunEndpoint> {
 public:
  static constexpr uint32_t kReadQueues = 4;
  // Packets a reader takes from its queue in one call (each delivered as
  // it is read).
  static constexpr size_t kReadBatch = 16;

  // The endpoint does not close the device. queues: the readers it asks
  // the device for (0: kReadQueues), fewer on a machine with fewer CPUs.
  // offload false leaves the device's offloads off, as a kernel that
  // refuses them does.
  explicit WintunEndpoint(std::shared_ptr<NativeTun> tun, uint32_t queues = 0, bool offload = true);

  uint32_t MTU() const override { return tun_->MTU(); }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  stack::LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const stack::LinkAddress&) override {}
  // Received checksums count as verified.
  uint32_t Capabilities() const override { return stack::kCapabilityRXChecksumOffload; }
  // A dispatcher while none is attached starts the reading tasks; none while
  // one is attached detaches (each task ends at its next packet, dropping
  // it); other calls do nothing. The tasks end too when the device closes.
  void Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) override;
  bool IsAttached() const override {
    std::lock_guard lock(mu_);
    return state_ != nullptr;
  }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(stack::PacketBuffer&) override {}
  bool ParseHeader(stack::PacketBuffer&) override { return true; }
  // The first failure ends the batch with the count before it and
  // ErrAborted; a full ring is no failure (the packet is dropped).
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override;
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}
  uint32_t GSOMaxSize() const override { return offload_ ? 0xFFFF : 0; }

  // Packets delivered from one queue of the device.
  uint64_t QueuePacketsRead(uint32_t queue) const {
    return queue < kMaxQueues ? read_[queue].packets.load(std::memory_order_relaxed) : 0;
  }

 private:
  static constexpr uint32_t kMaxQueues = 16;
  // Per queue, on its own cache line: only that queue's reader counts.
  struct alignas(64) QueueCount {
    std::atomic<uint64_t> packets{0};
  };
  // One attachment: a new one, even of the same dispatcher, ends the task
  // of the one before.
  struct Attachment {
    std::shared_ptr<stack::NetworkDispatcher> dispatcher;
  };
  void ReadLoop(const Attachment* mine, uint32_t queue);

  const std::shared_ptr<NativeTun> tun_;
  const bool offload_;
  // A plain lock: ThreadSanitizer cannot see through libstdc++ 12's atomic
  // shared pointer. Held only to swap or copy the pointer.
  mutable std::mutex mu_;
  std::shared_ptr<const Attachment> state_;
  // state_'s attachment, for the readers' check on every packet without
  // the lock (each reader holds its own attachment alive).
  std::atomic<const Attachment*> current_{nullptr};
  QueueCount read_[kMaxQueues];
};

}  // namespace velkor::tun
