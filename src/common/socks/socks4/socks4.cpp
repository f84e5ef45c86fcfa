/*
 * Converts SOCKS 4 and 4a requests and replies to bytes and back. The readers take fields in wire
 * order and return at the first failure. In a request the address field picks the form: 0.0.0.x
 * with a nonzero x means that a host name follows the user name. The writers fill a buffer sized
 * beforehand and hand it over whole.
 */
#include "common/socks/socks4/socks4.h"

#include <array>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::socks::socks4 {

namespace {

// Shared by both directions, so a text that WriteRequest accepts is not too long for ReadRequest0.
constexpr size_t kMaxString = 255;

Result<uint8_t> ReadByte(io::Reader& r) {
  uint8_t b = 0;
  auto res = io::ReadFull(r, io::Bytes(&b, 1));
  if (res.err) return res.err;
  return b;
}

// A zero-terminated text of at most 255 bytes; the 256th byte is the last
// one consumed on failure.
Result<std::string> ReadString(io::Reader& r) {
  std::string out;
  for (;;) {
    auto b = ReadByte(r);
    if (!b.Ok()) return b.Err();
    if (*b == 0) return out;
    out.push_back(static_cast<char>(*b));
    if (out.size() > kMaxString) return exceptions::New("string too long");
  }
}

// High byte first: port 443 goes out as 01 bb.
void PutPort(buf::Buffer& b, uint16_t port) {
  (void)b.WriteByte(static_cast<uint8_t>(port >> 8));
  (void)b.WriteByte(static_cast<uint8_t>(port));
}

}  // namespace

Result<Request> ReadRequest0(io::Reader& r) {
  std::array<uint8_t, 7> head{};
  auto res = io::ReadFull(r, head);
  if (res.err) return res.err;
  Request req;
  req.Command = head[0];
  uint16_t port = static_cast<uint16_t>(head[1] << 8 | head[2]);
  bool is4a = head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0;
  if (!is4a) {
    req.Destination = {netip::Addr::From4({head[3], head[4], head[5], head[6]}), port, ""};
  }
  auto user = ReadString(r);
  if (!user.Ok()) return exceptions::Cause(user.Err(), "reading username");
  req.Username = std::move(*user);
  if (is4a) {
    auto host = ReadString(r);
    if (!host.Ok()) return exceptions::Cause(host.Err(), "reading hostname");
    req.Destination = metadata::ParseSocksaddrHostPort(metadata::unwrapIPv6Address(*host), port).Unwrap();
    if (!req.Destination.IsIP()) req.Destination.Fqdn = std::move(*host);
  }
  return req;
}

Error WriteRequest(io::Writer& w, const Request& request) {
  const Socksaddr& dst = request.Destination;
  std::string host;
  // Nine fixed bytes: version, command, two of port, four of address and the zero after the user
  // name. User abc with an IPv4 destination makes 12.
  size_t size = 9 + request.Username.size();
  if (!dst.IsIPv4()) {
    host = dst.IsIP() ? dst.Addr.String() : dst.Fqdn;
    size += host.size() + 1;
  }
  if (request.Username.size() > kMaxString) return exceptions::New("username too long");
  if (!dst.IsIPv4() && host.size() > kMaxString) return exceptions::New("destination hostname too long");
  auto b = buf::NewSize(size);
  (void)b->WriteByte(kVersion);
  (void)b->WriteByte(request.Command);
  PutPort(*b, dst.Port);
  if (dst.IsIPv4()) {
    auto a4 = dst.Addr.As4();
    (void)b->Write(a4);
  } else {
    // Must satisfy the is4a test in ReadRequest0: three zeros, then a nonzero byte.
    const uint8_t marker[4] = {0, 0, 0, 1};
    (void)b->Write(marker);
  }
  (void)b->WriteString(request.Username);
  (void)b->WriteZero();
  if (!dst.IsIPv4()) {
    (void)b->WriteString(host);
    (void)b->WriteZero();
  }
  return w.Write(b->Bytes()).err;
}

Result<Response> ReadResponse(io::Reader& r) {
  // m[0] stays unused so that indexes equal message offsets. The version is read apart, so a wrong
  // one fails after a single byte.
  std::array<uint8_t, 8> m{};
  auto version = ReadByte(r);
  if (!version.Ok()) return version.Err();
  if (*version != kReplyVersion) {
    return exceptions::New("excepted socks4 response version 0, got ", static_cast<int>(*version));
  }
  auto res = io::ReadFull(r, io::Bytes(m.data() + 1, 7));
  if (res.err) return res.err;
  Response resp;
  resp.ReplyCode = m[1];
  resp.Destination = {netip::Addr::From4({m[4], m[5], m[6], m[7]}), static_cast<uint16_t>(m[2] << 8 | m[3]), ""};
  return resp;
}

Error WriteResponse(io::Writer& w, const Response& response) {
  auto b = buf::NewSize(8);
  (void)b->WriteByte(kReplyVersion);
  (void)b->WriteByte(response.ReplyCode);
  PutPort(*b, response.Destination.Port);
  // Only IPv4 fits the field; the first bytes of an IPv6 address would name
  // some unrelated host.
  if (response.Destination.IsIPv4()) {
    auto a4 = response.Destination.Addr.As4();
    (void)b->Write(a4);
  } else {
    (void)b->WriteZeroN(4);
  }
  return w.Write(b->Bytes()).err;
}

}  // namespace velkor::common::socks::socks4
