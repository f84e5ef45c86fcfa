// A link endpoint over a Linux TUN device (plain IP packets, no link
// header). Each queue of the device has a reading task that reads packets
// straight into pooled bytes (small ones are copied into a buffer of their
// size) and hands them to the attached dispatcher; the stack's tasks write
// concurrently. A task that finds its queue empty reads on for up to 50 µs
// before it sleeps, while such spins mostly find a packet: a stream's next
// segment usually comes sooner than the sender's wake-up of a sleeping
// task would bring it.
//
// With several queues (IFF_MULTI_QUEUE) the kernel spreads flows over them
// by hash, so the flows of one device are read and processed on several
// cores. The kernel keeps sending a flow to the queue it last received that
// flow on, so every packet is written on the queue its flow was last read
// from: a flow stays on one queue (and one reading task), in order. A new
// flow is given the next queue in turn, and moves there with our first
// write (the kernel's hash alone leaves the queues unevenly loaded).
//
// With the virtio-net header on (IFF_VNET_HDR with checksum and TSO
// offload) the kernel hands over merged TCP segments of up to 64 KiB whose
// checksums it left to us, and cuts the stack's large TCP packets into MTU
// segments itself (GSOMaxSize > 0), filling each piece's checksum.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "tun/stack/stack.h"

namespace velkor::tun {

struct TunOptions {
  uint32_t mtu = 1500;
  bool offload = false;  // virtio-net header with checksum and segmentation offload
  // Device queues, each with its reading task; above 1 the device is made
  // with IFF_MULTI_QUEUE (and must not exist without it).
  uint32_t queues = 1;
};

class TunEndpoint final : public stack::LinkEndpoint, public common::network::VectorisedWriter {
 public:
  // Creates (or attaches to) the device name; empty lets the kernel name it.
  static Result<std::shared_ptr<TunEndpoint>> Open(const std::string& name, TunOptions options = {});
  // Adopts fd, a TUN device set up with IFF_TUN | IFF_NO_PI (and
  // IFF_VNET_HDR exactly when options.offload).
  TunEndpoint(int fd, std::string name, TunOptions options);
  // The same over every queue of a multi-queue device (options.queues is
  // taken from fds).
  TunEndpoint(std::vector<int> fds, std::string name, TunOptions options);
  ~TunEndpoint() override;  // ends the reading task, closes the device

  const std::string& Name() const { return name_; }

  uint32_t MTU() const override { return options_.mtu; }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  stack::LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const stack::LinkAddress&) override {}
  // Checksums are verified unless the kernel marks a packet as its own.
  // Writes gather (one writev per packet, done when it returns).
  uint32_t Capabilities() const override { return stack::kCapabilityGatherWrite; }
  // A dispatcher while none is attached starts the reading tasks; none
  // while one is attached detaches (the tasks end); other calls do nothing.
  // Detaching from inside a delivery leaves the tasks to end by themselves,
  // so the endpoint must then outlive them: close stacks from other tasks.
  void Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) override;
  bool IsAttached() const override;
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(stack::PacketBuffer&) override {}
  bool ParseHeader(stack::PacketBuffer&) override { return true; }
  // Each packet as one device write, its pieces gathered; the first
  // failure ends the batch with the count before it and ErrAborted.
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override;
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}
  uint32_t GSOMaxSize() const override { return options_.offload ? 0xFFFF : 0; }

  // One packet made of the buffers' bytes, written to the device.
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override;

  uint64_t PacketsRead() const { return packets_read_.load(std::memory_order_relaxed); }
  uint32_t Queues() const { return static_cast<uint32_t>(fds_.size()); }
  // Packets read from one queue.
  uint64_t QueuePacketsRead(uint32_t queue) const;
  // Packets above the MTU: merged by the host, or cut by it for us.
  uint64_t LargePacketsRead() const { return large_read_.load(std::memory_order_relaxed); }
  uint64_t SegmentedPacketsWritten() const { return segmented_written_.load(std::memory_order_relaxed); }

 private:
  // Per queue, on its own cache line.
  struct alignas(64) Queue {
    int fd = -1;
    std::atomic<uint64_t> packets{0};
  };
  static constexpr size_t kFlowSlots = 4096;

  void ReadLoop(size_t queue);
  void StopReader();
  // The queue to write a packet of these bytes on: the one its flow was
  // last read from.
  int FdFor(std::span<const uint8_t> packet) const;
  Error WriteRaw(int fd, const void* vh, std::span<const std::span<const uint8_t>> pieces);

  std::unique_ptr<Queue[]> queues_;
  std::vector<int> fds_;
  const std::string name_;
  const TunOptions options_;
  int wake_ = -1;  // eventfd that ends the reading tasks' waits
  int wake_error_ = 0;  // why wake_ could not be made
  std::atomic<uint64_t> packets_read_{0}, large_read_{0}, segmented_written_{0};
  // Flow slot -> queue it was last read from (kNoQueue: none yet); only
  // with several queues.
  static constexpr uint8_t kNoQueue = 0xFF;
  std::unique_ptr<std::atomic<uint8_t>[]> flow_queue_;
  std::atomic<uint32_t> next_queue_{0};  // where the next new flow goes

  mutable std::mutex mu_;  // guards dispatcher_ and readers_
  std::shared_ptr<stack::NetworkDispatcher> dispatcher_;
  // Moves on with every attach and detach: a reading task that sees it
  // change looks the dispatcher up again.
  std::atomic<uint64_t> generation_{0};
  std::vector<std::thread> readers_;
};

}  // namespace velkor::tun
