// Connection contracts. The platform shapes (Conn for streams, DatagramConn
// for datagrams) are what the socket layer implements over file descriptors;
// the system's own contracts add Buffer-based reads and writes, packet
// connections that carry a Socksaddr, and read waiters in which the source
// allocates the buffer.
//
// Buffer ownership: WriteBuffer, WritePacket and WriteVectorised take the
// buffers and release them whether the write succeeds or fails. Buffers
// returned by a wait belong to the caller. ReadBuffer and ReadPacket fill the
// free space of the caller's buffer and leave its start where it was.
//
// Connections that tasks share live in std::shared_ptr; pointers returned by
// the chain queries (Upstream, Cast, RawConn) are borrowed from the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"
#include "common/object.h"
#include "runtime/clock.h"

namespace velkor::common::network {

using buf::Buffer;
using buf::BufferPtr;
using metadata::Socksaddr;
using runtime::MonoTime;

// A deadline of MonoTime{} clears it.
inline constexpr MonoTime kNoDeadline{};

// Close, addresses and deadlines of a stream.
class AbstractConn : public virtual Closer {
 public:
  virtual Socksaddr LocalAddr() const = 0;
  virtual Socksaddr RemoteAddr() const = 0;
  virtual Error SetDeadline(MonoTime t) = 0;
  virtual Error SetReadDeadline(MonoTime t) = 0;
  virtual Error SetWriteDeadline(MonoTime t) = 0;
};

// The platform's stream connection.
class Conn : public io::Reader, public io::Writer, public AbstractConn {};

struct [[nodiscard]] ReadFromResult {
  size_t n = 0;
  Socksaddr addr;
  Error err;
};

// Writing raw bytes to a system address.
class NetPacketWriter {
 public:
  virtual ~NetPacketWriter() = default;
  virtual io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& addr) = 0;
};

// The platform's datagram connection.
class DatagramConn : public virtual Closer, public NetPacketWriter {
 public:
  // One datagram into p. A datagram larger than p is an error
  // (ErrShortBuffer), never a silently cut one.
  virtual ReadFromResult ReadFrom(io::Bytes p) = 0;
  virtual Socksaddr LocalAddr() const = 0;
  virtual Error SetDeadline(MonoTime t) = 0;
  virtual Error SetReadDeadline(MonoTime t) = 0;
  virtual Error SetWriteDeadline(MonoTime t) = 0;
};

// The raw socket behind a connection, for direct system calls. Read and Write
// run the callback when the socket is ready and repeat it while it returns
// false (would block).
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
  virtual Error Read(const std::function<bool(int fd)>& fn) = 0;
  virtual Error Write(const std::function<bool(int fd)>& fn) = 0;
};

// Access to the raw socket (the platform's handle contract).
class WithSyscallConn {
 public:
  virtual ~WithSyscallConn() = default;
  virtual Result<RawConn*> SyscallConn() = 0;
};

// A TCP socket's linger setting; 0 makes Close send a reset.
class LingerSetter {
 public:
  virtual ~LingerSetter() = default;
  virtual Error SetLinger(int seconds) = 0;
};

class ExtendedReader {
 public:
  virtual ~ExtendedReader() = default;
  virtual Error ReadBuffer(Buffer& buffer) = 0;
};

class ExtendedWriter {
 public:
  virtual ~ExtendedWriter() = default;
  virtual Error WriteBuffer(BufferPtr buffer) = 0;
};

class ExtendedConn : public Conn, public ExtendedReader, public ExtendedWriter {};

// Half-close: ends the sending direction only.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Error CloseWrite() = 0;
};

// A layer that changes only what is written through it (it may drop a
// datagram), never what a read returns: whoever reads the connection may
// read the one below instead (the download poller reads the socket).
class WriteFilter {
 public:
  virtual ~WriteFilter() = default;
  // A filter whose every decision is the destination's alone may say so: a
  // writer that holds the layer below may then ask Passes and write there
  // itself, one hop per datagram instead of the whole chain's.
  virtual bool DecidesByDestination() const { return false; }
  // Whether a datagram to `to` goes on (false: it is dropped, and the write
  // succeeds); asked only of a filter that decides by destination.
  virtual bool Passes(const metadata::Socksaddr& to) const {
    (void)to;
    return true;
  }
};

// True while the connection must not be half-closed.
class CloseGuard {
 public:
  virtual ~CloseGuard() = default;
  virtual bool GuardClose() = 0;
};

// True while the opening is pending and completed by the first write.
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  virtual bool NeedHandshake() = 0;
};

// Read-ahead data to deliver before the connection's own; null when none.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  virtual BufferPtr ReadCached() = 0;
};

class PacketReader : public virtual Object {
 public:
  // One datagram into the free space; returns its source.
  virtual Result<Socksaddr> ReadPacket(Buffer& buffer) = 0;
};

class PacketWriter : public virtual Object {
 public:
  virtual Error WritePacket(BufferPtr buffer, const Socksaddr& destination) = 0;
};

class PacketConn : public PacketReader, public PacketWriter, public virtual Closer {
 public:
  virtual Socksaddr LocalAddr() const = 0;
  virtual Error SetDeadline(MonoTime t) = 0;
  virtual Error SetReadDeadline(MonoTime t) = 0;
  virtual Error SetWriteDeadline(MonoTime t) = 0;
};

class NetPacketConn : public PacketConn, public DatagramConn {
 public:
  // Declared once more so that calls through this type are not ambiguous.
  Socksaddr LocalAddr() const override = 0;
  Error SetDeadline(MonoTime t) override = 0;
  Error SetReadDeadline(MonoTime t) override = 0;
  Error SetWriteDeadline(MonoTime t) override = 0;
};

// A Buffer with the address it came from or goes to.
struct PacketBuffer {
  BufferPtr Buffer;
  Socksaddr Destination;
};

struct PacketBufferDeleter {
  void operator()(PacketBuffer* p) const;
};
// Records are recycled through a free list safe from any task.
using PacketBufferPtr = std::unique_ptr<PacketBuffer, PacketBufferDeleter>;
PacketBufferPtr NewPacketBuffer();
// Releases the buffer, clears the record and returns it to the free list.
void PutPacketBuffer(PacketBufferPtr record);
void ReleaseMultiPacketBuffer(std::vector<PacketBufferPtr>& records);

// One read-ahead datagram with its address; null when none.
class CachedPacketReader {
 public:
  virtual ~CachedPacketReader() = default;
  virtual PacketBufferPtr ReadCachedPacket() = 0;
};

struct ReadWaitOptions;

// The source allocates: InitializeReadWaiter stores the options and returns
// true when the waiter cannot serve them (the caller then reads normally).
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Result<BufferPtr> WaitReadBuffer() = 0;
};

class ReadWaitCreator {
 public:
  virtual ~ReadWaitCreator() = default;
  // Null when the object has no waiter of its own.
  virtual std::shared_ptr<ReadWaiter> CreateReadWaiter() = 0;
};

struct WaitPacket {
  BufferPtr buffer;
  Socksaddr source;
};

class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Result<WaitPacket> WaitReadPacket() = 0;
};

class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  virtual std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() = 0;
};

class VectorisedReadWaiter {
 public:
  virtual ~VectorisedReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Result<std::vector<BufferPtr>> WaitReadBuffers() = 0;
};

class VectorisedReadWaitCreator {
 public:
  virtual ~VectorisedReadWaitCreator() = default;
  virtual std::shared_ptr<VectorisedReadWaiter> CreateVectorisedReadWaiter() = 0;
};

// One gathered write of all the buffers' contents, in order.
class VectorisedWriter {
 public:
  virtual ~VectorisedWriter() = default;
  virtual Error WriteVectorised(std::vector<BufferPtr> buffers) = 0;
};

}  // namespace velkor::common::network
