/*
 * Encodes and decodes the SOCKS 5 handshake: method choice, user name and password exchange, then
 * request and reply. Each function handles one message and keeps no state, so the caller must call
 * them in protocol order. Writers assemble a message before touching the connection, so an
 * encoding error sends nothing. Readers check the leading version byte, except ReadAuthRequest0,
 * and leave the meaning of methods, statuses and reply codes to the caller.
 */
#include "common/socks/socks5/socks5.h"

#include <cerrno>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"

namespace velkor::common::socks::socks5 {

namespace {

using metadata::SocksaddrSerializer;

Result<uint8_t> ReadByte(io::Reader& r) {
  uint8_t b = 0;
  auto res = io::ReadFull(r, io::Bytes(&b, 1));
  if (res.err) return res.err;
  return b;
}

// The byte is consumed even when it does not match, so the stream cannot be tried again as another
// version.
Error CheckVersion(io::Reader& r) {
  auto v = ReadByte(r);
  if (!v.Ok()) return v.Err();
  if (*v != kVersion) return exceptions::New("expected socks version 5, got ", static_cast<int>(*v));
  return Error();
}

// The password exchange has its own version number, 1, separate from the protocol's 5.
Error CheckAuthVersion(io::Reader& r) {
  auto v = ReadByte(r);
  if (!v.Ok()) return v.Err();
  if (*v != kAuthVersion) return exceptions::New("excepted password request version 1, got ", static_cast<int>(*v));
  return Error();
}

// Both bytes share one array so that they leave in a single write.
Error WritePair(io::Writer& w, uint8_t a, uint8_t b) {
  const uint8_t m[2] = {a, b};
  return w.Write(m).err;
}

}  // namespace

Error WriteAuthRequest(io::Writer& w, const std::vector<uint8_t>& methods) {
  auto b = buf::NewSize(2 + methods.size());
  (void)b->WriteByte(kVersion);
  (void)b->WriteByte(static_cast<uint8_t>(methods.size()));
  (void)b->Write(methods);
  return w.Write(b->Bytes()).err;
}

Result<std::vector<uint8_t>> ReadAuthRequest0(io::Reader& r) {
  auto count = ReadByte(r);
  if (!count.Ok()) return count.Err();
  // The count is one byte, so a peer can make this at most 255 bytes long.
  std::vector<uint8_t> methods(*count);
  // A count of zero is a valid empty list and needs no further read.
  if (!methods.empty()) {
    auto res = io::ReadFull(r, methods);
    if (res.err) return res.err;
  }
  return methods;
}

Error WriteAuthResponse(io::Writer& w, uint8_t method) { return WritePair(w, kVersion, method); }

// Returns the method as sent. kAuthTypeNoAcceptedMethods also arrives as a successful result, so
// the caller must test for it.
Result<uint8_t> ReadAuthResponse(io::Reader& r) {
  if (Error err = CheckVersion(r)) return err;
  return ReadByte(r);
}

Error WriteUsernamePasswordAuthRequest(io::Writer& w, const UsernamePassword& request) {
  // Three extra bytes: the version and one length byte before each text.
  auto b = buf::NewSize(3 + request.Username.size() + request.Password.size());
  (void)b->WriteByte(kAuthVersion);
  // Goes into the local buffer, so a text that is too long fails before w has seen anything.
  if (Error err = metadata::WriteSocksString(*b, request.Username)) return err;
  if (Error err = metadata::WriteSocksString(*b, request.Password)) return err;
  return w.Write(b->Bytes()).err;
}

Result<UsernamePassword> ReadUsernamePasswordAuthRequest(io::Reader& r) {
  if (Error err = CheckAuthVersion(r)) return err;
  UsernamePassword out;
  auto user = metadata::ReadSockString(r);
  if (!user.Ok()) return user.Err();
  auto pass = metadata::ReadSockString(r);
  if (!pass.Ok()) return pass.Err();
  out.Username = std::move(*user);
  out.Password = std::move(*pass);
  return out;
}

Error WriteUsernamePasswordAuthResponse(io::Writer& w, uint8_t status) { return WritePair(w, kAuthVersion, status); }

// Success here means that a status was read, not that the login was accepted; compare the value
// with kAuthStatusSuccess.
Result<uint8_t> ReadUsernamePasswordAuthResponse(io::Reader& r) {
  if (Error err = CheckAuthVersion(r)) return err;
  return ReadByte(r);
}

Error WriteRequest(io::Writer& w, const Request& request) {
  auto b = buf::NewSize(3 + metadata::Serializer::AddrPortLen(request.Destination));
  (void)b->WriteByte(kVersion);
  (void)b->WriteByte(request.Command);
  (void)b->WriteZero();
  // An empty destination is refused here, unlike the empty bound address in WriteResponse.
  if (Error err = SocksaddrSerializer().WriteAddrPort(*b, request.Destination)) return err;
  return w.Write(b->Bytes()).err;
}

Result<Request> ReadRequest(io::Reader& r) {
  if (Error err = CheckVersion(r)) return err;
  // m[0] is the command and m[1] the reserved byte, which is read to reach the address and then
  // dropped.
  uint8_t m[2];
  auto res = io::ReadFull(r, m);
  if (res.err) return res.err;
  auto dst = SocksaddrSerializer().ReadAddrPort(r);
  if (!dst.Ok()) return dst.Err();
  return Request{m[0], std::move(*dst)};
}

Error WriteResponse(io::Writer& w, const Response& response) {
  Socksaddr bind = response.Bind;
  // The replacement comes before the size is computed, so that length and content describe the
  // same address. A reply with code 7 and no address becomes 05 07 00 01, then six zero bytes.
  if (!bind.IsValid()) bind = {netip::Addr::IPv4Unspecified(), 0, ""};
  auto b = buf::NewSize(3 + metadata::Serializer::AddrPortLen(bind));
  (void)b->WriteByte(kVersion);
  (void)b->WriteByte(response.ReplyCode);
  (void)b->WriteZero();
  if (Error err = SocksaddrSerializer().WriteAddrPort(*b, bind)) return err;
  return w.Write(b->Bytes()).err;
}

// A refusal by the server is still a good result here; the caller has to look at ReplyCode.
Result<Response> ReadResponse(io::Reader& r) {
  if (Error err = CheckVersion(r)) return err;
  uint8_t m[2];
  auto res = io::ReadFull(r, m);
  if (res.err) return res.err;
  auto bind = SocksaddrSerializer().ReadAddrPort(r);
  if (!bind.Ok()) return bind.Err();
  return Response{m[0], std::move(*bind)};
}

// Is also finds an errno beneath added context, so a dial error wrapped by Cause keeps its
// specific code. Whatever matches none of the four becomes the general failure.
uint8_t ReplyCodeForError(const Error& err) {
  if (exceptions::Is(err, exceptions::Errno(ENETUNREACH))) return kReplyCodeNetworkUnreachable;
  if (exceptions::Is(err, exceptions::Errno(EHOSTUNREACH))) return kReplyCodeHostUnreachable;
  if (exceptions::Is(err, exceptions::Errno(ECONNREFUSED))) return kReplyCodeConnectionRefused;
  if (exceptions::Is(err, exceptions::Errno(EPERM))) return kReplyCodeNotAllowed;
  return kReplyCodeFailure;
}

}  // namespace velkor::common::socks::socks5
