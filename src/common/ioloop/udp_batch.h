// Batched datagram I/O for a loop: one recvmmsg fills a batch of fixed
// slots (with each datagram's destination address when asked), one sendmmsg
// sends what a round wrote. Consecutive datagrams of one size to one peer
// from one local address leave as one segmented send (UDP_SEGMENT) when the
// socket allows it: the kernel then walks its send path once for all of
// them. Nothing is allocated per datagram: the slots and the send area are
// the batch's own.
//
// Not locked: each belongs to one loop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkor::common::ioloop {

// The local address a datagram arrived at (IP_PKTINFO / IPV6_PKTINFO), or
// the one a reply leaves from.
struct LocalAddr {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  bool v4 = false;
  unsigned ifindex = 0;
};

// The local address in a received message's control data (IP_PKTINFO /
// IPV6_PKTINFO), if any.
std::optional<LocalAddr> PacketLocalAddr(const msghdr& msg);
// Writes a control message naming from as the source; its length.
size_t PutLocalAddr(uint8_t* control, const LocalAddr& from);

// Room for a source address and a segment size.
struct alignas(cmsghdr) ControlArea {
  uint8_t bytes[64];
  uint8_t* data() { return bytes; }
  static constexpr size_t size() { return sizeof bytes; }
};

class BatchReader {
 public:
  // batch slots of slot bytes each; pktinfo: take each datagram's local address.
  BatchReader(size_t batch, size_t slot, bool pktinfo);
  // One recvmmsg without waiting: the datagrams read, or -errno.
  int Read(int fd);
  std::span<uint8_t> Data(size_t i) { return {area_.data() + i * slot_, lens_[i]}; }
  // Cut to fit its slot: such a datagram is no one's.
  bool Truncated(size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const sockaddr* From(size_t i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
  socklen_t FromLen(size_t i) const { return msgs_[i].msg_hdr.msg_namelen; }
  std::optional<LocalAddr> To(size_t i) const;
  size_t Capacity() const { return msgs_.size(); }

 private:
  const size_t slot_;
  const bool pktinfo_;
  std::vector<uint8_t> area_;
  std::vector<sockaddr_storage> from_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<ControlArea> control_;
  std::vector<size_t> lens_;
};

class BatchWriter {
 public:
  // capacity datagrams of at most slot bytes; gso: segment runs to one peer.
  explicit BatchWriter(size_t capacity = 64, size_t slot = 2048, bool gso = true);
  // Copies one datagram in; false when the batch is full (flush first) or
  // it does not fit a slot.
  bool Add(std::span<const uint8_t> data, const sockaddr* to, socklen_t to_len, const LocalAddr* from = nullptr);
  size_t Pending() const { return count_; }
  bool Full() const { return count_ == slots_.size(); }
  // Sends what is held, never waiting: the datagrams the kernel took; the
  // rest (a full socket buffer) is dropped and counted in dropped(). A
  // datagram the kernel refuses on its own (an unreachable address) is
  // skipped; its errno is kept for TakeError. A negative fd drops them all.
  size_t Flush(int fd);
  uint64_t dropped() const { return dropped_; }
  // The errno of the last datagram refused since the last call, or 0.
  int TakeError() {
    int e = last_error_;
    last_error_ = 0;
    return e;
  }
  // Segmented sends in use (the socket or the device may refuse them: then
  // they are turned off and the batch is sent again without).
  bool Segmenting() const { return gso_; }

 private:
  struct Slot {
    sockaddr_storage to{};
    socklen_t to_len = 0;
    LocalAddr from{};
    bool has_from = false;
    size_t len = 0;
  };
  bool SameRun(const Slot& a, const Slot& b) const;
  size_t Send(int fd, bool segment);

  const size_t slot_size_;
  bool gso_;
  std::vector<uint8_t> area_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<ControlArea> control_;
  std::vector<size_t> first_;  // per message: its first datagram; then the count
  uint64_t dropped_ = 0;
  int last_error_ = 0;
};

}  // namespace velkor::common::ioloop
