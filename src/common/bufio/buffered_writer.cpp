/*
 * Collects small writes and sends them upstream once the buffer is full and more bytes arrive, or
 * on Fallthrough. A null buffer_ means pass-through; both writes test it under access_, so
 * Fallthrough cannot release the buffer in the middle of one.
 */
#include "common/bufio/buffered_writer.h"

#include <algorithm>
#include <cstring>

namespace velkor::common::bufio {

BufferedWriter::BufferedWriter(std::shared_ptr<io::Writer> upstream, buf::BufferPtr buffer)
    : upstream_(std::move(upstream)), buffer_(std::move(buffer)) {
  // A buffer without room could never accept a byte: pass through instead.
  if (buffer_ && buffer_->Cap() == 0) buffer_.Release();
  passthrough_.store(!buffer_);
}

io::IoResult BufferedWriter::Write(io::ConstBytes p) {
  std::lock_guard lock(access_);
  if (!buffer_) return upstream_->Write(p);
  size_t accepted = 0;
  for (;;) {
    size_t n = std::min(p.size() - accepted, buffer_->FreeLen());
    if (n > 0) std::memcpy(buffer_->Extend(n).data(), p.data() + accepted, n);
    accepted += n;
    // With room for 4, ten bytes go up as 4 and 4, and the last 2 wait here.
    if (accepted == p.size()) return {accepted, Error()};
    io::IoResult w = upstream_->Write(buffer_->Bytes());
    // The buffer keeps its bytes; accepted includes those copied but not yet flushed.
    if (w.err) return {accepted, w.err};
    buffer_->Reset();
  }
}

Error BufferedWriter::WriteByte(uint8_t b) {
  std::lock_guard lock(access_);
  if (!buffer_) return upstream_->Write({&b, 1}).err;
  if (buffer_->IsFull()) {
    io::IoResult w = upstream_->Write(buffer_->Bytes());
    if (w.err) return w.err;
    buffer_->Reset();
  }
  return buffer_->WriteByte(b);
}

Error BufferedWriter::Fallthrough() {
  std::lock_guard lock(access_);
  if (!buffer_) return Error();
  if (!buffer_->IsEmpty()) {
    io::IoResult w = upstream_->Write(buffer_->Bytes());
    if (w.err) return w.err;
  }
  // Released only after a successful send, so a failed flush can be repeated.
  buffer_.Release();
  passthrough_.store(true, std::memory_order_relaxed);
  return Error();
}

}  // namespace velkor::common::bufio
