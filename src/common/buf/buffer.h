// Buffer: the byte buffer through which stream chunks and datagrams travel.
// Content is [start, end) inside the storage; the room before start is front
// headroom for headers written in place, the room from capacity to RawCap is
// a rear reserve for trailers.
//
// Ownership: NewSize, New, NewPacket, As, With and ToOwned return a BufferPtr,
// a move-only handle whose destructor calls Release. A writer that takes a
// BufferPtr owns the buffer from then on; prefer moving the handle to
// sharing. A second holder that must keep the buffer alive beyond the owner,
// possibly on another task, takes a handle of its own with Share: storage
// and record go back when the last handle is dropped, whichever it is.
//
// IncRef/DecRef are the bare count: while refs is above 0 Release keeps the
// storage. They do not keep the record: a holder on another task that
// finishes with DecRef and Release may find it recycled by then, so holders
// that can outlive the owner use Share.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/buf/allocator.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"

namespace velkor::common::buf {

using io::Bytes;
using io::ConstBytes;
using io::IoResult;

class BufferPtr;

// Sizes used across the system.
inline constexpr size_t kBufferSize = 32768;     // stream default
inline constexpr size_t kUDPBufferSize = 16384;  // datagram default
inline constexpr size_t kMaxPooledSize = 65535;  // largest size NewSize pools

class Buffer final : public io::Reader, public io::Writer {
 public:
  // An empty buffer with no storage (as NewSize(0)); usable on the stack.
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override;

  // Accessors.
  size_t Start() const { return start_; }
  size_t Len() const { return end_ - start_; }
  size_t Cap() const { return capacity_; }
  size_t RawCap() const { return raw_cap_; }
  size_t FreeLen() const { return capacity_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == capacity_; }
  bool IsManaged() const { return managed_; }
  int32_t Refs() const { return refs_.load(std::memory_order_acquire); }

  // Views alias the storage and stay valid until the buffer is released.
  io::Bytes Bytes() const { return {data_ + start_, end_ - start_}; }
  io::Bytes From(size_t n) const { return Slice(start_ + n, end_); }
  io::Bytes To(size_t n) const { return Slice(start_, start_ + n); }
  io::Bytes Range(size_t a, size_t b) const { return Slice(start_ + a, start_ + b); }
  io::Bytes Index(size_t n) const { return Slice(start_ + n, start_ + n); }
  io::Bytes FreeBytes() const { return {data_ + end_, capacity_ - end_}; }
  // The whole storage view, RawCap bytes (for tests and raw socket calls).
  io::Bytes Raw() const { return {data_, raw_cap_}; }
  uint8_t Byte(size_t i) const;
  void SetByte(size_t i, uint8_t b);

  // Position moves; they trust their arguments.
  void Advance(size_t n);
  void Truncate(size_t n) { end_ = start_ + n; }
  void Resize(size_t start, size_t n) {
    start_ = start;
    end_ = start + n;
  }
  void Reset() {
    start_ = end_ = 0;
    capacity_ = raw_cap_;
  }
  void FullReset() { Reset(); }

  void IncRef() { refs_.fetch_add(1, std::memory_order_acq_rel); }
  void DecRef() { refs_.fetch_sub(1, std::memory_order_acq_rel); }

  // Scatter/gather descriptor: the given length at the byte at start.
  struct iovec Iovec(size_t length) const { return {data_ + start_, length}; }

  // Writing at the end. Extend stops the program when n does not fit.
  io::Bytes Extend(size_t n);
  // Copies what fits; a write that does not fit whole returns the count
  // stored and ErrShortBuffer.
  IoResult Write(ConstBytes src) override;
  IoResult WriteString(std::string_view text) { return Write(io::AsBytes(text)); }
  Error WriteByte(uint8_t b);
  Error WriteZero() { return WriteByte(0); }
  // Appends the low byte of the character (no encoding).
  IoResult WriteRune(char32_t r);
  Error WriteZeroN(size_t n);
  io::Bytes WriteRandom(size_t n);

  // Writing at the front: moves start back by n; stops the program when start < n.
  io::Bytes ExtendHeader(size_t n);

  // Rear reserve.
  void Reserve(size_t n);
  void OverCap(size_t n);

  // Reading into the free space.
  IoResult ReadOnceFrom(io::Reader& r);
  IoResult ReadAtLeastFrom(io::Reader& r, size_t min);
  IoResult ReadFullFrom(io::Reader& r, size_t size);
  IoResult ReadFrom(io::Reader& r);
  // One datagram from a packet source whose ReadFrom(bytes) returns an object
  // with n, addr and err (the socket layer's datagram read).
  template <class PacketSource>
  auto ReadPacketFrom(PacketSource& src) -> decltype(src.ReadFrom(io::Bytes()));

  // Reading from the content.
  IoResult Read(io::Bytes dst) override;
  Result<uint8_t> ReadByte();
  // The view of the next n content bytes; ErrEOF and no move when fewer.
  Result<io::Bytes> ReadBytes(size_t n);
  // One write of the whole content; the content stays.
  IoResult WriteTo(io::Writer& w) const;

  // A copy with the same positions; headroom and reserve bytes are not copied.
  BufferPtr ToOwned() const;

  // Gives managed storage back unless refs is above 0 or another handle
  // shares the buffer. Through a BufferPtr use BufferPtr::Release, which also
  // ends the handle.
  void Release();
  void Leak() { Release(); }

 private:
  friend class BufferPtr;
  friend BufferPtr NewSize(size_t size);
  friend BufferPtr As(ConstBytes bytes);
  friend BufferPtr With(io::Bytes bytes);
  friend BufferPtr NewRecord();

  io::Bytes Slice(size_t a, size_t b) const;
  void DestroyRecord();

  uint8_t* data_ = nullptr;
  size_t raw_cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
  std::atomic<int32_t> refs_{0};
  bool managed_ = false;
  // Internal lifetime of a record made by the package functions.
  bool pooled_record_ = false;  // the record itself came from the record pool
  // BufferPtrs that own the record (the owner's and those from Share).
  // Atomic: handles on different tasks are dropped concurrently, and the one
  // that brings it to 0 finishes the buffer.
  std::atomic<int32_t> handles_{0};
  bool owns_plain_ = false;     // data_ is a plain allocation this record frees
};

// Move-only owner of a Buffer record. Destroying or resetting it releases the
// buffer. Passing it by value hands ownership to the callee.
class BufferPtr {
  friend BufferPtr NewRecord();

 public:
  BufferPtr() = default;
  BufferPtr(std::nullptr_t) {}  // NOLINT: a null handle
  BufferPtr(BufferPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  BufferPtr& operator=(BufferPtr&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  BufferPtr(const BufferPtr&) = delete;
  BufferPtr& operator=(const BufferPtr&) = delete;
  ~BufferPtr() { Release(); }

  Buffer* get() const { return p_; }
  Buffer* operator->() const { return p_; }
  Buffer& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Empties the handle; the last handle of a buffer also releases it.
  // Harmless when empty.
  void Release();
  // Another handle to the same buffer, for a holder that may outlive this
  // one on any task; empty when this one is. The buffer is shared, not
  // copied: one task at a time uses its positions and bytes.
  BufferPtr Share() const;
  // Gives up an unshared handle without releasing: the caller now owes the
  // record a Buffer::Release (with refs at 0) or a later Adopt.
  Buffer* Detach();
  // Takes over a record from Detach (or a record held through IncRef).
  static BufferPtr Adopt(Buffer* b);

 private:
  Buffer* p_ = nullptr;
};

// Size 0: no storage; 1..65535: pooled; above 65535: a plain allocation that is
// never pooled.
BufferPtr NewSize(size_t size);
inline BufferPtr New() { return NewSize(kBufferSize); }
inline BufferPtr NewPacket() { return NewSize(kUDPBufferSize); }
// Unmanaged views of caller bytes; the caller keeps the bytes, which must
// outlive the buffer. As holds them as content, With is empty, to be filled.
BufferPtr As(ConstBytes bytes);
BufferPtr With(io::Bytes bytes);

void ReleaseMulti(std::vector<BufferPtr>& buffers);
size_t LenMulti(std::span<const BufferPtr> buffers);
std::vector<io::Bytes> ToSliceMulti(std::span<const BufferPtr> buffers);
size_t CopyMulti(io::Bytes dst, std::span<const BufferPtr> buffers);

// Template body.
template <class PacketSource>
auto Buffer::ReadPacketFrom(PacketSource& src) -> decltype(src.ReadFrom(io::Bytes())) {
  using R = decltype(src.ReadFrom(io::Bytes()));
  if (IsFull()) {
    R r{};
    r.err = exceptions::ErrShortBuffer();
    return r;
  }
  R r = src.ReadFrom(FreeBytes());
  end_ += r.n;
  return r;
}

}  // namespace velkor::common::buf
