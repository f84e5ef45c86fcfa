#include "tun/tun_endpoint.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "tun/internal/gtcpip/header/checksums.h"
#include "tun/internal/gtcpip/header/ip.h"
#include "tun/stack/errors.h"
#include "tun/vnet_header.h"

namespace velkor::tun {

namespace exceptions = common::exceptions;

namespace {

constexpr size_t kMaxPacket = 65535;

}  // namespace

Result<std::shared_ptr<TunEndpoint>> TunEndpoint::Open(const std::string& name, TunOptions options) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return exceptions::Errno(errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 ||
      (options.offload && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)) {
    int e = errno;
    close(fd);
    return exceptions::Errno(e);
  }
  auto ep = std::make_shared<TunEndpoint>(fd, std::string(ifr.ifr_name), options);
  // Without its wake-up handle the reading task could never be stopped.
  if (ep->wake_ < 0) return exceptions::Errno(ep->wake_error_);
  return ep;
}

TunEndpoint::TunEndpoint(int fd, std::string name, TunOptions options)
    : fd_(fd), name_(std::move(name)), options_(options), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) wake_error_ = errno;
}

TunEndpoint::~TunEndpoint() {
  {
    std::lock_guard lock(mu_);
    dispatcher_ = nullptr;
  }
  StopReader();
  if (wake_ >= 0) close(wake_);
  close(fd_);
}

void TunEndpoint::StopReader() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!reader_.joinable()) return;
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // detached from its own delivery: it ends by itself
      return;
    }
    t = std::move(reader_);
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof(one));
  t.join();
  (void)!read(wake_, &one, sizeof(one));
}

void TunEndpoint::Attach(std::shared_ptr<stack::NetworkDispatcher> dispatcher) {
  if (!dispatcher) {
    {
      std::lock_guard lock(mu_);
      if (!dispatcher_) return;
      dispatcher_ = nullptr;
    }
    StopReader();
    return;
  }
  StopReader();  // a task that ended after a detach
  std::lock_guard lock(mu_);
  if (dispatcher_) return;
  dispatcher_ = std::move(dispatcher);
  reader_ = std::thread([this] { ReadLoop(); });
}

bool TunEndpoint::IsAttached() const {
  std::lock_guard lock(mu_);
  return dispatcher_ != nullptr;
}

void TunEndpoint::ReadLoop() {
  std::vector<uint8_t> buf(sizeof(VnetHeader) + kMaxPacket);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // the device is gone
    }
    std::span<const uint8_t> p(buf.data(), size_t(n));
    bool verified = false;
    if (options_.offload) {
      if (p.size() < sizeof(VnetHeader)) continue;
      VnetHeader vh;
      std::memcpy(&vh, p.data(), sizeof(vh));
      // The host's own segments come with the checksum left to the device.
      verified = (vh.flags & kVnetNeedsChecksum) != 0;
      p = p.subspan(sizeof(VnetHeader));
    }
    if (p.empty()) continue;
    packets_read_.fetch_add(1, std::memory_order_relaxed);
    if (p.size() > options_.mtu) large_read_.fetch_add(1, std::memory_order_relaxed);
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
        VnetHeader vh{};
        std::span<const uint8_t> piece[1] = {p};
        (void)WriteRaw(&vh, piece);
        continue;
      }
    }
    stack::PacketBufferPtr pkt = stack::PacketBuffer::New(0, p);
    pkt->checksum_verified = verified;
    std::shared_ptr<stack::NetworkDispatcher> d;
    {
      std::lock_guard lock(mu_);
      d = dispatcher_;
    }
    if (!d) return;
    d->DeliverNetworkPacket(proto, std::move(pkt));
  }
}

Error TunEndpoint::WriteRaw(const void* vh, std::span<const std::span<const uint8_t>> pieces) {
  iovec iov[16];
  int n = 0;
  if (options_.offload) iov[n++] = {const_cast<void*>(vh), sizeof(VnetHeader)};
  for (auto s : pieces) {
    if (n == 16) return stack::ErrMessageTooLong();
    iov[n++] = {const_cast<uint8_t*>(s.data()), s.size()};
  }
  for (;;) {
    if (writev(fd_, iov, n) >= 0) return {};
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
        size_t tcp_len = bytes.size() - net.size();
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
    std::span<const uint8_t> piece[1] = {bytes};
    if (WriteRaw(&vh, piece)) return {done, stack::ErrAborted()};
    done++;
  }
  return {done, {}};
}

Error TunEndpoint::WriteVectorised(std::vector<common::buf::BufferPtr> buffers) {
  VnetHeader vh{};
  std::vector<std::span<const uint8_t>> pieces;
  for (auto& b : buffers) pieces.push_back(b->Bytes());
  return WriteRaw(&vh, pieces);
}

}  // namespace velkor::tun
