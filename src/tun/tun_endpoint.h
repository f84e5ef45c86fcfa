// A link endpoint over a Linux TUN device (plain IP packets, no link
// header). One reading task copies each packet out of the device into a
// stack packet and hands it to the attached dispatcher; the stack's tasks
// write concurrently.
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

#include "common/exceptions/error.h"
#include "common/network/conn.h"
#include "tun/stack/stack.h"

namespace velkor::tun {

struct TunOptions {
  uint32_t mtu = 1500;
  bool offload = false;  // virtio-net header with checksum and segmentation offload
};

class TunEndpoint final : public stack::LinkEndpoint, public common::network::VectorisedWriter {
 public:
  // Creates (or attaches to) the device name; empty lets the kernel name it.
  static Result<std::shared_ptr<TunEndpoint>> Open(const std::string& name, TunOptions options = {});
  // Adopts fd, a TUN device set up with IFF_TUN | IFF_NO_PI (and
  // IFF_VNET_HDR exactly when options.offload).
  TunEndpoint(int fd, std::string name, TunOptions options);
  ~TunEndpoint() override;  // ends the reading task, closes the device

  const std::string& Name() const { return name_; }

  uint32_t MTU() const override { return options_.mtu; }
  void SetMTU(uint32_t) override {}
  uint16_t MaxHeaderLength() const override { return 0; }
  stack::LinkAddress GetLinkAddress() const override { return {}; }
  void SetLinkAddress(const stack::LinkAddress&) override {}
  // Checksums are verified unless the kernel marks a packet as its own.
  uint32_t Capabilities() const override { return stack::kCapabilityNone; }
  // A dispatcher while none is attached starts the reading task; none
  // while one is attached detaches (the task ends); other calls do nothing.
  // Detaching from inside a delivery leaves the task to end by itself, so
  // the endpoint must then outlive it: close stacks from other tasks.
  void Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) override;
  bool IsAttached() const override;
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 0; }
  void AddHeader(stack::PacketBuffer&) override {}
  bool ParseHeader(stack::PacketBuffer&) override { return true; }
  // Each packet as one device write; the first failure ends the batch with
  // the count before it and ErrAborted.
  stack::WriteResult WritePackets(std::span<const stack::PacketBufferPtr> pkts) override;
  void Close() override {}
  void SetOnCloseAction(std::function<void()>) override {}
  uint32_t GSOMaxSize() const override { return options_.offload ? 0xFFFF : 0; }

  // One packet made of the buffers' bytes, written to the device.
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override;

  uint64_t PacketsRead() const { return packets_read_.load(std::memory_order_relaxed); }
  // Packets above the MTU: merged by the host, or cut by it for us.
  uint64_t LargePacketsRead() const { return large_read_.load(std::memory_order_relaxed); }
  uint64_t SegmentedPacketsWritten() const { return segmented_written_.load(std::memory_order_relaxed); }

 private:
  void ReadLoop();
  void StopReader();
  Error WriteRaw(const void* vh, std::span<const std::span<const uint8_t>> pieces);

  const int fd_;
  const std::string name_;
  const TunOptions options_;
  int wake_ = -1;  // eventfd that ends the reading task's wait
  int wake_error_ = 0;  // why wake_ could not be made
  std::atomic<uint64_t> packets_read_{0}, large_read_{0}, segmented_written_{0};

  mutable std::mutex mu_;  // guards dispatcher_ and reader_
  std::shared_ptr<stack::NetworkDispatcher> dispatcher_;
  std::thread reader_;
};

}  // namespace velkor::tun
