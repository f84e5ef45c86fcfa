// UDP over one reliable stream. The client dials a reserved pseudo-domain
// through any stream dialer; the current version opens the stream with a
// request header (connect flag, destination); then every datagram travels as
// a frame: the remote address (left out in connect mode), a 2-byte big-endian
// length and the payload. Both directions use the same Conn.
//
// One reading and one writing task may use a Conn at once; writes must not
// overlap one another, since each frame has to reach the stream whole.
#pragma once

#include <memory>
#include <string>

#include "common/buf/buffer.h"
#include "common/bufio/deadline/reader.h"
#include "common/exceptions/error.h"
#include "common/metadata/addr.h"
#include "common/metadata/serializer.h"
#include "common/network/read_wait.h"
#include "common/uot/stream.h"
#include "runtime/context.h"

namespace velkor::common::uot {

using buf::BufferPtr;
using metadata::Socksaddr;
using network::ReadWaitOptions;

inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kLegacyVersion = 1;
// The pseudo-domains that ask a server for UDP over the stream.
inline constexpr std::string_view kMagicAddress = "udp-over-stream.velkor.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "legacy.udp-over-stream.velkor.arpa";
inline constexpr size_t kMaxPayload = 65535;

// The destination a client of this version dials.
Socksaddr RequestDestination(uint8_t version);

struct Request {
  bool IsConnect = false;
  Socksaddr Destination;
};

Result<Request> ReadRequest(io::Reader& r);
Result<BufferPtr> EncodeRequest(const Request& request);
Error WriteRequest(io::Writer& w, const Request& request);

// The codec for addresses inside frames: 0 IPv4, 1 IPv6, 2 domain name.
const metadata::Serializer& FrameAddrSerializer();

struct ReadFromResult {
  size_t n = 0;
  Socksaddr addr;
  Error err;
};

struct WaitPacket {
  BufferPtr buffer;
  Socksaddr source;
};

class Conn final : public Stream, public bufio::deadline::WithoutReadDeadline {
 public:
  Conn(std::shared_ptr<Stream> stream, Request request);

  // A frame whose payload does not fit p is skipped whole and reported as
  // "UoT read: short buffer", so the stream stays at a frame boundary.
  ReadFromResult ReadFrom(io::Bytes p);
  io::IoResult Read(io::Bytes p) override;
  // Payloads above 65,535 bytes are refused before anything is written.
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& destination);
  io::IoResult Write(io::ConstBytes p) override;
  // Appends the payload behind the buffer's end; the buffer stays the caller's.
  Result<Socksaddr> ReadPacket(buf::Buffer& buffer);
  // Owns the buffer from the call on.
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination);
  bool InitializeReadWaiter(const ReadWaitOptions& options);
  // A buffer sized for the frame's payload (never cut); the caller owns it.
  Result<WaitPacket> WaitReadPacket();

  // Read deadlines on this connection are emulated by a wrapper.
  bool NeedAdditionalReadDeadline() const override { return true; }
  Error Close() override { return stream_->Close(); }
  const std::shared_ptr<Stream>& Upstream() const { return stream_; }

 private:
  // Address and length of the next frame.
  Error ReadHeader(Socksaddr& addr, size_t& length);
  Error Skip(size_t length);
  Error WriteFrame(io::ConstBytes payload, const Socksaddr& destination);

  std::shared_ptr<Stream> stream_;
  bool is_connect_;
  Socksaddr destination_;
  ReadWaitOptions read_wait_options_;
};

// A stream that sends the request header together with its first write.
class LazyClientConn final : public Stream {
 public:
  LazyClientConn(std::shared_ptr<Stream> stream, Request request);
  io::IoResult Read(io::Bytes p) override { return stream_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override;
  io::IoResult WriteVectorised(std::span<const io::ConstBytes> parts) override;
  Error Close() override { return stream_->Close(); }
  bool NeedHandshake() const { return !request_written_; }
  bool ReaderReplaceable() const { return true; }
  bool WriterReplaceable() const { return request_written_; }
  const std::shared_ptr<Stream>& Upstream() const { return stream_; }

 private:
  std::shared_ptr<Stream> stream_;
  Request request_;
  bool request_written_ = false;
};

std::shared_ptr<Conn> NewConn(std::shared_ptr<Stream> stream, Request request);
std::shared_ptr<Conn> NewLazyConn(std::shared_ptr<Stream> stream, Request request);

// Dials streams for the client.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::shared_ptr<Stream>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                      const Socksaddr& destination) = 0;
};

// "tcp4" counts as "tcp", "udp6" as "udp", "ip4" as "ip"; others stay.
std::string_view NetworkName(std::string_view network);

struct Client {
  std::shared_ptr<uot::Dialer> Dialer;
  uint8_t Version = 0;

  Result<std::shared_ptr<Conn>> DialConn(std::shared_ptr<Stream> stream, bool is_connect,
                                         const Socksaddr& destination) const;
  Result<std::shared_ptr<Conn>> DialEarlyConn(std::shared_ptr<Stream> stream, bool is_connect,
                                              const Socksaddr& destination) const;
  Result<std::shared_ptr<Stream>> DialContext(const runtime::Context& ctx, std::string_view network,
                                              const Socksaddr& destination) const;
  Result<std::shared_ptr<Conn>> ListenPacket(const runtime::Context& ctx, const Socksaddr& destination) const;
};

}  // namespace velkor::common::uot
