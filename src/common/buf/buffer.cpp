#include "common/buf/buffer.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/buf/free_list.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::buf {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;

namespace {

// Buffer records are recycled like their storage, so that taking a buffer
// and giving it back allocates nothing in the steady state.
detail::FreeList& RecordPool() {
  static detail::FreeList* pool = new detail::FreeList(11, sizeof(Buffer));
  return *pool;
}

}  // namespace

BufferPtr NewRecord() {
  void* mem = RecordPool().Take();
  Buffer* b = new (mem) Buffer();
  b->pooled_record_ = true;
  BufferPtr p;
  p.p_ = b;
  b->handles_.store(1, std::memory_order_relaxed);  // not shared yet
  return p;
}

Buffer::~Buffer() {
  if (owns_plain_) delete[] data_;
}

io::Bytes Buffer::Slice(size_t a, size_t b) const {
  if (a > b || b > raw_cap_) {
    Panic(format::ToString("slice bounds out of range [", a, ":", b, "] with capacity ", raw_cap_));
  }
  return {data_ + a, b - a};
}

// Bounds are those of the storage, as for the views: a caller may address
// bytes it is about to extend over.
uint8_t Buffer::Byte(size_t i) const {
  if (start_ + i >= raw_cap_) Panic(format::ToString("index out of range [", start_ + i, "] with length ", raw_cap_));
  return data_[start_ + i];
}

void Buffer::SetByte(size_t i, uint8_t b) {
  if (start_ + i >= raw_cap_) Panic(format::ToString("index out of range [", start_ + i, "] with length ", raw_cap_));
  data_[start_ + i] = b;
}

void Buffer::Advance(size_t n) {
  start_ += n;
  if (end_ < start_) end_ = start_;
}

io::Bytes Buffer::Extend(size_t n) {
  if (end_ + n > capacity_) {
    Panic(format::ToString("buffer overflow: capacity ", capacity_, ",end ", end_, ", need ", n));
  }
  io::Bytes out{data_ + end_, n};
  end_ += n;
  return out;
}

IoResult Buffer::Write(ConstBytes src) {
  if (src.empty()) return {0, Error()};
  if (IsFull()) return {0, ErrShortBuffer()};
  size_t n = std::min(src.size(), FreeLen());
  std::memmove(data_ + end_, src.data(), n);
  end_ += n;
  // Dropping the rest silently would corrupt the stream: say so.
  if (n < src.size()) return {n, ErrShortBuffer()};
  return {n, Error()};
}

Error Buffer::WriteByte(uint8_t b) {
  if (IsFull()) return ErrShortBuffer();
  data_[end_++] = b;
  return Error();
}

IoResult Buffer::WriteRune(char32_t r) {
  uint8_t b = static_cast<uint8_t>(r & 0xff);
  return Write(ConstBytes(&b, 1));
}

Error Buffer::WriteZeroN(size_t n) {
  if (end_ + n > capacity_) return ErrShortBuffer();
  if (n > 0) std::memset(data_ + end_, 0, n);
  end_ += n;
  return Error();
}

io::Bytes Buffer::WriteRandom(size_t n) {
  io::Bytes out = Extend(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Panic(exceptions::Errno(errno).Text());
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

io::Bytes Buffer::ExtendHeader(size_t n) {
  if (start_ < n) {
    Panic(format::ToString("buffer overflow: capacity ", capacity_, ",start ", start_, ", need ", n));
  }
  start_ -= n;
  return {data_ + start_, n};
}

void Buffer::Reserve(size_t n) {
  if (capacity_ < n) Panic(format::ToString("buffer overflow: capacity ", capacity_, ", need ", n));
  capacity_ -= n;
}

void Buffer::OverCap(size_t n) {
  if (raw_cap_ < capacity_ + n) {
    Panic(format::ToString("buffer overflow: capacity ", raw_cap_, ", need ", capacity_ + n));
  }
  capacity_ += n;
}

IoResult Buffer::ReadOnceFrom(io::Reader& r) {
  if (IsFull()) return {0, ErrShortBuffer()};
  IoResult res = r.Read(FreeBytes());
  end_ += res.n;
  return res;
}

IoResult Buffer::ReadAtLeastFrom(io::Reader& r, size_t min) {
  if (min == 0) return ReadOnceFrom(r);
  if (IsFull()) return {0, ErrShortBuffer()};
  IoResult res = io::ReadAtLeast(r, FreeBytes(), min);
  end_ += res.n;
  return res;
}

IoResult Buffer::ReadFullFrom(io::Reader& r, size_t size) {
  if (end_ + size > capacity_) return {0, ErrShortBuffer()};
  IoResult res = io::ReadFull(r, {data_ + end_, size});
  end_ += res.n;
  return res;
}

IoResult Buffer::ReadFrom(io::Reader& r) {
  size_t total = 0;
  for (;;) {
    if (IsFull()) return {total, ErrShortBuffer()};
    IoResult res = r.Read(FreeBytes());
    end_ += res.n;
    total += res.n;
    if (res.err) {
      if (exceptions::Is(res.err, ErrEOF())) return {total, Error()};
      return {total, res.err};
    }
  }
}

IoResult Buffer::Read(io::Bytes dst) {
  if (IsEmpty()) return {0, ErrEOF()};
  size_t n = std::min(dst.size(), Len());
  if (n > 0) std::memmove(dst.data(), data_ + start_, n);
  start_ += n;
  return {n, Error()};
}

Result<uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return ErrEOF();
  return data_[start_++];
}

Result<io::Bytes> Buffer::ReadBytes(size_t n) {
  if (Len() < n) return ErrEOF();
  io::Bytes out{data_ + start_, n};
  start_ += n;
  return out;
}

IoResult Buffer::WriteTo(io::Writer& w) const { return w.Write(Bytes()); }

BufferPtr Buffer::ToOwned() const {
  BufferPtr n = NewSize(raw_cap_);
  if (end_ > start_) std::memcpy(n->data_ + start_, data_ + start_, end_ - start_);
  n->start_ = start_;
  n->end_ = end_;
  n->capacity_ = capacity_;
  return n;
}

void Buffer::Release() {
  if (refs_.load(std::memory_order_acquire) > 0) return;
  // Another handle still uses it: the last one gives it back.
  if (handles_.load(std::memory_order_acquire) > 1) return;
  if (managed_) {
    // Straight to the class list: what Put would do for storage that came
    // from it, without the checks that cannot fail here.
    detail::ClassList(ClassIndex(raw_cap_)).Give(data_);
    data_ = nullptr;
    raw_cap_ = start_ = end_ = capacity_ = 0;
    managed_ = false;
  }
  // The last holder of a record that no handle owns any more recycles it.
  if (pooled_record_ && handles_.load(std::memory_order_acquire) == 0) DestroyRecord();
}

void Buffer::DestroyRecord() {
  this->~Buffer();
  RecordPool().Give(this);
}

void BufferPtr::Release() {
  Buffer* b = p_;
  if (b == nullptr) return;
  p_ = nullptr;
  if (b->handles_.load(std::memory_order_acquire) == 1) {
    // The only handle (the common case): nobody can share it while it is
    // being dropped, so no read-modify-write is needed.
    b->handles_.store(0, std::memory_order_relaxed);
  } else if (b->handles_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;  // another handle finishes it
  }
  b->Release();
}

BufferPtr BufferPtr::Share() const {
  BufferPtr p;
  if (p_ == nullptr) return p;
  // This handle keeps the count above 0 while the new one is made.
  p_->handles_.fetch_add(1, std::memory_order_relaxed);
  p.p_ = p_;
  return p;
}

Buffer* BufferPtr::Detach() {
  Buffer* b = p_;
  p_ = nullptr;
  if (b != nullptr) b->handles_.fetch_sub(1, std::memory_order_acq_rel);
  return b;
}

BufferPtr BufferPtr::Adopt(Buffer* b) {
  BufferPtr p;
  p.p_ = b;
  if (b != nullptr) b->handles_.fetch_add(1, std::memory_order_acq_rel);
  return p;
}

BufferPtr NewSize(size_t size) {
  BufferPtr p = NewRecord();
  Buffer* b = p.get();
  if (size == 0) return p;
  if (size <= kMaxPooledSize) {
    b->data_ = static_cast<uint8_t*>(detail::ClassList(ClassIndex(size)).Take());
    b->managed_ = true;
  } else {
    b->data_ = new uint8_t[size];
    b->owns_plain_ = true;
  }
  b->raw_cap_ = b->capacity_ = size;
  return p;
}

BufferPtr As(ConstBytes bytes) {
  BufferPtr p = NewRecord();
  // The buffer only reads these bytes: its content is full and it is never
  // written through unless the caller moves its positions.
  p->data_ = const_cast<uint8_t*>(bytes.data());
  p->raw_cap_ = p->capacity_ = p->end_ = bytes.size();
  return p;
}

BufferPtr With(io::Bytes bytes) {
  BufferPtr p = NewRecord();
  p->data_ = bytes.data();
  p->raw_cap_ = p->capacity_ = bytes.size();
  return p;
}

void ReleaseMulti(std::vector<BufferPtr>& buffers) {
  for (auto& b : buffers) b.Release();
}

size_t LenMulti(std::span<const BufferPtr> buffers) {
  size_t n = 0;
  for (const auto& b : buffers) n += b->Len();
  return n;
}

std::vector<io::Bytes> ToSliceMulti(std::span<const BufferPtr> buffers) {
  std::vector<io::Bytes> out;
  out.reserve(buffers.size());
  for (const auto& b : buffers) out.push_back(b->Bytes());
  return out;
}

size_t CopyMulti(io::Bytes dst, std::span<const BufferPtr> buffers) {
  size_t n = 0;
  for (const auto& b : buffers) {
    size_t c = std::min(b->Len(), dst.size() - n);
    if (c > 0) std::memcpy(dst.data() + n, b->Bytes().data(), c);
    n += c;
    if (n == dst.size()) break;
  }
  return n;
}

}  // namespace velkor::common::buf
