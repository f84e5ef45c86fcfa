// Wrappers that lift plain shapes to the buffer contracts (ExtendedUDPConn,
// ExtendedPacketConn, ExtendedReaderWrapper, ExtendedWriterWrapper,
// ExtendedConnWrapper) and lower buffer packet connections to the system
// packet form (FallbackPacketConn, FallbackPacketWriter), plus ReadOnlyConn.
// Each forwards exactly the operations listed for it and exposes what it
// wraps; none adds text to an error. Writers release the buffers they are
// given on every path. The wrappers hold no state of their own and are as
// safe for concurrent use as what they wrap.
#pragma once

#include <memory>

#include "common/network/upstream.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {

using metadata::Socksaddr;
using network::Buffer;
using network::BufferPtr;
using network::MonoTime;

// The system UDP socket lifted to a packet connection.
class ExtendedUDPConn final : public network::NetPacketConn, public network::WithSyscallConn, public WithUpstream {
 public:
  explicit ExtendedUDPConn(std::shared_ptr<socket::UDPConn> conn) : conn_(std::move(conn)) {}

  // One datagram into the free space; the sender unmapped. A datagram that
  // does not fit is ErrShortBuffer (and dropped), never a cut one.
  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  // The destination must be an IP address: a domain name is an error.
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override;
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }

  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  io::IoResult Read(io::Bytes p) { return conn_->Read(p); }
  io::IoResult Write(io::ConstBytes p) { return conn_->Write(p); }
  Error SetReadBuffer(int bytes) { return conn_->SetReadBuffer(bytes); }
  Error SetWriteBuffer(int bytes) { return conn_->SetWriteBuffer(bytes); }
  Result<network::RawConn*> SyscallConn() override { return conn_->SyscallConn(); }
  Object* Upstream() const override { return conn_.get(); }

 private:
  const std::shared_ptr<socket::UDPConn> conn_;
};

// Any system datagram connection lifted to a packet connection.
class ExtendedPacketConn final : public network::NetPacketConn, public WithUpstream {
 public:
  explicit ExtendedPacketConn(std::shared_ptr<network::DatagramConn> conn) : conn_(std::move(conn)) {}

  Result<Socksaddr> ReadPacket(Buffer& buffer) override;
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override;
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return conn_->WriteTo(p, addr); }

  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* Upstream() const override { return dynamic_cast<Object*>(conn_.get()); }

 private:
  const std::shared_ptr<network::DatagramConn> conn_;
};

class ExtendedReaderWrapper final : public io::Reader,
                                    public network::ExtendedReader,
                                    public WithUpstream,
                                    public network::ReaderWithUpstream {
 public:
  explicit ExtendedReaderWrapper(std::shared_ptr<io::Reader> reader) : reader_(std::move(reader)) {}

  io::IoResult Read(io::Bytes p) override { return reader_->Read(p); }
  // One read into the free space; bytes that come with end of stream are
  // delivered now and end of stream with the next read.
  Error ReadBuffer(Buffer& buffer) override;
  // Copies everything to w.
  io::IoResult WriteTo(io::Writer& w);
  Object* Upstream() const override { return reader_.get(); }
  bool ReaderReplaceable() const override { return true; }

 private:
  const std::shared_ptr<io::Reader> reader_;
};

class ExtendedWriterWrapper final : public io::Writer,
                                    public network::ExtendedWriter,
                                    public WithUpstream,
                                    public network::WriterWithUpstream {
 public:
  explicit ExtendedWriterWrapper(std::shared_ptr<io::Writer> writer) : writer_(std::move(writer)) {}

  io::IoResult Write(io::ConstBytes p) override { return writer_->Write(p); }
  Error WriteBuffer(BufferPtr buffer) override;
  // Copies everything from r.
  io::IoResult ReadFrom(io::Reader& r);
  Object* Upstream() const override { return writer_.get(); }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<io::Writer> writer_;
};

class ExtendedConnWrapper final : public network::ExtendedConn,
                                  public WithUpstream,
                                  public network::WithUpstreamReader,
                                  public network::WithUpstreamWriter,
                                  public network::ReaderWithUpstream,
                                  public network::WriterWithUpstream {
 public:
  ExtendedConnWrapper(std::shared_ptr<network::Conn> conn, std::shared_ptr<network::ExtendedReader> reader,
                      std::shared_ptr<network::ExtendedWriter> writer)
      : conn_(std::move(conn)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  io::IoResult Read(io::Bytes p) override { return conn_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return conn_->Write(p); }
  Error ReadBuffer(Buffer& buffer) override { return reader_->ReadBuffer(buffer); }
  Error WriteBuffer(BufferPtr buffer) override { return writer_->WriteBuffer(std::move(buffer)); }
  io::IoResult ReadFrom(io::Reader& source);
  io::IoResult WriteTo(io::Writer& destination);

  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }

  Object* Upstream() const override { return conn_.get(); }
  Object* UpstreamReader() const override { return dynamic_cast<Object*>(reader_.get()); }
  Object* UpstreamWriter() const override { return dynamic_cast<Object*>(writer_.get()); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<network::Conn> conn_;
  const std::shared_ptr<network::ExtendedReader> reader_;
  const std::shared_ptr<network::ExtendedWriter> writer_;
};

// A buffer packet writer lowered to the system form (WriteTo of byte ranges).
class FallbackPacketWriter final : public network::PacketWriter,
                                   public network::NetPacketWriter,
                                   public WithUpstream,
                                   public network::WriterWithUpstream {
 public:
  // The headrooms of the writer's chain are computed once, here.
  explicit FallbackPacketWriter(std::shared_ptr<network::PacketWriter> writer);

  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return writer_->WritePacket(std::move(buffer), destination);
  }
  // The whole length on success, 0 on failure (never a partial count).
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override;
  Object* Upstream() const override { return writer_.get(); }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<network::PacketWriter> writer_;
  const int front_headroom_;
  const int rear_headroom_;
};

// A buffer packet connection lowered to the system form.
class FallbackPacketConn final : public network::NetPacketConn,
                                 public WithUpstream,
                                 public network::WithUpstreamWriter,
                                 public network::ReaderWithUpstream,
                                 public network::WriterWithUpstream {
 public:
  FallbackPacketConn(std::shared_ptr<network::PacketConn> conn, std::shared_ptr<network::NetPacketWriter> writer)
      : conn_(std::move(conn)), writer_(std::move(writer)) {}

  // One datagram into the caller's range; a header the reader strips in
  // place is moved out of the way. A datagram that does not fit is an error.
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) override { return writer_->WriteTo(p, addr); }
  Result<Socksaddr> ReadPacket(Buffer& buffer) override { return conn_->ReadPacket(buffer); }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    return conn_->WritePacket(std::move(buffer), destination);
  }

  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(MonoTime t) override { return conn_->SetWriteDeadline(t); }

  Object* Upstream() const override { return conn_.get(); }
  Object* UpstreamWriter() const override { return dynamic_cast<Object*>(writer_.get()); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<network::PacketConn> conn_;
  const std::shared_ptr<network::NetPacketWriter> writer_;
};

// A read-only stream view of a plain reader: writes fail with the
// closed-pipe error, Close leaves the reader alone, deadlines do nothing.
class ReadOnlyConn final : public network::Conn, public WithUpstream {
 public:
  explicit ReadOnlyConn(std::shared_ptr<io::Reader> reader) : reader_(std::move(reader)) {}
  io::IoResult Read(io::Bytes p) override { return reader_->Read(p); }
  io::IoResult Write(io::ConstBytes) override { return {0, exceptions::ErrClosedPipe()}; }
  Error Close() override { return Error(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(MonoTime) override { return Error(); }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }
  Object* Upstream() const override { return reader_.get(); }

 private:
  const std::shared_ptr<io::Reader> reader_;
};

// Each returns its argument when it already has the contract (the value
// itself is asked; no chain is walked).
std::shared_ptr<network::ExtendedReader> NewExtendedReader(std::shared_ptr<io::Reader> reader);
std::shared_ptr<network::ExtendedWriter> NewExtendedWriter(std::shared_ptr<io::Writer> writer);
std::shared_ptr<network::ExtendedConn> NewExtendedConn(std::shared_ptr<network::Conn> conn);
// The system UDP socket always gets an ExtendedUDPConn.
std::shared_ptr<network::NetPacketConn> NewPacketConn(std::shared_ptr<network::DatagramConn> conn);
std::shared_ptr<network::NetPacketConn> NewNetPacketConn(std::shared_ptr<network::PacketConn> conn);
std::shared_ptr<network::NetPacketWriter> NewNetPacketWriter(std::shared_ptr<network::PacketWriter> writer);
std::shared_ptr<ReadOnlyConn> NewReadOnlyConn(std::shared_ptr<io::Reader> reader);

}  // namespace velkor::common::bufio
