// Read-ahead data put back in front of a connection: CachedConn serves its
// cached bytes first, then the connection's own; CachedPacketConn serves one
// cached datagram first. Once the cache is given up the wrapper reports
// itself replaceable and the copy loops walk past it.
//
// The wrapper owns its cached buffer (it is handed over as a BufferPtr).
// mu_ guards buffer_ so that Close from another task never frees a buffer
// that a read is still copying from; nothing foreign is called under it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/network/upstream.h"

namespace velkor::common::bufio {

using metadata::Socksaddr;
using network::Buffer;
using network::BufferPtr;
using network::MonoTime;

class CachedConn final : public network::Conn,
                         public network::CachedReader,
                         public WithUpstream,
                         public network::ReaderWithUpstream,
                         public network::WriterWithUpstream {
 public:
  CachedConn(std::shared_ptr<network::Conn> conn, BufferPtr buffer);

  // From the cache while it holds bytes (never the connection in the same
  // call); the call after the one that emptied it releases it.
  io::IoResult Read(io::Bytes p) override;
  // Hands the cached buffer to the caller; null when nothing is cached.
  BufferPtr ReadCached() override;
  // The cached bytes, then everything from the connection.
  io::IoResult WriteTo(io::Writer& w);
  io::IoResult ReadFrom(io::Reader& r);

  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }

  Object* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return empty_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return true; }

 private:
  void Drop();  // under mu_

  const std::shared_ptr<network::Conn> conn_;
  std::mutex mu_;
  BufferPtr buffer_;
  std::atomic<bool> empty_;
};

class CachedPacketConn final : public network::PacketConn,
                               public network::CachedPacketReader,
                               public WithUpstream,
                               public network::ReaderWithUpstream,
                               public network::WriterWithUpstream {
 public:
  CachedPacketConn(std::shared_ptr<network::PacketConn> conn, BufferPtr buffer, Socksaddr destination);

  // The cached datagram first. It is never cut: a buffer without room for
  // all of it gets ErrShortBuffer and the cache stays for a retry.
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  // The cached datagram and its address; the record has no buffer when
  // nothing is cached.
  network::PacketBufferPtr ReadCachedPacket() override;

  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }

  Object* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return empty_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<network::PacketConn> conn_;
  std::mutex mu_;
  BufferPtr buffer_;
  const Socksaddr destination_;
  std::atomic<bool> empty_;
};

std::shared_ptr<CachedConn> NewCachedConn(std::shared_ptr<network::Conn> conn, BufferPtr buffer);
std::shared_ptr<CachedPacketConn> NewCachedPacketConn(std::shared_ptr<network::PacketConn> conn, BufferPtr buffer,
                                                      Socksaddr destination);

}  // namespace velkor::common::bufio
