// The Wintun binding: the library's functions, found by name on first use
// (dll.h), behind two small handle types. The process's binding is over the
// Linux implementation (linux_wintun.h); a binding over a library mapped by
// the in-memory loader is built with NewBinding. Failures are system errors
// carrying the Windows code (winerror): 259 empty ring, 38 session ended,
// 13 ring corrupt, 111 ring full.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/exceptions/error.h"
#include "tun/internal/wintun/dll.h"

namespace velkor::tun::internal::wintun {

class Binding;

class Session {
 public:
  Session() = default;
  // Ends the session; the handle must not be used after.
  void End();
  uintptr_t ReadWaitEvent() const;
  // The packet in place in the receive ring, until released.
  Result<std::span<uint8_t>> ReceivePacket() const;
  void ReleaseReceivePacket(std::span<const uint8_t> packet) const;
  // A send-ring slot of size bytes, in place, until sent.
  Result<std::span<uint8_t>> AllocateSendPacket(uint32_t size) const;
  void SendPacket(std::span<const uint8_t> packet) const;
  // The virtio-net header of a lent received packet, and the one a send
  // slot goes out with (see linux_wintun.h; the Linux library only).
  Error ReceivePacketHeader(std::span<const uint8_t> packet, std::array<uint8_t, 10>& header) const;
  Error SetSendPacketHeader(std::span<const uint8_t> packet, const std::array<uint8_t, 10>& header) const;
  // Whether the library writes packets from the caller's bytes (the Linux
  // library only), and that write: the pieces as one packet, with header
  // (zero when null), no send slot.
  bool CanSendPieces() const;
  Error SendPieces(std::span<const std::span<const uint8_t>> pieces, const std::array<uint8_t, 10>* header) const;
  // More device queues, each read on its own (see linux_wintun.h; the Linux
  // library only, an error elsewhere). Queues() is 1 where there are none.
  Error SetQueues(uint32_t count) const;
  uint32_t Queues() const;
  Result<std::span<uint8_t>> ReceiveQueuePacket(uint32_t queue) const;
  uintptr_t QueueReadWaitEvent(uint32_t queue) const;
  uintptr_t Handle() const { return handle_; }

 private:
  friend class Adapter;
  Session(Binding* b, uintptr_t h) : binding_(b), handle_(h) {}
  Binding* binding_ = nullptr;
  uintptr_t handle_ = 0;
};

// Owns its handle: released without Close, it still closes the adapter.
class Adapter {
 public:
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  Error Close();
  uint64_t LUID() const;
  Result<Session> StartSession(uint32_t capacity);
  // Turns on the kernel's checksum and segmentation offloads (linuxtun's
  // kOffload* flags); an error where the library has no such function.
  Error SetOffload(uint32_t offloads);
  uintptr_t Handle() const { return handle_; }

 private:
  friend class Binding;
  Adapter(Binding* b, uintptr_t h) : binding_(b), handle_(h) {}
  Binding* binding_;
  uintptr_t handle_;
  bool closed_ = false;
};

class Binding {
 public:
  explicit Binding(std::string name, LibraryLoader loader);
  // A text with a NUL character fails before Wintun is called.
  Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                                 const std::array<uint8_t, 16>& requestedGUID);
  LazyDLL& DLL() { return dll_; }

 private:
  friend class Adapter;
  friend class Session;
  LazyDLL dll_;

 public:
  LazyProc AllocateSendPacket, EndSession, GetReadWaitEvent, ReceivePacket, ReleaseReceivePacket, SendPacket,
      StartSession, CreateAdapterProc, OpenAdapter, CloseAdapter, DeleteDriver, GetAdapterLUID,
      GetRunningDriverVersion, SetAdapterOffload, GetReceivePacketHeader, SetSendPacketHeader, SendPacketPieces,
      SetSessionQueues, GetSessionQueues, ReceiveQueuePacket, GetQueueReadWaitEvent;
};

// The process's binding, "wintun.dll" over the Linux implementation.
Binding& Default();

// CreateAdapter on the process's binding.
Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name, const std::string& tunnelType,
                                               const std::array<uint8_t, 16>& requestedGUID);

// The thread's last Windows error (the one error slot shared by every
// binding, as on Windows).
Error LastError();

// The Linux implementation as a library.
std::shared_ptr<Library> LinuxLibrary();

}  // namespace velkor::tun::internal::wintun
