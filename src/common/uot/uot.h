// UDP over one reliable stream. The client dials a reserved pseudo-domain
// through any stream dialer; the current version opens the stream with a
// request header (connect flag, destination); then every datagram travels as
// a frame: the remote address (left out in connect mode), a 2-byte big-endian
// length and the payload. Both directions use the same Conn.
//
// Each frame reaches the stream in one write: a gathered write of header and
// payload where the innermost stream has one (the payload is not copied),
// else one pooled buffer holding both.
//
// One reading and one writing task may use a Conn at once; writes must not
// overlap one another, since each frame has to reach the stream whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/bufio/deadline/reader.h"
#include "common/exceptions/error.h"
#include "common/metadata/addr.h"
#include "common/metadata/serializer.h"
#include "common/network/dialer.h"
#include "common/network/read_wait.h"
#include "common/network/upstream.h"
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

// A packet connection over one stream; also a stream whose plain reads and
// writes carry one datagram each.
class Conn final : public network::Conn,
                   public network::NetPacketConn,
                   public network::PacketReadWaiter,
                   public WithUpstream,
                   public bufio::deadline::WithoutReadDeadline {
 public:
  Conn(std::shared_ptr<network::Conn> stream, Request request);

  // A frame whose payload does not fit p is skipped whole and reported as
  // "UoT read: short buffer", so the stream stays at a frame boundary.
  network::ReadFromResult ReadFrom(io::Bytes p) override;
  io::IoResult Read(io::Bytes p) override;
  // Payloads above 65,535 bytes are refused before anything is written.
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& destination) override;
  io::IoResult Write(io::ConstBytes p) override;
  // Appends the payload behind the buffer's end; the buffer stays the caller's.
  Result<Socksaddr> ReadPacket(buf::Buffer& buffer) override;
  // Owns the buffer from the call on.
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override;
  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  // A buffer sized for the frame's payload (never cut); the caller owns it.
  Result<network::WaitPacket> WaitReadPacket() override;

  // Read deadlines on this connection are emulated by a wrapper.
  bool NeedAdditionalReadDeadline() const override { return true; }
  Error Close() override { return stream_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return stream_->SetWriteDeadline(t); }
  Object* Upstream() const override { return stream_.get(); }

 private:
  // Address and length of the next frame.
  Error ReadHeader(Socksaddr& addr, size_t& length);
  Error Skip(size_t length);
  // The payload is the owned buffer when one is given, else the viewed bytes.
  Error WriteFrame(io::ConstBytes payload, BufferPtr owned, const Socksaddr& destination);

  const std::shared_ptr<network::Conn> stream_;
  const bool is_connect_;
  const Socksaddr destination_;
  // A gathered writer over the innermost stream, else a joining one over the
  // stream. It may be borrowed from the stream, which this connection keeps
  // alive.
  const std::shared_ptr<network::VectorisedWriter> writer_;
  ReadWaitOptions read_wait_options_;
};

// A stream that sends the request header together with its first write.
class LazyClientConn final : public network::Conn,
                             public network::VectorisedWriter,
                             public network::EarlyConn,
                             public WithUpstream,
                             public network::ReaderWithUpstream,
                             public network::WriterWithUpstream {
 public:
  LazyClientConn(std::shared_ptr<network::Conn> stream, Request request);
  io::IoResult Read(io::Bytes p) override { return stream_->Read(p); }
  // Until the request is sent it goes in front of the bytes, in one write;
  // a failed first write leaves it unsent.
  io::IoResult Write(io::ConstBytes p) override;
  // The request counts as sent after the first call, whatever its result.
  Error WriteVectorised(std::vector<BufferPtr> buffers) override;
  bool NeedHandshake() override { return !request_written_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return request_written_; }
  Object* Upstream() const override { return stream_.get(); }

  Error Close() override { return stream_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return stream_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<network::Conn> stream_;
  const std::shared_ptr<network::VectorisedWriter> writer_;
  const Request request_;
  bool request_written_ = false;
};

std::shared_ptr<Conn> NewConn(std::shared_ptr<network::Conn> stream, Request request);
std::shared_ptr<Conn> NewLazyConn(std::shared_ptr<network::Conn> stream, Request request);

// "tcp4" counts as "tcp", "udp6" as "udp", "ip4" as "ip"; others stay.
std::string_view NetworkName(std::string_view network);

struct Client {
  std::shared_ptr<network::Dialer> Dialer;
  uint8_t Version = 0;

  Result<std::shared_ptr<Conn>> DialConn(std::shared_ptr<network::Conn> stream, bool is_connect,
                                         const Socksaddr& destination) const;
  Result<std::shared_ptr<Conn>> DialEarlyConn(std::shared_ptr<network::Conn> stream, bool is_connect,
                                              const Socksaddr& destination) const;
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view network,
                                                     const Socksaddr& destination) const;
  Result<std::shared_ptr<Conn>> ListenPacket(const runtime::Context& ctx, const Socksaddr& destination) const;
};

}  // namespace velkor::common::uot
