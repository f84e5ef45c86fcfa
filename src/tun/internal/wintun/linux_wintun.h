// The Wintun functions on Linux, over /dev/net/tun. They keep Wintun's
// shapes: handles are opaque pointers, failures return 0 (or false) and
// leave a Windows code as the calling thread's last error.
//
// Adapter: a TUN device (IFF_TUN | IFF_NO_PI) named as asked, in the calling
// thread's network namespace; it lives as long as its descriptor, so the
// device goes away with WintunCloseAdapter. Session: two rings of fixed
// slots (capacity / 64 KiB each, at least two), one max-size IP packet per
// slot. A receive reads one packet from the device into a free slot and
// lends it until released; a send allocates a slot, then writes it to the
// device and frees it. The rings take their own locks, so receive, release,
// allocate and send may be called from several tasks at once.
//
// Codes: 259 receive ring empty (the device has nothing to read), 38 the
// session has ended, 13 the device read failed with EIO, 111 no free slot,
// 87 a bad capacity or packet size.
//
// The read-wait event is an eventfd polled together with the TUN
// descriptor: WaitForSingleObject returns when packets are waiting or once
// the event was set (it stays set: manual reset, never reset here).
//
// Offloads (our own functions, not Wintun's; the Linux library alone has
// them): every packet travels with a 10-byte virtio-net header, all zero
// until VelkorSetAdapterOffload turns on checksum and segmentation offload.
// Then a received packet may be a merged segment up to 64 KiB whose
// checksum is partial, described by its header (VelkorGetReceivePacketHeader),
// and a send slot's header (VelkorSetSendPacketHeader, zero when allocated)
// asks the kernel to cut and checksum the packet. VelkorSendPacketPieces
// writes a packet straight from the caller's bytes, without a send slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velkor::tun::internal::wintun::linuxtun {

using HANDLE = void*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// Largest packet a slot holds.
inline constexpr uint32_t kSlotSize = 0x10000;
inline constexpr uint32_t kMinRingCapacity = 0x20000;
inline constexpr uint32_t kMaxRingCapacity = 0x4000000;

// The virtio-net header as it is on the descriptor.
using VnetHeaderBytes = std::array<uint8_t, 10>;
inline constexpr uint32_t kOffloadChecksum = 1;
inline constexpr uint32_t kOffloadTSO4 = 2;
inline constexpr uint32_t kOffloadTSO6 = 4;
inline constexpr uint32_t kOffloadUSO4 = 8;
inline constexpr uint32_t kOffloadUSO6 = 16;

uint32_t GetLastError();
void SetLastError(uint32_t code);

HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType, const void* requestedGUID);
HANDLE WintunOpenAdapter(const char16_t* name);
void WintunCloseAdapter(HANDLE adapter);
int WintunDeleteDriver();
void WintunGetAdapterLUID(HANDLE adapter, uint64_t* luid);
uint32_t WintunGetRunningDriverVersion();
HANDLE WintunStartSession(HANDLE adapter, uint32_t capacity);
void WintunEndSession(HANDLE session);
HANDLE WintunGetReadWaitEvent(HANDLE session);
uint8_t* WintunReceivePacket(HANDLE session, uint32_t* packetSize);
void WintunReleaseReceivePacket(HANDLE session, const uint8_t* packet);
uint8_t* WintunAllocateSendPacket(HANDLE session, uint32_t packetSize);
void WintunSendPacket(HANDLE session, const uint8_t* packet);

int VelkorSetAdapterOffload(HANDLE adapter, uint32_t offloads);
int VelkorGetReceivePacketHeader(HANDLE session, const uint8_t* packet, uint8_t* header);
int VelkorSetSendPacketHeader(HANDLE session, const uint8_t* packet, const uint8_t* header);
// One packet gathered from count pieces ({pointer, length} pairs, at most
// 16) written to the device at once, with a virtio-net header (zero when
// null): the same as a send slot without copying into one.
struct VelkorPiece {
  const uint8_t* data;
  size_t len;
};
int VelkorSendPacketPieces(HANDLE session, const VelkorPiece* pieces, uint32_t count, const uint8_t* header);
// Gives the session count queues (1 to kMaxQueues) at once; on failure it
// keeps the ones it had. 0 with a code when it cannot.
inline constexpr uint32_t kMaxQueues = 16;
int VelkorSetSessionQueues(HANDLE session, uint32_t count);
uint32_t VelkorGetSessionQueues(HANDLE session);
// WintunReceivePacket and WintunGetReadWaitEvent of one queue (queue 0 is
// theirs); a queue past the count is 87.
uint8_t* VelkorReceiveQueuePacket(HANDLE session, uint32_t queue, uint32_t* packetSize);
HANDLE VelkorGetQueueReadWaitEvent(HANDLE session, uint32_t queue);
uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds);
int SetEvent(HANDLE event);

// The address of one of the functions above by its Windows name, or null.
void* ProcAddress(std::string_view name);

// The GUID an adapter was created with (16 bytes), for tests.
const uint8_t* AdapterGUID(HANDLE adapter);

}  // namespace velkor::tun::internal::wintun::linuxtun
