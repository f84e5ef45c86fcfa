/*
 * Parses and authenticates what arrives at the relay end. Datagrams go through checkRelayPacket
 * and streams through readStreamAuth and then verifyStreamAuth; the edge functions find the same
 * fields by offset in bytes that are to be forwarded. Each path looks up the user the bytes name
 * and checks the code with that user's session id, so an unknown user is reported before any code
 * is computed. The address length helper is shared by the prefix walks and the edge checks, which
 * rely on it never returning more than the input holds.
 */
#include "protocol/vrn/server/checks.h"

#include <cstring>

#include "common/buf/buffer.h"
#include "common/metadata/serializer.h"
#include "json/decode.h"
#include "protocol/vrn/wire/mac.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

namespace {

using common::metadata::SocksaddrSerializer;
namespace wire = protocol::vrn::wire;

bool startsWith(std::span<const uint8_t> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// Accumulates the XOR of every byte pair, so the time does not tell where
// the codes differ.
bool sameCode(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are no secret, so they may end the comparison early; the contents may not.
  if (a.size() != b.size() || a.size() != 32) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc |= a[i] ^ b[i];
  return acc == 0;
}

bool macMatches(const UUID& key, std::initializer_list<std::span<const uint8_t>> parts, std::span<const uint8_t> code) {
  auto mac = wire::sessionMac(key, parts);
  // A code that cannot be computed counts as a mismatch.
  return mac.Ok() && sameCode(*mac, code);
}

UUID uuidAt(std::span<const uint8_t> b) {
  UUID id;
  // Short input gives the default id, so callers that must tell a missing id from a real one check
  // the span as well.
  if (b.size() >= 16) std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

// Length of the address field at b, or -1.
int addrLen(std::span<const uint8_t> b) {
  if (b.empty()) return -1;
  int n;
  switch (b[0]) {
    case 0: n = 3; break;
    case 1: n = 7; break;
    case 3:
      if (b.size() < 2) return -1;
      // Family, length byte and two port bytes make 4, so a name of 3 bytes takes 7.
      n = 4 + b[1];
      break;
    case 4: n = 19; break;
    default: return -1;
  }
  // A field cut short gives -1 just like an unknown family. Callers that need to tell them apart
  // look at the family byte or at how many bytes they have.
  return static_cast<size_t>(n) <= b.size() ? n : -1;
}

}  // namespace

std::string wireText(const Socksaddr& a) { return a.IsIP() ? a.String() : json::QuoteText(a.String()); }

int addressFieldLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  // A name's length byte has not arrived yet, so the field is incomplete and not invalid.
  if (b[0] == 3 && b.size() < 2) return 0;
  if (b[0] != 0 && b[0] != 1 && b[0] != 3 && b[0] != 4) return -1;
  int n = addrLen(b);
  return n < 0 ? 0 : n;
}

bool isGamePort(uint16_t port) { return port >= 27000 && port <= 27999; }

std::string_view carrierGameNetwork(uint16_t destination_port, bool flag_read, uint8_t flag) {
  return isGamePort(destination_port) || (flag_read && flag == 1) ? "udp" : "tcp";
}

relayCheckResult checkRelayPacket(std::span<uint8_t> bytes, const userTable& users,
                                  void (*read)(void* ctx, const relayPacket& fields), void* ctx) {
  relayCheckResult out;
  out.packet.length = bytes.size();
  // Everything that returns before the user lookup keeps the initial verdict, kMalformed.
  if (bytes.size() < kMinRelayDatagram) return out;
  auto b = common::buf::With(bytes);
  b->Truncate(bytes.size());
  if (wire::stripRelayEdgePrefixes(*b)) return out;
  b->Advance(wire::kMagic.size());
  const uint8_t* dest_start = b->Bytes().data();
  auto dest = SocksaddrSerializer().ReadAddrPort(*b);
  if (!dest.Ok()) return out;
  // The code is checked over the destination exactly as received, so its bytes are kept and not
  // encoded again from the parsed address.
  std::span<const uint8_t> dest_bytes(dest_start, b->Bytes().data() - dest_start);
  out.packet.destination = *dest;

  // Fields that are missing read as empty.
  auto take = [&](size_t n) {
    // A field that is only partly there uses up the remaining bytes and reads as empty, so every
    // field after it is empty too.
    size_t k = std::min(n, b->Len());
    std::span<uint8_t> s = b->Bytes().first(k);
    b->Advance(k);
    return s.size() == n ? s : std::span<uint8_t>();
  };
  auto code = take(32);
  auto routes = take(1);
  auto udp = take(1);
  // The fields are taken in wire order. From the route count through the packet id they are 1 + 1
  // + 16 + 16 + 16 = 50 adjacent bytes, and a packet id that is not empty proves that all 50 are
  // there. The code check below depends on that before it forms its span.
  auto user = take(16), conn = take(16), packet = take(16);
  out.packet.routes = routes.empty() ? 0 : routes[0];
  out.packet.udp = udp.empty() ? 0 : udp[0];
  out.packet.user = uuidAt(user);
  out.packet.connection = uuidAt(conn);
  out.packet.packet = uuidAt(packet);
  out.packet.payload = b->Bytes();
  // Nothing has been verified at this point: the callback must not treat the user or the payload
  // as genuine.
  if (read != nullptr) read(ctx, out.packet);

  out.user = users.LendUser(out.packet.user);
  if (!out.user) {
    out.verdict = relayVerdict::kUnknownUser;
    return out;
  }
  // The fields as received, from the route count through the packet id.
  if (packet.empty() ||
      !wire::uplinkTagMatches(out.user->sessionID, {routes.data(), 50}, dest_bytes, out.packet.payload, code)) {
    out.verdict = relayVerdict::kBadCode;
    return out;
  }
  // The id's version is judged last, so kBadPacketId is given only to packets whose code was good.
  out.verdict = out.packet.packet.Version() == 6 && !packet.empty() ? relayVerdict::kOk : relayVerdict::kBadPacketId;
  return out;
}

Result<streamAuth> readStreamAuth(common::io::Reader& r) {
  streamAuth out;
  // A reader that keeps what the codec reads, for the code's input.
  class Keep final : public common::io::Reader {
   public:
    Keep(common::io::Reader& r, std::vector<uint8_t>& kept) : r_(r), kept_(kept) {}
    common::io::IoResult Read(common::io::Bytes dst) override {
      auto res = r_.Read(dst);
      // Keeps only the bytes really read, also when the read returns an error with them.
      kept_.insert(kept_.end(), dst.begin(), dst.begin() + res.n);
      return res;
    }

   private:
    common::io::Reader& r_;
    std::vector<uint8_t>& kept_;
  } keep(r, out.destination_bytes);
  auto dest = SocksaddrSerializer().ReadAddrPort(keep);
  if (!dest.Ok()) return dest.Err();
  out.destination = *dest;
  uint8_t rest[64];
  // Reads from r directly, since these bytes do not belong to the destination. This needs the
  // address codec to stop right at the end of the address.
  auto res = common::io::ReadFull(r, rest);
  if (res.err) return res.err;
  std::memcpy(out.user.bytes.data(), rest, 16);
  std::memcpy(out.connection.bytes.data(), rest + 16, 16);
  std::memcpy(out.code.data(), rest + 32, 32);
  return out;
}

relayVerdict verifyStreamAuth(const streamAuth& auth, const userTable& users, std::shared_ptr<const userSession>* user) {
  auto u = users.GetUser(auth.user);
  // Handed out before the verdict: with kBadCode the caller still gets the user, with kUnknownUser
  // a null pointer.
  if (user) *user = u;
  if (!u) return relayVerdict::kUnknownUser;
  std::span<const uint8_t> ub(auth.user.bytes), cb(auth.connection.bytes);
  if (!macMatches(u->sessionID, {auth.destination_bytes, ub, cb}, auth.code)) return relayVerdict::kBadCode;
  return relayVerdict::kOk;
}

int skipEdgePrefixes(std::span<const uint8_t> b) {
  size_t off = 0;
  // The offset never passes the end, because addrLen returns only lengths that fit, so the
  // subtraction cannot wrap.
  while (b.size() - off >= 3) {
    auto rest = b.subspan(off);
    if (startsWith(rest, wire::kMagic)) return static_cast<int>(off);
    if (!startsWith(rest, wire::kEdgeMagic)) return -1;
    int n = addrLen(rest.subspan(3));
    if (n < 0) return -1;
    // Two prefixes with 7-byte addresses give offsets 10 and 20.
    off += 3 + n;
  }
  return -1;
}

bool couldBeRelayPrefix(std::span<const uint8_t> b) {
  size_t off = 0;
  for (;;) {
    auto rest = b.subspan(off);
    if (rest.size() < 3) {
      if (rest.empty()) return true;
      // One or two bytes are left: they may still grow into a tag if they match its beginning.
      return std::memcmp(rest.data(), wire::kMagic.data(), rest.size()) == 0 ||
             std::memcmp(rest.data(), wire::kEdgeMagic.data(), rest.size()) == 0;
    }
    if (startsWith(rest, wire::kMagic)) return true;
    if (!startsWith(rest, wire::kEdgeMagic)) return false;
    int n = addrLen(rest.subspan(3));
    // The longest address field is a name of 255 bytes, 4 + 255 = 259. With that many bytes
    // present the field cannot be merely cut short, so its family must be unknown.
    if (n < 0) return rest.size() < 3 + 259;
    off += 3 + n;
  }
}

edgeUser edgeUDPUser(std::span<const uint8_t> b, const userTable& users) {
  int a = skipEdgePrefixes(b);
  if (a < 0) return {};
  auto v = b.subspan(a + 3);
  int d = addrLen(v);
  // After the destination come 32 bytes of code and the 50 it covers, 82 in all; the payload may
  // be empty.
  if (d < 0 || v.size() < static_cast<size_t>(d) + 82) return {};
  auto dest = v.first(d);
  auto code = v.subspan(d, 32);
  auto covered = v.subspan(d + 32, 50);
  // The user id sits behind the code, the route count and the UDP flag: 32 + 1 + 1 = 34.
  UUID user = uuidAt(v.subspan(d + 34, 16));
  // Only the table's users are forwarded: an edge is no open relay.
  auto u = users.GetUser(user);
  if (!u) return {edgeVerdict::kUnknownUser, user};
  if (!wire::uplinkTagMatches(u->sessionID, covered, dest, v.subspan(d + 82), code)) return {edgeVerdict::kBadCode, {}};
  return {edgeVerdict::kNamed, user};
}

edgeUser edgeTCPUser(std::span<const uint8_t> head, const userTable& users) {
  int a = skipEdgePrefixes(head);
  // More bytes are worth waiting for only while the start still fits a prefix chain and the limit
  // has not been reached.
  if (a < 0) return {couldBeRelayPrefix(head) && head.size() < kEdgeHeadLimit ? edgeVerdict::kUndecided
                                                                              : edgeVerdict::kNotRelay,
                     {}};
  auto v = head.subspan(a + 3);
  int d = addrLen(v);
  if (d < 0 || v.size() < static_cast<size_t>(d) + 64) {
    return {head.size() < kEdgeHeadLimit ? edgeVerdict::kUndecided : edgeVerdict::kNotRelay, {}};
  }
  auto dest = v.first(d);
  // In a stream the two ids come before the code, the reverse of the datagram's order.
  auto ids = v.subspan(d, 32);
  auto code = v.subspan(d + 32, 32);
  UUID user = uuidAt(ids);
  auto u = users.GetUser(user);
  if (!u) return {edgeVerdict::kUnknownUser, user};
  if (!macMatches(u->sessionID, {dest, ids}, code)) return {edgeVerdict::kBadCode, {}};
  return {edgeVerdict::kNamed, user};
}

}  // namespace velkor::protocol::vrn::server
