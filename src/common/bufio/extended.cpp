/*
 * Adapts connections between plain byte ranges and buffers, in both directions. Going up, a read
 * fills a buffer's free space and then lengthens the buffer over the new bytes, while a write
 * sends the buffer's bytes and then releases it. Going down, the caller's range is presented as a
 * buffer, and a write copies it only where the writer needs headroom. The New functions pick the
 * wrapper by asking the value's run-time type.
 */
#include "common/bufio/extended.h"

#include <algorithm>
#include <cstring>

#include "common/bufio/copy.h"
#include "common/bufio/read_waiter.h"
#include "common/exceptions/exceptions.h"
#include "common/network/read_wait.h"

namespace velkor::common::bufio {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;

Result<Socksaddr> ExtendedUDPConn::ReadPacket(Buffer& buffer) {
  network::ReadFromResult r = conn_->ReadFrom(buffer.FreeBytes());
  if (r.err) return r.err;
  // Truncate lengthens here: with 3 bytes already held and 5 read, the length becomes 8. After an
  // error the buffer keeps its old length.
  buffer.Truncate(buffer.Len() + r.n);
  return r.addr.Unwrap();
}

Error ExtendedUDPConn::WritePacket(BufferPtr buffer, const Socksaddr& destination) {
  // UDPConn::WriteTo refuses a domain name: this wrapper does not resolve,
  // and sending to an empty address would reach 0.0.0.0.
  Error err = conn_->WriteTo(buffer->Bytes(), destination).err;
  // Released only after the write, whose bytes lie in the buffer, and before the return, so a
  // failed write releases it too.
  buffer.Release();
  return err;
}

network::ReadFromResult ExtendedUDPConn::ReadFrom(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  if (!r.err) r.addr = r.addr.Unwrap();
  return r;
}

network::ReadFromResult ExtendedPacketConn::ReadFrom(io::Bytes p) {
  network::ReadFromResult r = conn_->ReadFrom(p);
  if (!r.err) r.addr = r.addr.Unwrap();
  return r;
}

Result<Socksaddr> ExtendedPacketConn::ReadPacket(Buffer& buffer) {
  // Checked before the socket is asked, so a full buffer costs no datagram.
  if (buffer.IsFull()) return ErrShortBuffer();
  network::ReadFromResult r = ReadFrom(buffer.FreeBytes());
  if (r.err) return r.err;
  buffer.Truncate(buffer.Len() + r.n);
  return r.addr;
}

Error ExtendedPacketConn::WritePacket(BufferPtr buffer, const Socksaddr& destination) {
  Error err = conn_->WriteTo(buffer->Bytes(), destination).err;
  buffer.Release();
  return err;
}

Error ExtendedReaderWrapper::ReadBuffer(Buffer& buffer) {
  io::IoResult r = reader_->Read(buffer.FreeBytes());
  buffer.Truncate(buffer.Len() + r.n);
  // Only end of stream is held back; another error is returned at once, with its bytes already in
  // the buffer. The wrapper remembers nothing and relies on the reader to report end of stream
  // again.
  if (r.n > 0 && exceptions::Is(r.err, ErrEOF())) return Error();
  return r.err;
}

io::IoResult ExtendedReaderWrapper::WriteTo(io::Writer& w) {
  CopyResult c = CopyWithIncreateBuffer(&w, reader_.get(), kCopyGrowThreshold, kCopyBatchSize);
  return {static_cast<size_t>(c.n), c.err};
}

Error ExtendedWriterWrapper::WriteBuffer(BufferPtr buffer) {
  Error err = writer_->Write(buffer->Bytes()).err;
  buffer.Release();
  return err;
}

io::IoResult ExtendedWriterWrapper::ReadFrom(io::Reader& r) {
  CopyResult c = CopyWithIncreateBuffer(writer_.get(), &r, kCopyGrowThreshold, kCopyBatchSize);
  return {static_cast<size_t>(c.n), c.err};
}

io::IoResult ExtendedConnWrapper::ReadFrom(io::Reader& source) {
  // NewExtendedWriter makes writer_ from an io::Writer, so the cast finds that base again on the
  // same object.
  auto* w = dynamic_cast<io::Writer*>(writer_.get());
  CopyResult c = CopyWithIncreateBuffer(w, &source, kCopyGrowThreshold, kCopyBatchSize);
  return {static_cast<size_t>(c.n), c.err};
}

io::IoResult ExtendedConnWrapper::WriteTo(io::Writer& destination) {
  auto* r = dynamic_cast<io::Reader*>(reader_.get());
  CopyResult c = CopyWithIncreateBuffer(&destination, r, kCopyGrowThreshold, kCopyBatchSize);
  return {static_cast<size_t>(c.n), c.err};
}

// The headrooms are computed from writer_, not from the parameter, which is empty after the move;
// this works because the class declares writer_ first.
FallbackPacketWriter::FallbackPacketWriter(std::shared_ptr<network::PacketWriter> writer)
    : writer_(std::move(writer)),
      front_headroom_(network::CalculateFrontHeadroom(writer_.get())),
      rear_headroom_(network::CalculateRearHeadroom(writer_.get())) {}

io::IoResult FallbackPacketWriter::WriteTo(io::ConstBytes p, const Socksaddr& addr) {
  BufferPtr b;
  if (front_headroom_ > 0 || rear_headroom_ > 0) {
    size_t front = static_cast<size_t>(front_headroom_);
    // With front 4, rear 16 and 100 bytes, 120 are requested, the start moves to 4 and 16 stay
    // free behind the data for the layers below.
    b = buf::NewSize(p.size() + front + static_cast<size_t>(rear_headroom_));
    b->Resize(front, 0);
    if (!p.empty()) std::memcpy(b->Extend(p.size()).data(), p.data(), p.size());
  } else {
    b = buf::As(p);  // the caller's bytes themselves
  }
  Error err = writer_->WritePacket(std::move(b), addr);
  if (err) return {0, err};
  return {p.size(), Error()};
}

network::ReadFromResult FallbackPacketConn::ReadFrom(io::Bytes p) {
  BufferPtr b = buf::With(p);
  Result<Socksaddr> r = conn_->ReadPacket(*b);
  if (!r.Ok()) return {0, {}, r.Err()};
  size_t n = b->Len();
  // When a 3-byte header was stripped, 5 payload bytes sit at p[3] to p[7] and move to p[0]; the
  // ranges overlap, hence memmove.
  if (b->Start() > 0 && n > 0) std::memmove(p.data(), b->Bytes().data(), std::min(n, p.size()));
  return {n, *r, Error()};
}

std::shared_ptr<network::ExtendedReader> NewExtendedReader(std::shared_ptr<io::Reader> reader) {
  if (auto* e = dynamic_cast<network::ExtendedReader*>(reader.get())) {
    // Shares ownership with reader but points at its other base, so the object lives as long as
    // either pointer.
    return std::shared_ptr<network::ExtendedReader>(reader, e);
  }
  return std::make_shared<ExtendedReaderWrapper>(std::move(reader));
}

std::shared_ptr<network::ExtendedWriter> NewExtendedWriter(std::shared_ptr<io::Writer> writer) {
  if (auto* e = dynamic_cast<network::ExtendedWriter*>(writer.get())) {
    return std::shared_ptr<network::ExtendedWriter>(writer, e);
  }
  return std::make_shared<ExtendedWriterWrapper>(std::move(writer));
}

std::shared_ptr<network::ExtendedConn> NewExtendedConn(std::shared_ptr<network::Conn> conn) {
  if (auto e = std::dynamic_pointer_cast<network::ExtendedConn>(conn)) return e;
  // Reader and writer are chosen separately, because conn may have just one of the two contracts;
  // both keep conn alive.
  auto reader = NewExtendedReader(conn);
  auto writer = NewExtendedWriter(conn);
  return std::make_shared<ExtendedConnWrapper>(std::move(conn), std::move(reader), std::move(writer));
}

std::shared_ptr<network::NetPacketConn> NewPacketConn(std::shared_ptr<network::DatagramConn> conn) {
  if (auto udp = std::dynamic_pointer_cast<socket::UDPConn>(conn)) return std::make_shared<ExtendedUDPConn>(udp);
  if (auto n = std::dynamic_pointer_cast<network::NetPacketConn>(conn)) return n;
  return std::make_shared<ExtendedPacketConn>(std::move(conn));
}

std::shared_ptr<network::NetPacketWriter> NewNetPacketWriter(std::shared_ptr<network::PacketWriter> writer) {
  if (auto* n = dynamic_cast<network::NetPacketWriter*>(writer.get())) {
    return std::shared_ptr<network::NetPacketWriter>(writer, n);
  }
  return std::make_shared<FallbackPacketWriter>(std::move(writer));
}

std::shared_ptr<network::NetPacketConn> NewNetPacketConn(std::shared_ptr<network::PacketConn> conn) {
  if (auto n = std::dynamic_pointer_cast<network::NetPacketConn>(conn)) return n;
  // conn itself serves as the writer when it can, otherwise through a FallbackPacketWriter; this
  // must come before conn is moved away.
  auto writer = NewNetPacketWriter(conn);
  return std::make_shared<FallbackPacketConn>(std::move(conn), std::move(writer));
}

std::shared_ptr<ReadOnlyConn> NewReadOnlyConn(std::shared_ptr<io::Reader> reader) {
  return std::make_shared<ReadOnlyConn>(std::move(reader));
}

}  // namespace velkor::common::bufio
