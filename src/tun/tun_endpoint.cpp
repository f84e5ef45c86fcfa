#include "tun/tun_endpoint.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/buf/buffer.h"

#include "common/exceptions/exceptions.h"
#include "runtime/spin.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/stack/errors.h"
#include "tun/stack/tcp/protocol.h"
#include "tun/vnet_header.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;

namespace {

constexpr size_t kMaxPacket = 65535;
// Packets up to this size are copied into a buffer of their own size; the
// reading buffer (64 KiB) is handed over only with a larger one.
constexpr size_t kCopyBelow = 2048;
constexpr uint32_t kMaxQueues = 64;
// How long a reading task reads on before it sleeps on an empty queue
// (while that pays: runtime::SpinCredit).
constexpr auto kReadSpin = std::chrono::microseconds(50);
// Packets a reading task delivers before it wakes the readers they made
// ready. A woken reader mostly runs on this task's core, ahead of it: fewer,
// larger batches cost fewer such turns (and sleeps) per byte.
constexpr unsigned kWakeBatch = 16;
// Packets read in a row after which the task counts as behind.
constexpr unsigned kBehindAfter = 4;

uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Load16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

uint32_t Mix(uint32_t addr, uint32_t port) {
  uint64_t x = (uint64_t(addr) << 16 | port) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x >> 32);
}

// A hash of the packet's addresses, ports and protocol that both directions
// of a flow share.
uint32_t FlowHash(std::span<const uint8_t> p) {
  uint32_t a = 0, b = 0, pa = 0, pb = 0, proto = 0;
  size_t l4 = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    proto = p[9];
    a = Load32(&p[12]);
    b = Load32(&p[16]);
    bool fragment = (Load16(&p[6]) & 0x3FFF) != 0;
    if (!fragment) l4 = size_t(p[0] & 15) * 4;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    proto = p[6];
    for (size_t i = 0; i < 16; i += 4) {
      a = a * 31 + Load32(&p[8 + i]);
      b = b * 31 + Load32(&p[24 + i]);
    }
    l4 = 40;
  } else {
    return 0;
  }
  if ((proto == 6 || proto == 17) && l4 && p.size() >= l4 + 4) {
    pa = Load16(&p[l4]);
    pb = Load16(&p[l4 + 2]);
  }
  return (Mix(a, pa) ^ Mix(b, pb)) + proto;
}

Error ConfigureQueue(int fd, const std::string& name, const TunOptions& options, std::string& got) {
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0) |
                  (options.queues > 1 ? IFF_MULTI_QUEUE : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 ||
      (options.offload && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0))
    return exceptions::Errno(errno);
  got = ifr.ifr_name;
  return {};
}

}  // namespace

Result<std::shared_ptr<TunEndpoint>> TunEndpoint::Open(const std::string& name, TunOptions options) {
  if (options.queues == 0 || options.queues > kMaxQueues)
    return exceptions::New("tun: queues must be 1 to " + std::to_string(kMaxQueues));
  std::vector<int> fds;
  std::string got = name;
  for (uint32_t i = 0; i < options.queues; ++i) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    Error err = fd < 0 ? exceptions::Errno(errno) : ConfigureQueue(fd, got, options, got);
    if (err) {
      if (fd >= 0) close(fd);
      for (int f : fds) close(f);
      return err;
    }
    fds.push_back(fd);
  }
  auto ep = std::make_shared<TunEndpoint>(std::move(fds), got, options);
  // Without its wake-up handle the reading tasks could never be stopped.
  if (ep->wake_ < 0) return exceptions::Errno(ep->wake_error_);
  return ep;
}

TunEndpoint::TunEndpoint(int fd, std::string name, TunOptions options)
    : TunEndpoint(std::vector<int>{fd}, std::move(name), options) {}

TunEndpoint::TunEndpoint(std::vector<int> fds, std::string name, TunOptions options)
    : queues_(std::make_unique<Queue[]>(fds.size())),
      fds_(std::move(fds)),
      name_(std::move(name)),
      options_([&] {
        options.queues = static_cast<uint32_t>(fds_.size());
        return options;
      }()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) wake_error_ = errno;
  for (size_t i = 0; i < fds_.size(); ++i) {
    queues_[i].fd = fds_[i];
    // Reads drain the queue and wait in poll only once it is empty.
    int fl = fcntl(fds_[i], F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fds_[i], F_SETFL, fl | O_NONBLOCK);
  }
  if (fds_.size() > 1) {
    flow_queue_ = std::make_unique<std::atomic<uint8_t>[]>(kFlowSlots);
    for (size_t i = 0; i < kFlowSlots; ++i) flow_queue_[i].store(kNoQueue, std::memory_order_relaxed);
  }
}

TunEndpoint::~TunEndpoint() {
  {
    std::lock_guard lock(mu_);
    dispatcher_ = nullptr;
    generation_.fetch_add(1, std::memory_order_release);
  }
  StopReader();
  if (wake_ >= 0) close(wake_);
  for (int fd : fds_) close(fd);
}

uint64_t TunEndpoint::QueuePacketsRead(uint32_t queue) const {
  return queue < fds_.size() ? queues_[queue].packets.load(std::memory_order_relaxed) : 0;
}

void TunEndpoint::StopReader() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(mu_);
    if (readers_.empty()) return;
    for (auto& t : readers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        // Detached from a delivery: every task ends by itself once it sees
        // the detach.
        for (auto& r : readers_) r.detach();
        readers_.clear();
        return;
      }
    }
    ts = std::move(readers_);
    readers_.clear();
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
  for (auto& t : ts) t.join();
  (void)!read(wake_, &one, sizeof(one));
}

void TunEndpoint::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  if (!dispatcher) {
    {
      std::lock_guard lock(mu_);
      if (!dispatcher_) return;
      dispatcher_ = nullptr;
      generation_.fetch_add(1, std::memory_order_release);
    }
    StopReader();
    return;
  }
  StopReader();  // tasks that ended after a detach
  std::lock_guard lock(mu_);
  if (dispatcher_) return;
  dispatcher_ = std::move(dispatcher);
  generation_.fetch_add(1, std::memory_order_release);
  for (size_t q = 0; q < fds_.size(); ++q) readers_.emplace_back([this, q] { ReadLoop(q); });
}

bool TunEndpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

void TunEndpoint::ReadLoop(size_t queue) {
  const int fd = queues_[queue].fd;
  const bool multi = flow_queue_ != nullptr;
  std::shared_ptr<stack::NetworkDispatcher> d;
  uint64_t gen = 0;
  common::buf::BufferPtr buf;
  runtime::SpinCredit spin_credit;
  std::chrono::steady_clock::time_point spin_until{};
  bool spinning = false;
  // Readers made ready by a run of packets are woken once the run ends (the
  // queue is empty) or every few packets, not once per packet.
  stack::tcp::WakeBatch wakes;
  unsigned since_flush = 0;
  unsigned in_a_row = 0;  // packets read since the queue was last empty
  for (;;) {
    if (!buf) buf = common::buf::NewSize(kMaxPacket);
    VnetHeader vh{};
    iovec iov[2];
    int n = 0;
    if (options_.offload) iov[n++] = {&vh, sizeof(vh)};
    iov[n++] = {buf->Raw().data(), std::min(kMaxPacket, buf->Raw().size())};
    ssize_t got = readv(fd, iov, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return;  // the device is gone
      if (since_flush) {
        wakes.Flush();
        since_flush = 0;
      }
      in_a_row = 0;
      // A stream's next packet often comes sooner than a sleep and the
      // sender's wake-up of this task cost: read again for a moment, while
      // that keeps paying.
      if (!spinning && spin_credit.ShouldSpin()) {
        spinning = true;
        spin_until = std::chrono::steady_clock::now() + kReadSpin;
      }
      if (spinning) {
        if (std::chrono::steady_clock::now() < spin_until) {
          runtime::CpuRelax();
          continue;
        }
        spinning = false;
        spin_credit.Wasted();
      }
      // Empty: hold no dispatcher while waiting, so a detach does not wait
      // for the next packet to let go of it.
      d.reset();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    if (spinning) {
      spinning = false;
      spin_credit.Paid();
    }
    size_t len = size_t(got);
    bool verified = false;
    if (options_.offload) {
      if (len < sizeof(VnetHeader)) continue;
      // The host's own segments come with the checksum left to the device.
      verified = (vh.flags & kVnetNeedsChecksum) != 0;
      len -= sizeof(VnetHeader);
    }
    if (len == 0) continue;
    std::span<const uint8_t> p(buf->Raw().data(), len);
    packets_read_.fetch_add(1, std::memory_order_relaxed);
    queues_[queue].packets.fetch_add(1, std::memory_order_relaxed);
    if (len > options_.mtu) large_read_.fetch_add(1, std::memory_order_relaxed);
    stack::NetworkProtocolNumber proto;
    switch (p[0] >> 4) {
      case 4:
        proto = stack::kIPv4ProtocolNumber;
        break;
      case 6:
        proto = stack::kIPv6ProtocolNumber;
        break;
      default: {
        // Not ours to parse: back to the host unchanged.
        VnetHeader none{};
        std::span<const uint8_t> piece[1] = {p};
        (void)WriteRaw(fd, &none, piece);
        continue;
      }
    }
    if (multi) {
      auto& slot = flow_queue_[FlowHash(p) % kFlowSlots];
      uint8_t was = slot.load(std::memory_order_relaxed);
      if (was == kNoQueue) {
        // A new flow goes to the queues in turn rather than by the kernel's
        // hash, which leaves some queues with several streams and others
        // with none; our writes move it there, and it stays.
        uint8_t to = static_cast<uint8_t>(next_queue_.fetch_add(1, std::memory_order_relaxed) % fds_.size());
        slot.compare_exchange_strong(was, to, std::memory_order_relaxed);
      }
    }
    stack::PacketBufferPtr pkt;
    if (len < kCopyBelow) {
      pkt = stack::PacketBuffer::New(0, p);
    } else {
      buf->Resize(0, len);
      pkt = stack::PacketBuffer::Received(std::move(buf));
    }
    pkt->checksum_verified = verified;
    uint64_t now = generation_.load(std::memory_order_acquire);
    if (!d || now != gen) {
      std::lock_guard lock(mu_);
      d = dispatcher_;
      gen = generation_.load(std::memory_order_relaxed);
    }
    if (!d) return;
    // Packets that keep coming without the queue running dry: this task is
    // the stream's bottleneck, and readers take the ACK writes off it.
    wakes.SetBehind(++in_a_row > kBehindAfter);
    d->DeliverNetworkPacket(proto, std::move(pkt));
    if (++since_flush == kWakeBatch) {
      wakes.Flush();
      since_flush = 0;
    }
  }
}

int TunEndpoint::FdFor(std::span<const uint8_t> packet) const {
  if (fds_.empty()) return -1;  // no queue: the write fails
  if (!flow_queue_) return fds_[0];
  uint32_t h = FlowHash(packet);
  uint8_t q = flow_queue_[h % kFlowSlots].load(std::memory_order_relaxed);
  if (q == kNoQueue) q = static_cast<uint8_t>(h % fds_.size());
  return fds_[q];
}

Error TunEndpoint::WriteRaw(int fd, const void* vh, std::span<const std::span<const uint8_t>> pieces) {
  iovec iov[16];
  int n = 0;
  if (options_.offload) iov[n++] = {const_cast<void*>(vh), sizeof(VnetHeader)};
  for (auto s : pieces) {
    if (n == 16) return stack::ErrMessageTooLong();
    iov[n++] = {const_cast<uint8_t*>(s.data()), s.size()};
  }
  for (;;) {
    if (writev(fd, iov, n) >= 0) return {};
    if (errno == EINTR) continue;
    // A full device queue drops the packet, as a link would.
    if (errno == EAGAIN || errno == ENOBUFS) return {};
    return exceptions::Errno(errno);
  }
}

stack::WriteResult TunEndpoint::WritePackets(std::span<const stack::PacketBufferPtr> pkts) {
  size_t done = 0;
  for (const auto& pkt : pkts) {
    VnetHeader vh{};
    auto bytes = pkt->AsSpan();
    if (options_.offload && pkt->gso_size > 0) {
      auto net = pkt->NetworkHeader();
      auto th = pkt->TransportHeader();
      bool v4 = pkt->network_protocol == stack::kIPv4ProtocolNumber;
      if (th.size() >= 20 && (net.size() == 20 || net.size() == 40)) {
        // The kernel cuts the packet and completes each piece's checksum from
        // the pseudo-header sum left in the field.
        size_t tcp_len = pkt->Size() - net.size();
        namespace header = internal::gtcpip::header;
        auto src = v4 ? header::IPv4(net).SourceAddressSlice() : header::IPv6(net).SourceAddressSlice();
        auto dst = v4 ? header::IPv4(net).DestinationAddressSlice() : header::IPv6(net).DestinationAddressSlice();
        uint16_t ps = internal::gtcpip::header::PseudoHeaderChecksum(stack::kTCPProtocolNumber, src, dst,
                                                                      static_cast<uint16_t>(tcp_len));
        th[16] = static_cast<uint8_t>(ps >> 8);
        th[17] = static_cast<uint8_t>(ps);
        vh.flags = kVnetNeedsChecksum;
        vh.gso_type = v4 ? kVnetGSOTCPv4 : kVnetGSOTCPv6;
        vh.gso_size = pkt->gso_size;
        vh.hdr_len = static_cast<uint16_t>(net.size() + th.size());
        vh.csum_start = static_cast<uint16_t>(net.size());
        vh.csum_offset = 16;
        segmented_written_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // A gathered send's payload goes from where its owner keeps it.
    std::array<std::span<const uint8_t>, stack::PacketBuffer::kMaxPieces + 1> pieces{bytes};
    auto more = pkt->Pieces();
    std::copy(more.begin(), more.end(), pieces.begin() + 1);
    if (WriteRaw(FdFor(bytes), &vh, {pieces.data(), more.size() + 1})) return {done, stack::ErrAborted()};
    done++;
  }
  return {done, {}};
}

Error TunEndpoint::WriteVectorised(std::vector<common::buf::BufferPtr> buffers) {
  VnetHeader vh{};
  std::vector<std::span<const uint8_t>> pieces;
  for (auto& b : buffers) pieces.push_back(b->Bytes());
  return WriteRaw(pieces.empty() ? FdFor({}) : FdFor(pieces[0]), &vh, pieces);
}

}  // namespace velkor::tun
