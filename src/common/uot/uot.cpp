/*
 * Carries datagrams over a stream as frames of an optional address, a two-byte length and the
 * payload. The client dials a marker name and sends a request giving the mode and destination, by
 * default held back until the first frame; the legacy version sends no request. In connect mode
 * the address is left out of each frame and taken from the request, so both ends must agree on the
 * mode. Readers share one header parser and must consume or skip each payload whole, or the next
 * header would be read from the wrong place.
 */
#include "common/uot/uot.h"

#include <cstring>

#include "common/bufio/vectorised.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::uot {

using exceptions::Cause;

namespace {

Error VersionError(uint8_t version) { return exceptions::New("unknown protocol version: ", int(version)); }

Error ReadError(const Error& err) { return Cause(err, "UoT read"); }

const Error& ErrPayloadTooLarge() {
  static const Error e = exceptions::New("UoT write: payload above 65535 bytes");
  return e;
}

// A gathered writer over the innermost stream, else one that joins the parts
// for a single write to the stream itself.
std::shared_ptr<network::VectorisedWriter> NewFrameWriter(const std::shared_ptr<network::Conn>& stream) {
  if (auto gathered = bufio::CreateVectorisedWriter(network::UnwrapWriter(stream.get()))) return gathered;
  return std::make_shared<bufio::BufferedVectorisedWriter>(stream);
}

}  // namespace

// Version 0 gets the current marker, matching the dial methods, which treat it as kVersion.
Socksaddr RequestDestination(uint8_t version) {
  Socksaddr s;
  s.Fqdn = std::string(version == kLegacyVersion ? kLegacyMagicAddress : kMagicAddress);
  return s;
}

// Frames have their own family bytes, while the request goes through SocksaddrSerializer. The two
// must not be swapped, since both ends rely on the same numbering.
const metadata::Serializer& FrameAddrSerializer() {
  static const metadata::Serializer s = metadata::Serializer()
                                            .AddressFamilyByte(0, metadata::Family::kIPv4)
                                            .AddressFamilyByte(1, metadata::Family::kIPv6)
                                            .AddressFamilyByte(2, metadata::Family::kFqdn);
  return s;
}

Result<Request> ReadRequest(io::Reader& r) {
  uint8_t flag = 0;
  // Exactly the request's bytes are taken from the stream, so the frames behind it stay unread for
  // the Conn built next. Any nonzero flag counts as connect mode, though the encoder writes 1.
  auto n = io::ReadFull(r, {&flag, 1});
  if (n.err) return n.err;
  auto dest = metadata::SocksaddrSerializer().ReadAddrPort(r);
  if (!dest.Ok()) return dest.Err();
  return Request{flag != 0, std::move(dest).Value()};
}

Result<BufferPtr> EncodeRequest(const Request& request) {
  // The extra byte is the connect flag in front of the address.
  BufferPtr b = buf::NewSize(metadata::Serializer::AddrPortLen(request.Destination) + 1);
  if (Error err = b->WriteByte(request.IsConnect ? 1 : 0)) return err;
  if (Error err = metadata::SocksaddrSerializer().WriteAddrPort(*b, request.Destination)) return err;
  return b;
}

Error WriteRequest(io::Writer& w, const Request& request) {
  auto b = EncodeRequest(request);
  if (!b.Ok()) return b.Err();
  return w.Write(b.Value()->Bytes()).err;
}

// Conn.

Conn::Conn(std::shared_ptr<network::Conn> stream, Request request)
    : stream_(std::move(stream)),
      is_connect_(request.IsConnect),
      destination_(std::move(request.Destination)),
      writer_(NewFrameWriter(stream_)) {}

std::shared_ptr<Conn> NewConn(std::shared_ptr<network::Conn> stream, Request request) {
  return std::make_shared<Conn>(std::move(stream), std::move(request));
}

std::shared_ptr<Conn> NewLazyConn(std::shared_ptr<network::Conn> stream, Request request) {
  // The request is used twice: the lazy stream needs a copy to send ahead of the first write, and
  // the Conn needs the mode and destination.
  auto lazy = std::make_shared<LazyClientConn>(std::move(stream), request);
  return std::make_shared<Conn>(std::move(lazy), std::move(request));
}

Error Conn::ReadHeader(Socksaddr& addr, size_t& length) {
  if (is_connect_) {
    addr = destination_;
  } else {
    auto a = FrameAddrSerializer().ReadAddrPort(*stream_);
    if (!a.Ok()) return a.Err();
    addr = std::move(a).Value();
  }
  uint8_t len[2];
  auto r = io::ReadFull(*stream_, len);
  if (r.err) return r.err;
  // Big-endian: the bytes 0x05 0xC0 give 5 * 256 + 192 = 1472.
  length = (size_t(len[0]) << 8) | len[1];
  return {};
}

Error Conn::Skip(size_t length) {
  uint8_t scratch[4096];
  while (length > 0) {
    // A payload of 10000 bytes is dropped in reads of 4096, 4096 and 1808.
    size_t take = std::min(length, sizeof(scratch));
    auto r = io::ReadFull(*stream_, {scratch, take});
    if (r.err) return r.err;
    length -= take;
  }
  return {};
}

// A buffer that is too small costs the whole datagram: it is dropped and an error returned, and
// the next call starts at the next frame. A buffer larger than the payload is filled only up to
// its length.
network::ReadFromResult Conn::ReadFrom(io::Bytes p) {
  Socksaddr addr;
  size_t length = 0;
  if (Error err = ReadHeader(addr, length)) return {0, {}, err};
  if (p.size() < length) {
    // Keep the stream at a frame boundary: drop this payload.
    if (Error err = Skip(length)) return {0, {}, err};
    return {0, {}, ReadError(exceptions::ErrShortBuffer())};
  }
  auto r = io::ReadFull(*stream_, p.first(length));
  if (r.err) return {r.n, {}, r.err};
  // As a UDP address: IP and port, no IP for a domain.
  Socksaddr from;
  if (addr.IsIP()) from = metadata::SocksaddrFrom(addr.Addr, addr.Port);
  else from.Port = addr.Port;
  return {length, from, {}};
}

io::IoResult Conn::Read(io::Bytes p) {
  auto r = ReadFrom(p);
  return {r.n, r.err};
}

// Appends the payload to the buffer's free space. Unlike ReadFrom, it returns the address as
// received, so a domain name is kept.
Result<Socksaddr> Conn::ReadPacket(buf::Buffer& buffer) {
  Socksaddr addr;
  size_t length = 0;
  if (Error err = ReadHeader(addr, length)) return err;
  if (length > buffer.FreeLen()) {
    if (Error err = Skip(length)) return ReadError(err);
    return ReadError(exceptions::ErrShortBuffer());
  }
  auto r = io::ReadFull(*stream_, buffer.FreeBytes().first(length));
  // Extended before the error check, so the buffer shows the bytes that did arrive.
  buffer.Extend(r.n);
  if (r.err) return ReadError(r.err);
  return addr;
}

bool Conn::InitializeReadWaiter(const ReadWaitOptions& options) {
  read_wait_options_ = options;
  return false;
}

Result<network::WaitPacket> Conn::WaitReadPacket() {
  Socksaddr addr;
  size_t length = 0;
  if (Error err = ReadHeader(addr, length)) return err;
  const ReadWaitOptions& opts = read_wait_options_;
  // Allocated after the header has arrived, so a connection waiting for its next datagram holds no
  // packet buffer.
  BufferPtr b = opts.NewPacketBuffer();
  if (length > b->FreeLen()) {
    // The replacement must fit the payload as well as both headrooms: a front of 10, a rear of 4
    // and 20000 bytes of payload need 20014. Negative headrooms count as zero.
    size_t front = static_cast<size_t>(std::max(opts.FrontHeadroom, 0));
    size_t rear = static_cast<size_t>(std::max(opts.RearHeadroom, 0));
    b = buf::NewSize(front + length + rear);
    b->Resize(front, 0);
    // Takes the rear headroom out of the free space before the payload is read; PostReturn runs
    // once the payload is in place.
    if (rear > 0) b->Reserve(rear);
  }
  auto r = io::ReadFull(*stream_, b->FreeBytes().first(length));
  if (r.err) return ReadError(r.err);
  b->Extend(length);
  opts.PostReturn(*b);
  return network::WaitPacket{std::move(b), std::move(addr)};
}

// payload is what gets sent; owned, when set, is the buffer holding those same bytes. The size is
// checked first because the length field has two bytes and a larger value would be cut off
// silently.
Error Conn::WriteFrame(io::ConstBytes payload, BufferPtr owned, const Socksaddr& destination) {
  if (payload.size() > kMaxPayload) return ErrPayloadTooLarge();
  size_t h = (is_connect_ ? 0 : metadata::Serializer::AddrPortLen(destination)) + 2;
  BufferPtr header = buf::NewSize(h);
  if (!is_connect_) {
    if (Error err = FrameAddrSerializer().WriteAddrPort(*header, destination)) return err;
  }
  auto len = header->Extend(2);
  // High byte first: a payload of 20000 bytes is written as 0x4E 0x20.
  len[0] = static_cast<uint8_t>(payload.size() >> 8);
  len[1] = static_cast<uint8_t>(payload.size());
  std::vector<BufferPtr> parts;
  parts.reserve(2);
  parts.push_back(std::move(header));
  parts.push_back(owned ? std::move(owned) : buf::As(payload));
  // Header and payload go down in one call, so the frame is not split into separate writes. An
  // empty payload still sends its header.
  return writer_->WriteVectorised(std::move(parts));
}

io::IoResult Conn::WriteTo(io::ConstBytes p, const Socksaddr& destination) {
  if (Error err = WriteFrame(p, nullptr, destination)) return {0, err};
  return {p.size(), {}};
}

// Uses the request's destination, which connect mode then leaves out of the frame.
io::IoResult Conn::Write(io::ConstBytes p) { return WriteTo(p, destination_); }

Error Conn::WritePacket(BufferPtr buffer, const Socksaddr& destination) {
  // The view is taken before the buffer is moved; it stays valid because WriteFrame owns the
  // buffer from then on.
  io::ConstBytes payload = buffer->Bytes();
  return WriteFrame(payload, std::move(buffer), destination);
}

// LazyClientConn.

LazyClientConn::LazyClientConn(std::shared_ptr<network::Conn> stream, Request request)
    : stream_(std::move(stream)), writer_(bufio::NewVectorisedWriter(stream_)), request_(std::move(request)) {}

// The first write puts the request in front of p in one gathered call. The count returned covers p
// alone, so the caller does not see the header's bytes.
io::IoResult LazyClientConn::Write(io::ConstBytes p) {
  if (request_written_) return stream_->Write(p);
  auto header = EncodeRequest(request_);
  if (!header.Ok()) return {0, header.Err()};
  std::vector<BufferPtr> parts;
  parts.reserve(2);
  parts.push_back(std::move(header).Value());
  parts.push_back(buf::As(p));
  if (Error err = writer_->WriteVectorised(std::move(parts))) return {0, err};
  request_written_ = true;
  return {p.size(), {}};
}

Error LazyClientConn::WriteVectorised(std::vector<BufferPtr> buffers) {
  if (request_written_) return writer_->WriteVectorised(std::move(buffers));
  auto header = EncodeRequest(request_);
  if (!header.Ok()) return header.Err();  // the given buffers are released here
  std::vector<BufferPtr> all;
  all.reserve(buffers.size() + 1);
  all.push_back(std::move(header).Value());
  // The request has to come first, with the caller's buffers after it in their given order.
  for (auto& b : buffers) all.push_back(std::move(b));
  request_written_ = true;
  return writer_->WriteVectorised(std::move(all));
}

// Client.

std::string_view NetworkName(std::string_view network) {
  // Matches by prefix, so "tcp4" becomes "tcp" and "udp6" becomes "udp"; an unknown name is
  // returned as it came.
  for (std::string_view family : {"tcp", "udp", "ip"}) {
    if (network.substr(0, family.size()) == family) return family;
  }
  return network;
}

Result<std::shared_ptr<Conn>> Client::DialConn(std::shared_ptr<network::Conn> stream, bool is_connect,
                                               const Socksaddr& destination) const {
  switch (Version) {
    case kLegacyVersion:
      return NewConn(std::move(stream), Request{});
    case 0:
    case kVersion: {
      Request req{is_connect, destination};
      // The request is sent at once, before a Conn exists that could write a frame ahead of it.
      if (Error err = WriteRequest(*stream, req)) return err;
      return NewConn(std::move(stream), std::move(req));
    }
    default:
      return VersionError(Version);
  }
}

Result<std::shared_ptr<Conn>> Client::DialEarlyConn(std::shared_ptr<network::Conn> stream, bool is_connect,
                                                    const Socksaddr& destination) const {
  switch (Version) {
    case kLegacyVersion:
      return NewConn(std::move(stream), Request{});
    case 0:
    case kVersion: {
      // No I/O happens here, so this method fails only for an unknown version; a stream error
      // shows up on the first write.
      return NewLazyConn(std::move(stream), Request{is_connect, destination});
    }
    default:
      return VersionError(Version);
  }
}

Result<std::shared_ptr<network::Conn>> Client::DialContext(const runtime::Context& ctx, std::string_view network,
                                                    const Socksaddr& destination) const {
  // Networks outside the udp family go straight to the underlying dialer with their own
  // destination.
  if (NetworkName(network) != "udp") return Dialer->DialContext(ctx, network, destination);
  // Check the version before a stream is dialed for nothing.
  if (Version > kVersion) return VersionError(Version);
  auto stream = Dialer->DialContext(ctx, "tcp", RequestDestination(Version));
  if (!stream.Ok()) return stream.Err();
  // Connect mode, as a dialed connection has a single peer. The pointer is passed as a copy, so
  // the stream can still be closed if this fails.
  auto conn = DialEarlyConn(stream.Value(), true, destination);
  if (!conn.Ok()) {
    (void)stream.Value()->Close();
    return conn.Err();
  }
  return std::shared_ptr<network::Conn>(std::move(conn).Value());
}

Result<std::shared_ptr<Conn>> Client::ListenPacket(const runtime::Context& ctx, const Socksaddr& destination) const {
  if (Version > kVersion) return VersionError(Version);
  auto stream = Dialer->DialContext(ctx, "tcp", RequestDestination(Version));
  if (!stream.Ok()) return stream.Err();
  // Without connect mode each frame carries its address, so one stream can serve many peers; the
  // destination still travels in the request.
  auto conn = DialEarlyConn(stream.Value(), false, destination);
  if (!conn.Ok()) {
    (void)stream.Value()->Close();
    return conn.Err();
  }
  return conn;
}

}  // namespace velkor::common::uot
