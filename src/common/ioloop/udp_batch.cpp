/*
 * Moves datagrams between a socket and arrays sized once at construction, so the pointers kept in
 * the message headers stay valid through each system call. On the way in, Read rebuilds the
 * headers, lets the kernel fill the slots and leaves lengths, peers and control data to the
 * accessors until the next Read. On the way out, Add copies datagrams into consecutive slots, and
 * Flush has Send group them into messages, with first_ leading from a message back to its
 * datagrams. Flush leaves the batch empty, whatever the kernel took.
 */
#include "common/ioloop/udp_batch.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace velkor::common::ioloop {

namespace {
// What one segmented send may carry: the kernel's limits.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
}  // namespace

std::optional<LocalAddr> PacketLocalAddr(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    LocalAddr local;
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      local.v4 = true;
      // For a broadcast or multicast datagram this is the host's own address, unlike ipi_addr, the
      // destination in the header, so a reply can leave from it.
      std::memcpy(local.addr.data(), &pi.ipi_spec_dst, 4);
      local.ifindex = static_cast<unsigned>(pi.ipi_ifindex);
      return local;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // IPv6 reports just the header's destination, and a multicast group cannot be a source
      // address.
      if (IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr)) return std::nullopt;
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) {
        // A dual-stack socket reports IPv4 in mapped form, with the IPv4 address in the last four
        // of the 16 bytes.
        local.v4 = true;
        std::memcpy(local.addr.data(), reinterpret_cast<const uint8_t*>(&pi.ipi6_addr) + 12, 4);
      } else {
        std::memcpy(local.addr.data(), &pi.ipi6_addr, 16);
      }
      local.ifindex = pi.ipi6_ifindex;
      return local;
    }
  }
  return std::nullopt;
}

size_t PutLocalAddr(uint8_t* control, const LocalAddr& from) {
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (from.v4) {
    in_pktinfo pi{};
    std::memcpy(&pi.ipi_spec_dst, from.addr.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    // The padded length, so that a header written right behind this one is aligned. The interface
    // index stays 0 here, which leaves the interface to the route.
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  std::memcpy(&pi.ipi6_addr, from.addr.data(), 16);
  // A link-local source needs its interface; any other leaves it to the route.
  if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) pi.ipi6_ifindex = from.ifindex;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

BatchReader::BatchReader(size_t batch, size_t slot, bool pktinfo)
    : slot_(slot),
      pktinfo_(pktinfo),
      area_(batch * slot),
      from_(batch),
      iov_(batch),
      msgs_(batch),
      control_(pktinfo ? batch : 0),
      lens_(batch) {}

int BatchReader::Read(int fd) {
  for (size_t i = 0; i < msgs_.size(); i++) {
    iov_[i] = {area_.data() + i * slot_, slot_};
    msghdr& m = msgs_[i].msg_hdr;
    // Rebuilt for each call, because recvmmsg overwrites the name length, control length and
    // flags; a short value left from the last datagram would cut the next one's address.
    m = {};
    m.msg_name = &from_[i];
    m.msg_namelen = sizeof from_[i];
    m.msg_iov = &iov_[i];
    m.msg_iovlen = 1;
    if (pktinfo_) {
      m.msg_control = control_[i].data();
      m.msg_controllen = control_[i].size();
    }
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_.data(), unsigned(msgs_.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  // Just the first n entries belong to this read; those after them keep older lengths. A length
  // stays within slot_, since the call does not ask for the real size with MSG_TRUNC.
  for (int i = 0; i < n; i++) lens_[size_t(i)] = msgs_[size_t(i)].msg_len;
  return n;
}

std::optional<LocalAddr> BatchReader::To(size_t i) const {
  if (!pktinfo_) return std::nullopt;
  return PacketLocalAddr(msgs_[i].msg_hdr);
}

BatchWriter::BatchWriter(size_t capacity, size_t slot, bool gso)
    : slot_size_(slot),
      gso_(gso),
      area_(capacity * slot),
      slots_(capacity),
      iov_(capacity),
      msgs_(capacity),
      control_(capacity),
      first_(capacity + 1) {}

bool BatchWriter::Add(std::span<const uint8_t> data, const sockaddr* to, socklen_t to_len, const LocalAddr* from) {
  if (count_ == slots_.size() || data.size() > slot_size_ || to_len > sizeof(sockaddr_storage)) return false;
  Slot& s = slots_[count_];
  std::memcpy(&s.to, to, to_len);
  s.to_len = to_len;
  s.has_from = from != nullptr;
  if (from) s.from = *from;
  s.len = data.size();
  std::memcpy(area_.data() + count_ * slot_size_, data.data(), data.size());
  count_++;
  return true;
}

bool BatchWriter::SameRun(const Slot& a, const Slot& b) const {
  // Compared as raw bytes, so two forms of one address that differ in padding merely split a run.
  if (a.to_len != b.to_len || std::memcmp(&a.to, &b.to, a.to_len) != 0) return false;
  if (a.has_from != b.has_from) return false;
  return !a.has_from || (a.from.v4 == b.from.v4 && a.from.addr == b.from.addr && a.from.ifindex == b.from.ifindex);
}

size_t BatchWriter::Send(int fd, bool segment) {
  // Messages: a run of equal datagrams to one peer is one segmented message
  // when segmenting (the last of a run may be shorter), else one each.
  size_t nmsg = 0;
  for (size_t i = 0; i < count_;) {
    size_t end = i + 1;
    size_t bytes = slots_[i].len;
    if (segment) {
      // A shorter datagram closes its run, since the kernel cuts the payload at one fixed size:
      // lengths 1200, 1200, 700, 1200 give a message of three and a message of one. The byte limit
      // can bind before the segment limit: at 1200 bytes a run stops at 54 datagrams (64800), as a
      // 55th would make 66000.
      while (end < count_ && end - i < kMaxSegments && SameRun(slots_[i], slots_[end]) &&
             slots_[end].len <= slots_[i].len && slots_[end - 1].len == slots_[i].len &&
             bytes + slots_[end].len <= kMaxSegmentedBytes) {
        bytes += slots_[end].len;
        end++;
      }
    }
    for (size_t k = i; k < end; k++) iov_[k] = {area_.data() + k * slot_size_, slots_[k].len};
    msghdr& m = msgs_[nmsg].msg_hdr;
    m = {};
    m.msg_name = &slots_[i].to;
    m.msg_namelen = slots_[i].to_len;
    m.msg_iov = &iov_[i];
    m.msg_iovlen = end - i;
    size_t control = 0;
    uint8_t* c = control_[nmsg].data();
    if (slots_[i].has_from) control += PutLocalAddr(c, slots_[i].from);
    if (end - i > 1) {
      cmsghdr* g = reinterpret_cast<cmsghdr*>(c + control);
      g->cmsg_level = SOL_UDP;
      g->cmsg_type = UDP_SEGMENT;
      g->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = uint16_t(slots_[i].len);
      std::memcpy(CMSG_DATA(g), &size, sizeof size);
      // On 64-bit Linux an IPv6 source takes 40 bytes and the segment size 24, which fills the 64
      // bytes of a ControlArea exactly; a further control message needs a larger one.
      control += CMSG_SPACE(sizeof(uint16_t));
    }
    if (control > 0) {
      m.msg_control = c;
      m.msg_controllen = control;
    }
    first_[nmsg] = i;
    nmsg++;
    i = end;
  }
  // The closing entry lets the last message's size be taken like the others': with runs of three
  // and one, first_ is 0, 3, 4.
  first_[nmsg] = count_;
  size_t sent = 0, taken = 0;
  while (sent < nmsg) {
    int n = ::sendmmsg(fd, msgs_.data() + sent, unsigned(nmsg - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      taken += first_[sent + size_t(n)] - first_[sent];
      sent += size_t(n);
      continue;
    }
    // A return of 0 sets no errno, so it is treated as a full socket and ends the loop instead of
    // spinning.
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) break;
    if (segment && first_[sent + 1] - first_[sent] > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
      // The device or socket does not segment: send the rest one by one.
      return SIZE_MAX - taken;
    }
    // The first of the rest failed on its own: skipped, the others go on.
    last_error_ = e;
    sent++;
  }
  // After an early stop, what lies from the first unsent message on is lost: stopping at message 1
  // of 0, 3, 4 drops one datagram. After a full pass first_[sent] equals count_ and nothing is
  // added.
  dropped_ += count_ - std::min(count_, first_[sent]);
  return taken;
}

size_t BatchWriter::Flush(int fd) {
  if (count_ == 0) return 0;
  if (fd < 0) {
    dropped_ += count_;
    count_ = 0;
    return 0;
  }
  size_t taken = Send(fd, gso_);
  if (taken > count_) {
    // Segmenting refused: off for good, and what was not sent goes again.
    gso_ = false;
    const size_t done = SIZE_MAX - taken;
    if (done > 0) {
      // Walks upward, so each slot is read before a later one is copied over it.
      for (size_t k = done; k < count_; k++) {
        std::memmove(area_.data() + (k - done) * slot_size_, area_.data() + k * slot_size_, slots_[k].len);
        slots_[k - done] = slots_[k];
      }
      count_ -= done;
    }
    taken = done + Send(fd, false);
  }
  count_ = 0;
  return taken;
}

}  // namespace velkor::common::ioloop
