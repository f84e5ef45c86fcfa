// The system's TUN device: one Wintun-shaped adapter with one packet
// session (tun/internal/wintun), configured through the IP Helper layer
// (tun/internal/winipcfg). Reads and writes come from any number of tasks;
// the device takes no lock around the session's ring operations. Every call
// in progress, and every packet lent by ReadPacket until its release, counts
// in running_, and Close waits for it before the session ends.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/clock.h"
#include "tun/internal/wintun/wintun.h"
#include "tun/options/options.h"
#include "tun/rate_juggler.h"
#include "tun/tun.h"

namespace velkor::tun {

inline constexpr const char* kTunnelType = "Velkor";
inline constexpr uint32_t kRingCapacity = 0x800000;

// MD5 of "wintun" and the name, as the GUID's memory image.
std::array<uint8_t, 16> AdapterGUID(const std::string& name);


class NativeTun final : public Tun, public WinTun, public UserspaceTun,
                        public std::enable_shared_from_this<NativeTun> {
 public:
  // clock: the system clock when null.
  static Result<std::shared_ptr<NativeTun>> New(const options::Options& options, runtime::Clock* clock = nullptr);
  ~NativeTun() override;

  Error Close() override;
  Result<std::string> Name() override;
  Result<size_t> Read(std::span<uint8_t> buffer) override;
  Error Start() override;
  Error UpdateRouteOptions(const options::Options& options) override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  Error WriteVectorised(std::vector<common::buf::BufferPtr> buffers) override;
  Result<LentPacket> ReadPacket() override;
  // ReadPacket without waiting: a packet with no bytes and no release when
  // none is waiting. For a reader that looks again on its own for a while
  // before it sleeps in ReadPacket.
  Result<LentPacket> TryReadPacket();
  Result<std::shared_ptr<stack::LinkEndpoint>> NewEndpoint() override;

  // Calls fn with the packet bytes (valid only during the call), then
  // releases the packet.
  Error ReadFunc(const std::function<void(std::span<const uint8_t>)>& fn);
  // The same with the packet's virtio-net header (all zero while the
  // offloads are off).
  Error ReadFunc(const std::function<void(std::span<const uint8_t>, const VnetHeader&)>& fn);
  // Up to max packets of one queue in one call, each handed to fn as
  // ReadFunc does: waits for the first, then takes what else is waiting
  // without waiting. Returns the number read. A call that ended on an empty
  // queue makes the next call on that queue wait before it reads: fn is
  // meant to deliver as it goes, so that empty read came after the last
  // delivery (one read a wake fewer).
  Result<size_t> ReadBatch(uint32_t queue, size_t max,
                           const std::function<void(std::span<const uint8_t>, const VnetHeader&)>& fn);
  // More device queues (at most internal::wintun::linuxtun::kMaxQueues),
  // each for a reader of its own; the device then steers each flow to one
  // queue by its addresses and ports. An error leaves the queues as they
  // were. Queues() is at least 1; queue 0 is the one the other reads use.
  Error SetQueues(uint32_t count);
  uint32_t Queues() const { return queues_.load(std::memory_order_acquire); }
  // One packet of the pieces, gathered straight into the send ring.
  Error WritePieces(std::span<const std::span<const uint8_t>> pieces);
  // The same with a virtio-net header: with the offloads on, the kernel
  // completes a partial checksum and cuts a segment larger than the MTU.
  // Written from the pieces in place where the library can (no send slot,
  // so a full send ring does not drop it).
  Error WriteOffload(std::span<const std::span<const uint8_t>> pieces, const VnetHeader& vnet);

  // Turns on checksum offload and TCP segmentation offload (IPv4 and IPv6):
  // from then on reads may return merged TCP segments of up to 64 KiB with
  // a partial checksum, described by their header. Only a reader that
  // handles them asks for it; asking again does nothing.
  Error EnableOffload();
  bool Offload() const { return offload_.load(std::memory_order_acquire); }
  // Packets read as merged segments, and written to be cut by the kernel.
  uint64_t SegmentedRead() const { return segmented_read_.load(std::memory_order_relaxed); }
  uint64_t SegmentedWritten() const { return segmented_written_.load(std::memory_order_relaxed); }

  options::Options Options() const;
  uint32_t MTU() const { return mtu_.load(std::memory_order_relaxed); }
  uint64_t LUID() const { return adapter_->LUID(); }
  const RateJuggler& Rate() const { return rate_; }
  // Whether the measured rate lets a reader spin on an empty ring now.
  bool Busy() { return rate_.SpinAllowed(Now()); }
  internal::wintun::Session& SessionForTest() { return session_; }

 private:
  NativeTun(std::unique_ptr<internal::wintun::Adapter> adapter, const options::Options& options, runtime::Clock& clock);
  Error Configure();
  Error WriteSlot(std::span<const std::span<const uint8_t>> pieces, bool& sent, const VnetHeader* vnet = nullptr);
  VnetHeader HeaderOf(std::span<const uint8_t> pkt);
  int64_t Now() { return clock_.Now().time_since_epoch().count(); }
  template <class Deliver>
  Error ReadLoop(Deliver&& deliver, bool wait = true, uint32_t queue = 0, size_t batch = 1);
  Result<std::span<uint8_t>> Receive(uint32_t queue);
  Result<LentPacket> Lend(bool wait);
  void Enter();
  void Leave();

  std::unique_ptr<internal::wintun::Adapter> adapter_;
  mutable std::mutex options_mu_;  // guards options_
  options::Options options_;
  std::atomic<uint32_t> mtu_{0};  // options_.MTU, read on the packet path
  internal::wintun::Session session_;
  bool direct_send_ = false;  // the session writes packets without a send slot
  uintptr_t read_wait_ = 0;  // queue 0's; its event wakes every queue's reader
  std::mutex queues_mu_;     // serialises SetQueues
  std::array<uintptr_t, 16> queue_waits_{};  // set before queues_ counts them
  std::atomic<uint32_t> queues_{1};
  // Per queue: its last batch ended on an empty ring, so the next batch
  // waits first (a hint; another reader of the queue may clear it).
  std::array<std::atomic<bool>, 16> drained_{};
  RateJuggler rate_;
  std::mutex running_mu_;  // pairs running_cv_ with Close's wait
  std::condition_variable running_cv_;
  std::atomic<int64_t> running_{0};
  std::once_flag close_once_;
  std::atomic<int32_t> close_{0};
  std::mutex offload_mu_;  // serialises EnableOffload
  std::atomic<bool> offload_{false};
  std::atomic<uint64_t> segmented_read_{0};
  std::atomic<uint64_t> segmented_written_{0};
  uint64_t fwpm_session_ = 0;
  runtime::Clock& clock_;
};

}  // namespace velkor::tun
