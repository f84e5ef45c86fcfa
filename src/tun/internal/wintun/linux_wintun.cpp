#include "tun/internal/wintun/linux_wintun.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/types.h"
#include "tun/internal/wintun/memmod/winapi.h"

namespace velkor::tun::internal::wintun::linuxtun {

namespace winerror = common::winerror;

namespace {

template <class T>
T* Fail(uint32_t code) {
  memmod::winapi::SetLastError(code);
  return nullptr;
}

int FailCode(uint32_t code) {
  memmod::winapi::SetLastError(code);
  return 0;
}

uint32_t FromErrno(int e) {
  switch (e) {
    case EPERM:
    case EACCES: return winerror::kErrorAccessDenied;
    case ENOENT:
    case ENODEV: return winerror::kErrorFileNotFound;
    case EBUSY:
    case EEXIST: return winerror::kErrorObjectAlreadyExists;
    case EINVAL: return winerror::kErrorInvalidParameter;
    case EIO: return winerror::kErrorInvalidData;
    default: return winerror::kErrorGenFailure;
  }
}

// UTF-16 with a terminator to UTF-8; false on a lone surrogate.
bool FromUTF16(const char16_t* s, std::string& out) {
  for (; *s; ++s) {
    uint32_t c = *s;
    if (c >= 0xD800 && c < 0xDC00) {
      if (s[1] < 0xDC00 || s[1] >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)),
          out += char(0x80 | (c & 0x3F));
    }
  }
  return true;
}

struct Adapter {
  int fd = -1;
  std::string name;
  uint8_t guid[16]{};
  uint64_t luid = 0;
};

struct Event {
  int efd = -1;
  int watch = -1;  // the TUN descriptor, readable when packets wait
  // Both in one epoll set: a reader waits once per empty ring, and a wait
  // on the set costs no queueing on and off each descriptor as a poll does.
  int ep = -1;
};

// The event over efd and watch; its set falls back to poll (ep -1) when it
// cannot be made.
Event MakeEvent(int efd, int watch) {
  Event e{efd, watch, epoll_create1(EPOLL_CLOEXEC)};
  for (int fd : {efd, watch}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (e.ep >= 0 && epoll_ctl(e.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(e.ep);
      e.ep = -1;
    }
  }
  return e;
}

// Fixed slots of kSlotSize bytes; a slot is free, or lent out until its
// packet is released (receive) or sent (send). Every packet and every empty
// read of every queue's reader takes and gives a slot, so the free slots
// are a lock-free stack: readers of several queues never meet on a lock.
// The head carries a change count beside the top slot (plus one; 0: none),
// so a slot taken and given back between a taker's look and its swap
// cannot pass for the head it saw.
class Ring {
 public:
  // The slots' memory is left untouched until used.
  explicit Ring(uint32_t slots)
      : size_(size_t(slots) * kSlotSize),
        mem_(new uint8_t[size_]),
        len_(slots),
        vnet_(slots),
        next_(new std::atomic<uint32_t>[slots]),
        lent_(new std::atomic<bool>[slots]) {
    for (uint32_t i = 0; i < slots; i++) {
      next_[i].store(i + 1 < slots ? i + 2 : 0, std::memory_order_relaxed);
      lent_[i].store(false, std::memory_order_relaxed);
    }
    head_.store(slots ? 1 : 0, std::memory_order_release);  // slot 0 first
  }
  uint8_t* Take(uint32_t len) {
    uint64_t head = head_.load(std::memory_order_acquire);
    uint32_t i;
    for (;;) {
      uint32_t top = uint32_t(head);
      if (top == 0) return nullptr;
      i = top - 1;
      uint64_t next = (((head >> 32) + 1) << 32) | next_[i].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    len_[i] = len;
    vnet_[i] = {};
    lent_[i].store(true, std::memory_order_release);
    return &mem_[size_t(i) * kSlotSize];
  }
  void SetLen(const uint8_t* p, uint32_t len) { len_[Index(p)] = len; }
  uint32_t Len(const uint8_t* p) const { return len_[Index(p)]; }
  // The slot's virtio-net header: read with its packet, or written before it.
  VnetHeaderBytes& Vnet(const uint8_t* p) { return vnet_[Index(p)]; }
  // False for a pointer that is not the start of a lent slot.
  bool Owns(const uint8_t* p) const {
    if (p < mem_.get() || p >= mem_.get() + size_) return false;
    size_t off = size_t(p - mem_.get());
    if (off % kSlotSize) return false;
    return lent_[off / kSlotSize].load(std::memory_order_acquire);
  }
  void Give(const uint8_t* p) {
    uint32_t i = Index(p);
    if (!lent_[i].exchange(false, std::memory_order_acq_rel)) return;  // given already
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      next_[i].store(uint32_t(head), std::memory_order_relaxed);
      uint64_t mine = (((head >> 32) + 1) << 32) | (i + 1);
      if (head_.compare_exchange_weak(head, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    }
  }

 private:
  uint32_t Index(const uint8_t* p) const { return uint32_t(size_t(p - mem_.get()) / kSlotSize); }

  const size_t size_;
  std::unique_ptr<uint8_t[]> mem_;
  std::vector<uint32_t> len_;
  std::vector<VnetHeaderBytes> vnet_;
  std::atomic<uint64_t> head_{0};
  std::unique_ptr<std::atomic<uint32_t>[]> next_;  // the free slot below (plus one; 0: none)
  std::unique_ptr<std::atomic<bool>[]> lent_;
};

struct Session {
  Session(Adapter* a, uint32_t slots) : adapter(a), rx(slots), tx(slots) {}
  Adapter* adapter;
  Ring rx, tx;
  std::atomic<bool> ended{false};
  // Queue i's event: the session's eventfd and the queue's descriptor
  // (queue 0's is the adapter's). Entries below count are set before count
  // is published and stay until the session ends.
  std::array<Event, kMaxQueues> queues;
  std::atomic<uint32_t> count{1};
  std::mutex queues_mu;  // serialises VelkorSetSessionQueues
};

// The flags every queue of the device is opened with.
constexpr short kTunFlags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;

int OpenQueue(const std::string& name, short flags) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The steering program (a socket filter run by the device for each packet
// it queues): a hash of the IPv4 or IPv6 addresses and, unless the packet is
// a fragment, the TCP or UDP ports, mixed so that its low 16 bits (the
// kernel takes those modulo the queue count) spread. Anything else, or a
// packet too short for its headers, goes to queue 0.
class Program {
 public:
  void Mov32(int dst, int src) { Add(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void Alu32(uint8_t op, int dst, int32_t imm) { Add(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
  void Alu32Reg(uint8_t op, int dst, int src) { Add(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
  void LoadAbs(uint8_t size, int32_t off) { Add(BPF_LD | size | BPF_ABS, 0, 0, 0, off); }
  void LoadInd(uint8_t size, int src, int32_t off) { Add(BPF_LD | size | BPF_IND, 0, src, 0, off); }
  // A jump to a label placed later (To).
  void Jump(uint8_t op, int dst, int32_t imm, int label) {
    fixups_.push_back({insns_.size(), label});
    Add(BPF_JMP | op | BPF_K, dst, 0, 0, imm);
  }
  void Goto(int label) { Jump(BPF_JA, 0, 0, label); }
  void To(int label) {
    for (const auto& f : fixups_)
      if (f.label == label) insns_[f.at].off = int16_t(insns_.size() - f.at - 1);
  }
  void Exit() { Add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
  void Raw(uint8_t code, int dst, int src) { Add(code, dst, src, 0, 0); }
  const std::vector<bpf_insn>& Insns() const { return insns_; }

 private:
  void Add(uint8_t code, int dst, int src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = uint8_t(dst) & 0xF;
    i.src_reg = uint8_t(src) & 0xF;
    i.off = off;
    i.imm = imm;
    insns_.push_back(i);
  }
  struct Fixup {
    size_t at;
    int label;
  };
  std::vector<bpf_insn> insns_;
  std::vector<Fixup> fixups_;
};

std::vector<bpf_insn> SteeringInsns() {
  enum { kV4 = 1, kV6, kPorts4, kPorts6, kFold, kMix };
  Program p;
  // r6: the packet (the loads need it there); r7 the hash; r8 the first
  // byte, then the IPv4 header length; r9 the transport protocol.
  p.Raw(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1);
  p.LoadAbs(BPF_B, 0);
  p.Mov32(8, 0);
  p.Alu32(BPF_RSH, 0, 4);
  p.Jump(BPF_JEQ, 0, 4, kV4);
  p.Jump(BPF_JEQ, 0, 6, kV6);
  p.Alu32(BPF_MOV, 0, 0);
  p.Exit();
  p.To(kV4);
  p.LoadAbs(BPF_W, 12);
  p.Mov32(7, 0);
  p.LoadAbs(BPF_W, 16);
  p.Alu32Reg(BPF_XOR, 7, 0);
  p.LoadAbs(BPF_H, 6);  // fragment offset and more-fragments: no ports
  p.Alu32(BPF_AND, 0, 0x3FFF);
  p.Jump(BPF_JNE, 0, 0, kMix);
  p.LoadAbs(BPF_B, 9);
  p.Mov32(9, 0);
  p.Alu32(BPF_AND, 8, 0xF);
  p.Alu32(BPF_LSH, 8, 2);
  p.Jump(BPF_JEQ, 9, IPPROTO_TCP, kPorts4);
  p.Jump(BPF_JEQ, 9, IPPROTO_UDP, kPorts4);
  p.Goto(kMix);
  p.To(kPorts4);
  p.LoadInd(BPF_W, 8, 0);
  p.Goto(kFold);
  p.To(kV6);
  p.LoadAbs(BPF_W, 8);
  p.Mov32(7, 0);
  for (int off = 12; off < 40; off += 4) {
    p.LoadAbs(BPF_W, off);
    p.Alu32Reg(BPF_XOR, 7, 0);
  }
  p.LoadAbs(BPF_B, 6);
  p.Mov32(9, 0);
  p.Jump(BPF_JEQ, 9, IPPROTO_TCP, kPorts6);
  p.Jump(BPF_JEQ, 9, IPPROTO_UDP, kPorts6);
  p.Goto(kMix);
  p.To(kPorts6);
  p.LoadAbs(BPF_W, 40);
  p.To(kFold);  // both ports in r0: folded into the hash
  p.Mov32(1, 0);
  p.Alu32(BPF_RSH, 1, 16);
  p.Alu32Reg(BPF_XOR, 0, 1);
  p.Alu32(BPF_AND, 0, 0xFFFF);
  p.Alu32Reg(BPF_XOR, 7, 0);
  p.To(kMix);
  p.Mov32(0, 7);
  p.Mov32(1, 0);
  p.Alu32(BPF_RSH, 1, 16);
  p.Alu32Reg(BPF_XOR, 0, 1);
  p.Alu32(BPF_MUL, 0, 0x45D9F3B);
  p.Mov32(1, 0);
  p.Alu32(BPF_RSH, 1, 16);
  p.Alu32Reg(BPF_XOR, 0, 1);
  p.Exit();
  return p.Insns();
}

// Loads the steering program; -1 with errno when the kernel refuses it.
int LoadSteering() {
  static const std::vector<bpf_insn> insns = SteeringInsns();
  static const char license[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uint64_t>(insns.data());
  attr.insn_cnt = uint32_t(insns.size());
  attr.license = reinterpret_cast<uint64_t>(license);
  return int(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

bool SetUp(const std::string& name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  int e = errno;
  close(s);
  errno = e;
  return ok;
}

unsigned IndexOf(const std::string& name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = ioctl(s, SIOCGIFINDEX, &ifr);
  close(s);
  return r == 0 ? unsigned(ifr.ifr_ifindex) : 0;
}

}  // namespace

uint32_t GetLastError() { return memmod::winapi::GetLastError(); }
void SetLastError(uint32_t code) { memmod::winapi::SetLastError(code); }

HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType, const void* requestedGUID) {
  std::string n;
  if (!name || !FromUTF16(name, n) || n.empty() || n.size() >= IFNAMSIZ || n.find('/') != std::string::npos ||
      n == "." || n == "..")
    return Fail<void>(winerror::kErrorInvalidParameter);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail<void>(FromErrno(errno));
  ifreq ifr{};
  // Every packet carries a virtio-net header; it stays all zero (plain
  // packets) until offloads are turned on. Multi-queue, so that a session
  // can add queues; with one queue it behaves as a plain device. Exclusive:
  // on a name some device already has, the multi-queue flag would attach a
  // queue to it, and the kernel would split its flows between two owners.
  ifr.ifr_flags = kTunFlags | IFF_TUN_EXCL;
  std::strncpy(ifr.ifr_name, n.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    return Fail<void>(FromErrno(e));
  }
  unsigned index = IndexOf(ifr.ifr_name);
  if (index == 0 || index > winipcfg::kMaxLUIDIndex) {
    close(fd);
    return Fail<void>(winerror::kErrorGenFailure);
  }
  auto* a = new Adapter;
  a->fd = fd;
  a->name = ifr.ifr_name;
  if (requestedGUID) std::memcpy(a->guid, requestedGUID, 16);
  a->luid = winipcfg::LUID::FromIndex(index, winipcfg::IfTypePropVirtual).Value;
  return a;
}

HANDLE WintunOpenAdapter(const char16_t*) { return Fail<void>(winerror::kErrorNotSupported); }

void WintunCloseAdapter(HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a) return;
  close(a->fd);
  delete a;
}

int WintunDeleteDriver() {
  SetLastError(winerror::kErrorNotSupported);
  return 0;
}

void WintunGetAdapterLUID(HANDLE adapter, uint64_t* luid) { *luid = static_cast<Adapter*>(adapter)->luid; }

uint32_t WintunGetRunningDriverVersion() { return 0x000E; }  // 0.14

HANDLE WintunStartSession(HANDLE adapter, uint32_t capacity) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a || capacity < kMinRingCapacity || capacity > kMaxRingCapacity || (capacity & (capacity - 1)))
    return Fail<void>(winerror::kErrorInvalidParameter);
  // An adapter with a session is connected: the link goes up.
  if (!SetUp(a->name)) return Fail<void>(FromErrno(errno));
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail<void>(FromErrno(errno));
  auto* s = new Session(a, capacity / kSlotSize);
  s->queues[0] = MakeEvent(efd, a->fd);
  return s;
}

void WintunEndSession(HANDLE session) {
  auto* s = static_cast<Session*>(session);
  if (!s) return;
  // The added queues detach; the device stays with the adapter's.
  const uint32_t count = s->count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    if (s->queues[i].ep >= 0) close(s->queues[i].ep);
  }
  for (uint32_t i = 1; i < count; ++i) close(s->queues[i].watch);
  close(s->queues[0].efd);
  delete s;
}

HANDLE WintunGetReadWaitEvent(HANDLE session) { return &static_cast<Session*>(session)->queues[0]; }

int VelkorSetSessionQueues(HANDLE session, uint32_t count) {
  auto* s = static_cast<Session*>(session);
  if (count == 0 || count > kMaxQueues) return FailCode(winerror::kErrorInvalidParameter);
  std::lock_guard lock(s->queues_mu);
  uint32_t have = s->count.load(std::memory_order_relaxed);
  if (count <= have) return 1;  // queues are not taken away while readers may use them
  // Without the program the device steers a flow to the queue its last
  // write came from, and the stacks write every flow on queue 0.
  int prog = LoadSteering();
  if (prog < 0) return FailCode(FromErrno(errno));
  std::vector<int> opened;
  int err = 0;
  for (uint32_t i = have; i < count; ++i) {
    int fd = OpenQueue(s->adapter->name, kTunFlags);
    if (fd < 0) {
      err = errno;
      break;
    }
    opened.push_back(fd);
  }
  if (!err && ioctl(s->adapter->fd, TUNSETSTEERINGEBPF, &prog) < 0) err = errno;
  close(prog);  // the device holds it
  if (err) {
    for (int fd : opened) close(fd);
    return FailCode(FromErrno(err));
  }
  for (uint32_t i = have; i < count; ++i) s->queues[i] = MakeEvent(s->queues[0].efd, opened[i - have]);
  s->count.store(count, std::memory_order_release);
  return 1;
}

uint32_t VelkorGetSessionQueues(HANDLE session) {
  return static_cast<Session*>(session)->count.load(std::memory_order_acquire);
}

HANDLE VelkorGetQueueReadWaitEvent(HANDLE session, uint32_t queue) {
  auto* s = static_cast<Session*>(session);
  if (queue >= s->count.load(std::memory_order_acquire)) return Fail<void>(winerror::kErrorInvalidParameter);
  return &s->queues[queue];
}

uint8_t* WintunReceivePacket(HANDLE session, uint32_t* packetSize) {
  return VelkorReceiveQueuePacket(session, 0, packetSize);
}

uint8_t* VelkorReceiveQueuePacket(HANDLE session, uint32_t queue, uint32_t* packetSize) {
  auto* s = static_cast<Session*>(session);
  if (s->ended.load(std::memory_order_acquire)) return Fail<uint8_t>(winerror::kErrorHandleEOF);
  if (queue >= s->count.load(std::memory_order_acquire)) return Fail<uint8_t>(winerror::kErrorInvalidParameter);
  const int fd = s->queues[queue].watch;
  uint8_t* slot = s->rx.Take(0);
  if (!slot) return Fail<uint8_t>(winerror::kErrorBufferOverflow);  // every slot is lent out
  auto& vnet = s->rx.Vnet(slot);
  for (;;) {
    iovec iov[2] = {{vnet.data(), vnet.size()}, {slot, kSlotSize}};
    ssize_t n = readv(fd, iov, 2);
    if (n > ssize_t(vnet.size())) {
      n -= ssize_t(vnet.size());
      s->rx.SetLen(slot, uint32_t(n));
      *packetSize = uint32_t(n);
      return slot;
    }
    int e = n >= 0 ? EAGAIN : errno;
    if (e == EINTR) continue;
    s->rx.Give(slot);
    if (e == EAGAIN) return Fail<uint8_t>(winerror::kErrorNoMoreItems);
    if (e == EBADFD) {  // the device went away under the session
      s->ended.store(true, std::memory_order_release);
      return Fail<uint8_t>(winerror::kErrorHandleEOF);
    }
    return Fail<uint8_t>(FromErrno(e));
  }
}

void WintunReleaseReceivePacket(HANDLE session, const uint8_t* packet) {
  auto* s = static_cast<Session*>(session);
  if (s->rx.Owns(packet)) s->rx.Give(packet);
}

uint8_t* WintunAllocateSendPacket(HANDLE session, uint32_t packetSize) {
  auto* s = static_cast<Session*>(session);
  if (s->ended.load(std::memory_order_acquire)) return Fail<uint8_t>(winerror::kErrorHandleEOF);
  if (packetSize == 0 || packetSize >= kSlotSize) return Fail<uint8_t>(winerror::kErrorInvalidParameter);
  uint8_t* slot = s->tx.Take(packetSize);
  if (!slot) return Fail<uint8_t>(winerror::kErrorBufferOverflow);
  return slot;
}

void WintunSendPacket(HANDLE session, const uint8_t* packet) {
  auto* s = static_cast<Session*>(session);
  if (!s->tx.Owns(packet)) return;
  // A device that cannot take the packet drops it, as a full ring would.
  auto& vnet = s->tx.Vnet(packet);
  iovec iov[2] = {{vnet.data(), vnet.size()}, {const_cast<uint8_t*>(packet), s->tx.Len(packet)}};
  while (writev(s->adapter->fd, iov, 2) < 0 && errno == EINTR) {
  }
  s->tx.Give(packet);
}

int VelkorSendPacketPieces(HANDLE session, const VelkorPiece* pieces, uint32_t count, const uint8_t* header) {
  auto* s = static_cast<Session*>(session);
  if (s->ended.load(std::memory_order_acquire)) return FailCode(winerror::kErrorHandleEOF);
  static const VnetHeaderBytes kNone{};
  iovec iov[17];
  if (count > 16) return FailCode(winerror::kErrorInvalidParameter);
  iov[0] = {const_cast<uint8_t*>(header ? header : kNone.data()), kNone.size()};
  size_t len = 0;
  for (uint32_t i = 0; i < count; ++i) {
    iov[i + 1] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].len};
    len += pieces[i].len;
  }
  // The limits of a send slot.
  if (len == 0 || len >= kSlotSize) return FailCode(winerror::kErrorInvalidParameter);
  // A device that cannot take the packet drops it, as a full ring would.
  while (writev(s->adapter->fd, iov, int(count) + 1) < 0 && errno == EINTR) {
  }
  return 1;
}

int VelkorSetAdapterOffload(HANDLE adapter, uint32_t offloads) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a || (offloads & ~(kOffloadChecksum | kOffloadTSO4 | kOffloadTSO6 | kOffloadUSO4 | kOffloadUSO6))) {
    SetLastError(winerror::kErrorInvalidParameter);
    return 0;
  }
  unsigned long f = 0;
  if (offloads & kOffloadChecksum) f |= TUN_F_CSUM;
  if (offloads & kOffloadTSO4) f |= TUN_F_TSO4;
  if (offloads & kOffloadTSO6) f |= TUN_F_TSO6;
#ifdef TUN_F_USO4
  if (offloads & kOffloadUSO4) f |= TUN_F_USO4;
  if (offloads & kOffloadUSO6) f |= TUN_F_USO6;
#else
  if (offloads & (kOffloadUSO4 | kOffloadUSO6)) {
    SetLastError(winerror::kErrorNotSupported);
    return 0;
  }
#endif
  if (ioctl(a->fd, TUNSETOFFLOAD, f) < 0) {
    SetLastError(FromErrno(errno));
    return 0;
  }
  return 1;
}

int VelkorGetReceivePacketHeader(HANDLE session, const uint8_t* packet, uint8_t* header) {
  auto* s = static_cast<Session*>(session);
  if (!s->rx.Owns(packet)) {
    SetLastError(winerror::kErrorInvalidParameter);
    return 0;
  }
  auto& vnet = s->rx.Vnet(packet);
  std::memcpy(header, vnet.data(), vnet.size());
  return 1;
}

int VelkorSetSendPacketHeader(HANDLE session, const uint8_t* packet, const uint8_t* header) {
  auto* s = static_cast<Session*>(session);
  if (!s->tx.Owns(packet)) {
    SetLastError(winerror::kErrorInvalidParameter);
    return 0;
  }
  auto& vnet = s->tx.Vnet(packet);
  std::memcpy(vnet.data(), header, vnet.size());
  return 1;
}

uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds) {
  auto* e = static_cast<Event*>(event);
  pollfd fds[2] = {{e->efd, POLLIN, 0}, {e->watch, POLLIN, 0}};
  int timeout = milliseconds == kInfinite ? -1 : int(std::min<uint32_t>(milliseconds, INT32_MAX));
  for (;;) {
    epoll_event ready[2];
    int n = e->ep >= 0 ? epoll_wait(e->ep, ready, 2, timeout) : poll(fds, 2, timeout);
    if (n > 0) return kWaitObject0;
    if (n == 0) return kWaitTimeout;
    if (errno != EINTR) {
      SetLastError(FromErrno(errno));
      return kWaitFailed;
    }
  }
}

int SetEvent(HANDLE event) {
  uint64_t one = 1;
  if (write(static_cast<Event*>(event)->efd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    SetLastError(FromErrno(errno));
    return 0;
  }
  return 1;
}

void* ProcAddress(std::string_view name) {
  struct Entry {
    std::string_view name;
    void* fn;
  };
  static const Entry table[] = {
      {"WintunCreateAdapter", reinterpret_cast<void*>(&WintunCreateAdapter)},
      {"WintunOpenAdapter", reinterpret_cast<void*>(&WintunOpenAdapter)},
      {"WintunCloseAdapter", reinterpret_cast<void*>(&WintunCloseAdapter)},
      {"WintunDeleteDriver", reinterpret_cast<void*>(&WintunDeleteDriver)},
      {"WintunGetAdapterLUID", reinterpret_cast<void*>(&WintunGetAdapterLUID)},
      {"WintunGetRunningDriverVersion", reinterpret_cast<void*>(&WintunGetRunningDriverVersion)},
      {"WintunStartSession", reinterpret_cast<void*>(&WintunStartSession)},
      {"WintunEndSession", reinterpret_cast<void*>(&WintunEndSession)},
      {"WintunGetReadWaitEvent", reinterpret_cast<void*>(&WintunGetReadWaitEvent)},
      {"WintunReceivePacket", reinterpret_cast<void*>(&WintunReceivePacket)},
      {"WintunReleaseReceivePacket", reinterpret_cast<void*>(&WintunReleaseReceivePacket)},
      {"WintunAllocateSendPacket", reinterpret_cast<void*>(&WintunAllocateSendPacket)},
      {"WintunSendPacket", reinterpret_cast<void*>(&WintunSendPacket)},
      {"VelkorSetAdapterOffload", reinterpret_cast<void*>(&VelkorSetAdapterOffload)},
      {"VelkorGetReceivePacketHeader", reinterpret_cast<void*>(&VelkorGetReceivePacketHeader)},
      {"VelkorSetSendPacketHeader", reinterpret_cast<void*>(&VelkorSetSendPacketHeader)},
      {"VelkorSendPacketPieces", reinterpret_cast<void*>(&VelkorSendPacketPieces)},
      {"VelkorSetSessionQueues", reinterpret_cast<void*>(&VelkorSetSessionQueues)},
      {"VelkorGetSessionQueues", reinterpret_cast<void*>(&VelkorGetSessionQueues)},
      {"VelkorReceiveQueuePacket", reinterpret_cast<void*>(&VelkorReceiveQueuePacket)},
      {"VelkorGetQueueReadWaitEvent", reinterpret_cast<void*>(&VelkorGetQueueReadWaitEvent)},
  };
  for (const auto& e : table)
    if (e.name == name) return e.fn;
  return nullptr;
}

const uint8_t* AdapterGUID(HANDLE adapter) { return static_cast<Adapter*>(adapter)->guid; }

}  // namespace velkor::tun::internal::wintun::linuxtun
