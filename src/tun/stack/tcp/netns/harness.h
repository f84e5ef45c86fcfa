// Test harness: a TUN device moved into a fresh network namespace, with the
// kernel's TCP on the namespace side and a tcp::Protocol on the device
// side. The harness carries IPv4 and IPv6 headers itself; that is all the
// network layer these tests need.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "tun/stack/tcp/protocol.h"

namespace velkor::tun::stack::tcp::netns {

bool IsRoot();
// Runs a shell command; true on exit status 0.
bool Sh(const std::string& cmd);

class TunNamespace final : public NetworkWriter {
 public:
  // Creates the namespace and the device: 10.77.0.1/24 and fd77::1/64 on
  // the kernel side; every other address of those nets reaches the stack.
  // With offload the device carries virtio-net headers: the kernel hands
  // over merged segments (GRO/TSO) and cuts our large ones itself.
  explicit TunNamespace(bool offload = false);
  ~TunNamespace() override;  // removes device, namespace and the reader

  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }
  const std::string& dev() const { return dev_; }
  // Enters the namespace on the calling thread (for kernel sockets).
  bool Enter() const;
  Protocol& proto() { return *proto_; }
  // Starts reading the device into the protocol, and the harness's timer
  // task, which runs the connections' timers (the clock's thread does no
  // protocol work).
  void Start(Config cfg = {});
  void Stop();

  void WriteSegment(const Address& src, const Address& dst, std::span<const uint8_t> tcp,
                    uint16_t gso_size) override;
  // Data segments come in pieces straight from the send queues, as through
  // the stack's TUN endpoint.
  bool TakesPieces() const override { return true; }
  void WriteSegment(OutPacket& pkt, Path* path) override;

  std::atomic<uint64_t> packets_in{0};
  std::atomic<bool> drop_writes{false};  // as if the device lost them

 private:
  void WriteParts(const Address& src, const Address& dst, std::span<const uint8_t> tcp,
                  std::span<const std::span<const uint8_t>> pieces, uint16_t gso_size);
  void ReadLoop();
  void TimerLoop();
  std::string ns_, dev_;
  int tun_ = -1;
  int stop_ = -1;
  bool ok_ = false;
  bool offload_ = false;
  std::string pcap_pid_file_;
  std::unique_ptr<Protocol> proto_;
  std::thread reader_;
  std::thread timer_;
  std::mutex timer_mu_;  // guards the two fields below
  std::condition_variable timer_cv_;
  std::optional<runtime::MonoTime> wake_at_;
  bool timer_stop_ = false;
};

// A 64-bit FNV-1a over a stream, for comparing transfers.
struct Hash {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
};

// Deterministic stream content.
void Fill(uint8_t* p, size_t n, uint64_t offset, uint32_t seed);

}  // namespace velkor::tun::stack::tcp::netns
