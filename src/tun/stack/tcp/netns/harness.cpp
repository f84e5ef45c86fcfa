/*
 * Joins a user-space TCP protocol to a TUN device so that kernel sockets can talk to it. One
 * thread reads packets, strips the IP header and delivers the TCP part; segments from the protocol
 * come back through WriteSegment, get an IP header and leave in a single writev. A second thread
 * polls the protocol when its earliest timer is due. Check ok() after construction, then call
 * Start; a Start after Stop builds a new protocol with no connections.
 */
#include "tun/stack/tcp/netns/harness.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "tun/vnet_header.h"
#include "netns/netns.h"

namespace velkor::tun::stack::tcp::netns {

bool IsRoot() { return geteuid() == 0; }

bool Sh(const std::string& cmd) { return velkor::tools::netns::Sh(cmd); }

// Each byte depends on its absolute offset and the seed alone, so any split into chunks gives the
// same stream. Offset 10 takes byte 2 of word 1, that is the word shifted right by 16.
void Fill(uint8_t* p, size_t n, uint64_t offset, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (offset + i) / 8 * 0x9e3779b97f4a7c15ull + seed;
    p[i] = static_cast<uint8_t>(x >> (8 * ((offset + i) % 8)));
  }
}

TunNamespace::TunNamespace(bool offload) : offload_(offload) {
  static std::atomic<int> counter{0};
  // Process 123456 gives 23456 followed by one counter digit. With the "vtcp" prefix the device
  // name has at most 10 characters, within the 15 an interface name may have.
  int id = getpid() % 100000 * 10 + counter++ % 10;
  ns_ = "velkor-tcp-" + std::to_string(id);
  dev_ = "vtcp" + std::to_string(id);
  // Each early return leaves ok_ false, and the destructor closes just the descriptors that were
  // opened.
  if (!Sh("ip netns add " + ns_)) return;
  tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun_ < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
  if (ioctl(tun_, TUNSETIFF, &ifr) < 0) return;
  if (offload && ioctl(tun_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) return;
  stop_ = eventfd(0, EFD_CLOEXEC);
  std::string n = "ip -n " + ns_ + " ";
  // The move comes first because the later commands look for the device inside the namespace; the
  // open descriptor keeps working across it. nodad makes the IPv6 address usable at once, without
  // waiting for duplicate address detection.
  ok_ = Sh("ip link set " + dev_ + " netns " + ns_) && Sh(n + "link set lo up") &&
        Sh(n + "addr add 10.77.0.1/24 dev " + dev_) && Sh(n + "addr add fd77::1/64 dev " + dev_ + " nodad") &&
        Sh(n + "link set " + dev_ + " up");
  // VELKOR_TCP_TUN_PCAP=DIR keeps a capture of the device per namespace.
  if (const char* dir = std::getenv("VELKOR_TCP_TUN_PCAP"); ok_ && dir) {
    pcap_pid_file_ = std::string(dir) + "/" + ns_ + ".pid";
    Sh("ip netns exec " + ns_ + " tcpdump -i " + dev_ + " -s 128 -U -w " + dir + "/" + ns_ + ".pcap & echo $! > " +
       pcap_pid_file_);
    // Gives tcpdump time to attach before the first packets.
    Sh("sleep 0.5");
  }
}

TunNamespace::~TunNamespace() {
  // Both threads must be gone before the descriptors they use are closed.
  Stop();
  if (!pcap_pid_file_.empty()) Sh("sleep 0.3; kill $(cat " + pcap_pid_file_ + "); rm -f " + pcap_pid_file_);
  if (tun_ >= 0) close(tun_);
  if (stop_ >= 0) close(stop_);
  Sh("ip netns del " + ns_);
}

// setns moves just the calling thread, so callers should enter on a thread they can throw away.
bool TunNamespace::Enter() const {
  int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

void TunNamespace::Start(Config cfg) {
  proto_ = std::make_unique<Protocol>(runtime::SystemClock(), *this, cfg);
  proto_->DriveTimers([this](runtime::MonoTime at) {
    std::lock_guard lock(timer_mu_);
    // Keeps the earliest request. With a wake-up pending at 100 ms, one for 150 ms is dropped and
    // one for 50 ms replaces it and wakes the timer thread.
    if (wake_at_ && *wake_at_ <= at) return;
    wake_at_ = at;
    timer_cv_.notify_one();
  });
  timer_stop_ = false;
  timer_ = std::thread([this] { TimerLoop(); });
  reader_ = std::thread([this] { ReadLoop(); });
}

void TunNamespace::TimerLoop() {
  std::unique_lock lock(timer_mu_);
  while (!timer_stop_) {
    if (!wake_at_) {
      timer_cv_.wait(lock);
      continue;
    }
    if (runtime::SystemClock().Now() < *wake_at_) {
      // The loop checks again after any wake-up, so a spurious one or an earlier deadline needs no
      // special case.
      timer_cv_.wait_until(lock, *wake_at_);
      continue;
    }
    // Cleared before Poll, which runs unlocked because the protocol may call back into the timer
    // callback, and that takes the same mutex. A deadline set meanwhile is then merged with Poll's
    // result, the earlier one winning.
    wake_at_.reset();
    lock.unlock();
    auto next = proto_->Poll(runtime::SystemClock().Now());
    lock.lock();
    if (next && (!wake_at_ || *next < *wake_at_)) wake_at_ = next;
  }
}

// The reader ends first, so no packet is delivered once Close begins, and the timer thread ends
// last. The eventfd is drained after the join; a count left in it would end the next Start's
// reader at once.
void TunNamespace::Stop() {
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof(one));
    reader_.join();
    (void)!read(stop_, &one, sizeof(one));
  }
  if (proto_) proto_->Close();
  if (timer_.joinable()) {
    {
      std::lock_guard lock(timer_mu_);
      timer_stop_ = true;
      timer_cv_.notify_one();
    }
    timer_.join();
  }
}

void TunNamespace::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{tun_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    ssize_t n = read(tun_, buf.data(), buf.size());
    if (n <= 0) continue;
    packets_in.fetch_add(1, std::memory_order_relaxed);
    const uint8_t* p = buf.data();
    size_t len = static_cast<size_t>(n);
    bool csum_ok = false;
    if (offload_) {
      if (len < sizeof(VnetHeader)) continue;
      VnetHeader vh;
      std::memcpy(&vh, p, sizeof(vh));
      // A partial checksum comes from the kernel itself, which leaves it to us.
      csum_ok = (vh.flags & kVnetNeedsChecksum) != 0;
      p += sizeof(vh);
      len -= sizeof(vh);
    }
    if (len >= 20 && p[0] >> 4 == 4) {
      size_t ihl = (p[0] & 0xf) * 4u;
      size_t total = static_cast<size_t>(p[2] << 8 | p[3]);
      // The header's total length sets the payload, so bytes after the packet are ignored, and a
      // length that is too long or too short drops it.
      if (p[9] != 6 || ihl < 20 || total > len || total < ihl) continue;
      // The mask covers the more-fragments bit and the upper offset bits but leaves out DF, so
      // 0x40 passes.
      if ((p[6] & 0x3f) != 0 || p[7] != 0) continue;  // fragments are not ours to handle
      proto_->Deliver(Address::From({p + 12, 4}), Address::From({p + 16, 4}), {p + ihl, total - ihl}, csum_ok);
    } else if (len >= 40 && p[0] >> 4 == 6) {
      size_t payload = static_cast<size_t>(p[4] << 8 | p[5]);
      if (p[6] != 6 || 40 + payload > len) continue;  // no extension headers here
      proto_->Deliver(Address::From({p + 8, 16}), Address::From({p + 24, 16}), {p + 40, payload}, csum_ok);
    }
  }
}

void TunNamespace::WriteSegment(const Address& src, const Address& dst, std::span<const uint8_t> tcp,
                                uint16_t gso_size) {
  WriteParts(src, dst, tcp, {}, gso_size);
}

void TunNamespace::WriteSegment(OutPacket& pkt, Path*) {
  // A segment the kernel will cut needs the pseudo-header sum instead, which WriteParts fills in.
  if (pkt.checksum_pending && !(offload_ && pkt.gso_size)) {
    uint32_t len = static_cast<uint32_t>(pkt.Bytes().size() + pkt.PiecesSize());
    SetChecksum(pkt.buf->Bytes(), pkt.Pieces(), PseudoSum(pkt.src.Span(), pkt.dst.Span(), len));
  }
  WriteParts(pkt.src, pkt.dst, pkt.Bytes(), pkt.Pieces(), pkt.gso_size);
}

void TunNamespace::WriteParts(const Address& src, const Address& dst, std::span<const uint8_t> tcp,
                              std::span<const std::span<const uint8_t>> pieces, uint16_t gso_size) {
  if (drop_writes.load()) return;
  size_t tcp_len = tcp.size();
  for (auto p : pieces) tcp_len += p.size();
  VnetHeader vh{};
  // The checksum field is sent from this copy, so WriteParts can replace it without writing to the
  // caller's header. The first span must hold the whole fixed TCP header.
  uint8_t check[2] = {tcp[16], tcp[17]};
  uint8_t hdr[40] = {};
  size_t hlen;
  if (src.Is4()) {
    hlen = 20;
    size_t total = 20 + tcp_len;
    hdr[0] = 0x45;
    hdr[2] = static_cast<uint8_t>(total >> 8);
    hdr[3] = static_cast<uint8_t>(total);
    hdr[6] = 0x40;  // DF
    hdr[8] = 64;
    hdr[9] = 6;
    std::memcpy(hdr + 12, src.bytes.data(), 4);
    std::memcpy(hdr + 16, dst.bytes.data(), 4);
    // Summed while the checksum field is still zero, as the IPv4 header checksum requires.
    uint16_t c = static_cast<uint16_t>(~FoldSum(SumBytes({hdr, 20})));
    hdr[10] = static_cast<uint8_t>(c >> 8);
    hdr[11] = static_cast<uint8_t>(c);
  } else {
    hlen = 40;
    hdr[0] = 0x60;
    hdr[4] = static_cast<uint8_t>(tcp_len >> 8);
    hdr[5] = static_cast<uint8_t>(tcp_len);
    hdr[6] = 6;
    hdr[7] = 64;
    std::memcpy(hdr + 8, src.bytes.data(), 16);
    std::memcpy(hdr + 24, dst.bytes.data(), 16);
  }
  iovec iov[4] = {{&vh, sizeof(vh)}, {hdr, hlen}, {const_cast<uint8_t*>(tcp.data()), 16}, {check, 2}};
  iovec rest{const_cast<uint8_t*>(tcp.data()) + 18, tcp.size() - 18};
  if (offload_ && gso_size) {
    // The kernel cuts it and fills each piece's checksum from the
    // pseudo-header sum left in the field.
    vh.flags = kVnetNeedsChecksum;
    vh.gso_type = src.Is4() ? kVnetGSOTCPv4 : kVnetGSOTCPv6;
    vh.gso_size = gso_size;
    // IPv4 with a 32-byte TCP header gives 20 + 32 = 52, the bytes repeated before each cut piece.
    vh.hdr_len = static_cast<uint16_t>(hlen + (tcp[12] >> 4) * 4);
    vh.csum_start = static_cast<uint16_t>(hlen);
    vh.csum_offset = 16;
    uint16_t ps = FoldSum(PseudoSum(src.Span(), dst.Span(), static_cast<uint32_t>(tcp_len)));
    check[0] = static_cast<uint8_t>(ps >> 8);
    check[1] = static_cast<uint8_t>(ps);
  }
  // The virtio-net header sits in slot 0, so without offload the write starts one slot later. A
  // TUN device takes each writev as one packet, so all parts must go in the same call.
  iovec all[5 + OutPacket::kMaxPieces] = {iov[0], iov[1], iov[2], iov[3], rest};
  size_t n = 5;
  for (auto p : pieces.first(std::min(pieces.size(), OutPacket::kMaxPieces)))
    all[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
  // A full device queue drops the packet, as a link would.
  (void)!writev(tun_, offload_ ? all : all + 1, static_cast<int>(offload_ ? n : n - 1));
}

}  // namespace velkor::tun::stack::tcp::netns
