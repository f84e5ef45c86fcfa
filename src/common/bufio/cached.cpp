/*
 * Puts bytes, or one datagram, that were already read back in front of a connection. The cache is
 * given out through a read, WriteTo or the ReadCached calls, or freed by Close; plain writes go
 * past it. buffer_ changes hands under mu_, and empty_ is set once the cache is given up, so copy
 * loops can ask without the lock whether the wrapper may be skipped.
 */
#include "common/bufio/cached.h"

#include <algorithm>
#include <cstring>

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::bufio {

CachedConn::CachedConn(std::shared_ptr<network::Conn> conn, BufferPtr buffer)
    : conn_(std::move(conn)), buffer_(std::move(buffer)), empty_(!buffer_) {}

void CachedConn::Drop() {
  buffer_.Release();
  // Pairs with the acquire load in ReaderReplaceable.
  empty_.store(true, std::memory_order_release);
}

io::IoResult CachedConn::Read(io::Bytes p) {
  {
    std::lock_guard lock(mu_);
    if (buffer_) {
      if (!buffer_->IsEmpty()) {
        // With 3 bytes cached, a read of 8 returns 3; the next one finds the buffer empty, drops
        // it and goes on to the connection.
        size_t n = std::min(p.size(), buffer_->Len());
        if (n > 0) std::memcpy(p.data(), buffer_->Bytes().data(), n);
        buffer_->Advance(n);
        return {n, Error()};
      }
      Drop();
    }
  }
  // Read outside the lock: it may block, and Close needs mu_ before it can close the connection.
  return conn_->Read(p);
}

BufferPtr CachedConn::ReadCached() {
  std::lock_guard lock(mu_);
  // Moving the buffer out under the lock means one caller gets it; a second call returns null.
  BufferPtr out = std::move(buffer_);
  empty_.store(true, std::memory_order_release);
  return out;
}

io::IoResult CachedConn::WriteTo(io::Writer& w) {
  size_t cached = 0;
  BufferPtr held;
  {
    // The write runs outside the lock: take the buffer out while it goes.
    std::lock_guard lock(mu_);
    held = std::move(buffer_);
  }
  if (held) {
    io::IoResult r = w.Write(held->Bytes());
    cached = r.n;
    if (r.err) {
      held.Release();
      empty_.store(true, std::memory_order_release);
    } else {
      std::lock_guard lock(mu_);
      // Written, but kept until Close, as the reads that follow go to the
      // connection: an empty cache so they do.
      held->Advance(held->Len());
      buffer_ = std::move(held);
    }
  }
  // Copies from conn_ rather than from this wrapper, since the cached bytes were dealt with above.
  CopyResult c = CopyWithIncreateBuffer(&w, conn_.get(), kCopyGrowThreshold, kCopyBatchSize);
  // 5 cached bytes and 100 copied ones give 105.
  return {cached + static_cast<size_t>(c.n), c.err};
}

io::IoResult CachedConn::ReadFrom(io::Reader& r) {
  // Goes straight to the connection, as the cache concerns only the reading side.
  CopyResult c = CopyWithIncreateBuffer(conn_.get(), &r, kCopyGrowThreshold, kCopyBatchSize);
  return {static_cast<size_t>(c.n), c.err};
}

Error CachedConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (buffer_) Drop();
  }
  return conn_->Close();
}

CachedPacketConn::CachedPacketConn(std::shared_ptr<network::PacketConn> conn, BufferPtr buffer, Socksaddr destination)
    : conn_(std::move(conn)), buffer_(std::move(buffer)), destination_(std::move(destination)), empty_(!buffer_) {}

Result<Socksaddr> CachedPacketConn::ReadPacket(Buffer& buffer) {
  {
    std::lock_guard lock(mu_);
    if (buffer_) {
      if (buffer.IsFull()) return exceptions::ErrShortBuffer();
      if (buffer_->IsEmpty()) return exceptions::ErrEOF();
      // A 1200-byte datagram with 1000 bytes free is refused before anything is copied, so both
      // buffers stay as they were.
      if (buffer.FreeLen() < buffer_->Len()) return exceptions::ErrShortBuffer();
      std::memcpy(buffer.Extend(buffer_->Len()).data(), buffer_->Bytes().data(), buffer_->Len());
      // The datagram is served once; the next call reads from the connection.
      buffer_.Release();
      empty_.store(true, std::memory_order_release);
      return destination_;
    }
  }
  return conn_->ReadPacket(buffer);
}

network::PacketBufferPtr CachedPacketConn::ReadCachedPacket() {
  network::PacketBufferPtr p = network::NewPacketBuffer();
  std::lock_guard lock(mu_);
  p->Buffer = std::move(buffer_);
  // Filled in even when nothing was cached, so callers must test Buffer, not the address.
  p->Destination = destination_;
  empty_.store(true, std::memory_order_release);
  return p;
}

Error CachedPacketConn::Close() {
  {
    std::lock_guard lock(mu_);
    buffer_.Release();
    empty_.store(true, std::memory_order_release);
  }
  return conn_->Close();
}

std::shared_ptr<CachedConn> NewCachedConn(std::shared_ptr<network::Conn> conn, BufferPtr buffer) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(buffer));
}

std::shared_ptr<CachedPacketConn> NewCachedPacketConn(std::shared_ptr<network::PacketConn> conn, BufferPtr buffer,
                                                      Socksaddr destination) {
  return std::make_shared<CachedPacketConn>(std::move(conn), std::move(buffer), std::move(destination));
}

}  // namespace velkor::common::bufio
