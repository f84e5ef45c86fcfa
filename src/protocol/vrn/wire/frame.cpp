// TCP relay frames: a 2-byte big-endian length (1 to 65,535) and the body.
#include "common/exceptions/exceptions.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

namespace io = common::io;
namespace exceptions = common::exceptions;

Result<std::vector<uint8_t>> encodeTCPRelayFrame(std::span<const uint8_t> body) {
  if (body.size() > kMaxFrameBody) return ErrFrameTooLarge();
  // A zero length would make the peer drop the whole stream.
  if (body.empty()) return ErrInvalidFrameLength();
  std::vector<uint8_t> out(2 + body.size());
  out[0] = static_cast<uint8_t>(body.size() >> 8);
  out[1] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

Error writeTCPRelayFrame(io::Writer* w, syncWriter* tcp, std::span<const uint8_t> body) {
  auto frame = encodeTCPRelayFrame(body);
  if (!frame.Ok()) return frame.Err();
  if (tcp != nullptr) return tcp->writeFrame(*frame);
  if (w == nullptr) return exceptions::New("relay leg has no writer");
  return writeAll(*w, *frame);
}

Error writeAll(io::Writer& w, std::span<const uint8_t> bytes) {
  // Every round either fails or moves at least one byte, so this ends.
  while (!bytes.empty()) {
    io::IoResult r = w.Write(bytes);
    if (r.err) return r.err;
    if (r.n == 0) return exceptions::ErrShortWrite();
    bytes = bytes.subspan(std::min(r.n, bytes.size()));
  }
  return {};
}

Result<BufferPtr> readTCPRelayFrame(io::Reader& r) {
  uint8_t head[2];
  io::IoResult h = io::ReadFull(r, head);
  if (h.err) return h.err;
  size_t len = (size_t(head[0]) << 8) | head[1];
  if (len == 0) return ErrInvalidFrameLength();
  BufferPtr body = common::buf::NewSize(len);
  io::IoResult b = body->ReadFullFrom(r, len);
  if (b.err) return b.err;
  return body;
}

}  // namespace velkor::protocol::vrn::wire
