// What the listener's source files share: the read batch's slots, the
// address hash and the steering of a socket group by source.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "common/buf/buffer.h"
#include "listener/listener.h"

namespace velkor::listener {

// Datagrams one receive call takes, and so one send call gives back.
inline constexpr size_t kReadBatch = 32;

inline size_t HashAddress(const std::array<uint8_t, 16>& ip, uint16_t port) {
  uint64_t a, b;
  std::memcpy(&a, ip.data(), 8);
  std::memcpy(&b, ip.data() + 8, 8);
  return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (uint64_t(port) << 48));
}

// Steers the group of `sockets` SO_REUSEPORT sockets `conn` belongs to.
void SteerBySource(common::socket::UDPConn& conn, size_t sockets);

// The slots of a read batch: a buffer each (reused unless the handler
// owns what it gets), the source, and room for the control data.
struct Listener::ReadSlots {
  struct Slot {
    common::buf::BufferPtr buffer;
    sockaddr_storage from{};
    iovec iov{};
    std::vector<uint8_t> oob;
  };
  ReadSlots(bool owned, bool with_control, size_t oob_size) : owned(owned), with_control(with_control) {
    slots.resize(kReadBatch);
    msgs.resize(kReadBatch);
    for (Slot& slot : slots) {
      slot.oob.resize(oob_size);
      if (!owned) {
        // One buffer per slot, reused: handlers copy what they keep.
        slot.buffer = common::buf::NewSize(kReceiveBufferSize);
        slot.buffer->IncRef();
      }
    }
  }
  ~ReadSlots() {
    for (Slot& slot : slots) {
      if (!owned && slot.buffer) slot.buffer->DecRef();
      slot.buffer.Release();
    }
  }
  // Makes the slots ready for a receive call. Only those the last call
  // filled (Used) are set again: a batch of one datagram costs one slot's
  // setting, not the whole batch's.
  void Arm() {
    for (size_t i = 0; i < stale; i++) {
      Slot& slot = slots[i];
      if (owned && !slot.buffer) slot.buffer = common::buf::NewSize(kReceiveBufferSize);
      slot.buffer->Reset();
      common::io::Bytes space = slot.buffer->FreeBytes();
      slot.iov = {space.data(), space.size()};
      msgs[i] = {};
      msghdr& m = msgs[i].msg_hdr;
      m.msg_name = &slot.from;
      m.msg_namelen = sizeof slot.from;
      m.msg_iov = &slot.iov;
      m.msg_iovlen = 1;
      if (with_control) {
        m.msg_control = slot.oob.data();
        m.msg_controllen = slot.oob.size();
      }
    }
    stale = 0;
  }
  // What the receive call returned: the datagrams it filled, or a failure
  // (which may have touched any of them).
  void Used(int got) { stale = got >= 0 ? size_t(got) : kReadBatch; }
  const bool owned, with_control;
  std::vector<Slot> slots;
  std::vector<mmsghdr> msgs;
  size_t stale = kReadBatch;  // slots from the front that need Arm
};

}  // namespace velkor::listener
