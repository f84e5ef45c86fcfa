// Uplink packets, the authentication block, downlink packets and edge
// prefixes. Uplink packets are built in one allocation of their final size
// (one per leg and datagram); the block goes into a pooled Buffer that the
// caller releases after its write; a parsed downlink payload is a view into
// the received buffer.
#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "protocol/vrn/wire/mac.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::wire {

namespace {

namespace exceptions = common::exceptions;
namespace io = common::io;
using common::metadata::Serializer;
using common::metadata::SocksaddrSerializer;

// Writes into a fixed range and refuses what does not fit.
class SpanWriter final : public io::Writer {
 public:
  explicit SpanWriter(std::span<uint8_t> out) : out_(out) {}
  // A refused write copies nothing and leaves the position alone. With 7 of 10 bytes used, 3 more
  // go in and 4 give ErrShortBuffer.
  io::IoResult Write(io::ConstBytes src) override {
    if (src.empty()) return {0, Error()};
    // Compares with the room left instead of adding to pos_, so a huge size cannot wrap the sum.
    if (src.size() > out_.size() - pos_) return {0, exceptions::ErrShortBuffer()};
    std::memcpy(out_.data() + pos_, src.data(), src.size());
    pos_ += src.size();
    return {src.size(), Error()};
  }
  Error Put(std::span<const uint8_t> src) { return Write(src).err; }
  Error Put(std::string_view s) { return Write(io::AsBytes(s)).err; }
  Error PutByte(uint8_t b) { return Write({&b, 1}).err; }
  // Straight into the range: no buffer per packet.
  Error Addr(const Socksaddr& a) {
    Result<size_t> n = SocksaddrSerializer().PutAddrPort(out_.subspan(pos_), a);
    if (!n.Ok()) return n.Err();
    pos_ += *n;
    return {};
  }
  size_t Pos() const { return pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

constexpr size_t kMaxAddrLen = Serializer::kMaxAddrPortLen;

// An address in its wire form, held without heap memory: 7 bytes for IPv4 and 19 for IPv6. View()
// points into the object, so the object must outlive the view.
struct EncodedAddr {
  std::array<uint8_t, kMaxAddrLen> bytes{};
  size_t len = 0;
  std::span<const uint8_t> View() const { return {bytes.data(), len}; }
};

Result<EncodedAddr> encodeAddr(const Socksaddr& a) {
  EncodedAddr out;
  SpanWriter w(out.bytes);
  if (Error err = w.Addr(a)) return err;
  out.len = w.Pos();
  return out;
}

// Must count just what putPrefixes writes, since callers size their output with it. An IPv4 hop
// takes 3 + 7 = 10 bytes and an IPv6 hop 3 + 19 = 22, so one of each gives 32; no hops give 0.
size_t prefixesLen(std::span<const Socksaddr> hops) {
  size_t n = 0;
  for (const auto& h : hops) n += kEdgeMagic.size() + Serializer::AddrPortLen(h);
  return n;
}

Error putPrefixes(SpanWriter& w, std::span<const Socksaddr> hops) {
  for (const auto& h : hops) {
    if (Error err = w.Put(kEdgeMagic)) return err;
    if (Error err = w.Addr(h)) return err;
  }
  return {};
}

std::span<const uint8_t> idBytes(const UUID& id) { return {id.bytes.data(), id.bytes.size()}; }

// Each label opens the input of its kind of tag, so that under one session key a tag made for an
// uplink, a downlink or a challenge does not pass as another. The labels go into the HMAC but not
// into the packet, so both ends have to spell them alike.
constexpr std::string_view kUplinkLabel = "VRN-UP";
constexpr std::string_view kDownlinkLabel = "VRN-DOWN";
constexpr std::string_view kChallengeLabel = "VRN-PROVE";
std::span<const uint8_t> label(std::string_view l) { return {reinterpret_cast<const uint8_t*>(l.data()), l.size()}; }

bool startsWith(const Buffer& b, std::string_view magic) {
  return b.Len() >= magic.size() && std::memcmp(b.Bytes().data(), magic.data(), magic.size()) == 0;
}

}  // namespace

// Covers 2 + 3 × 16 = 50 bytes of fields, then the destination and the payload. On the wire the
// destination stands before the tag and the 50 bytes after it, which is why uplinkTagMatches takes
// the two as separate parts. The order here must match the order there.
Result<RelayTag> uplinkTag(const UUID& session_id, uint8_t routes, uint8_t udp, const UUID& user,
                           const UUID& connection, const UUID& packet, const Socksaddr& destination,
                           std::span<const uint8_t> payload) {
  auto dest = encodeAddr(destination);
  if (!dest.Ok()) return dest.Err();
  const uint8_t head[2] = {routes, udp};
  return sessionMac(session_id, {label(kUplinkLabel), head, idBytes(user), idBytes(connection), idBytes(packet),
                                 dest->View(), payload});
}

namespace {

// The last uplink tag this thread found good, with the key and every byte
// it covered. A datagram to a one-hop route is checked twice on the same
// task, as an edge forward and then as this relay's own packet: the second
// check of the very same bytes, key and code has the first one's answer, so
// it costs a compare instead of an HMAC. Only matches are kept.
struct goodUplinkTag {
  bool valid = false;
  UUID key;
  RelayTag code{};
  size_t fields = 0, destination = 0;
  std::vector<uint8_t> covered;  // fields, destination, payload
};
// One entry per thread, so no lock is needed and each new match replaces the one before.
thread_local goodUplinkTag lastGood;

bool sameSpan(const uint8_t* at, std::span<const uint8_t> b) { return b.empty() || std::memcmp(at, b.data(), b.size()) == 0; }

bool knownGood(const UUID& key, std::span<const uint8_t> fields, std::span<const uint8_t> destination,
               std::span<const uint8_t> payload, std::span<const uint8_t> code) {
  const goodUplinkTag& g = lastGood;
  // The part lengths are compared one by one, as an equal total is not enough: 49 + 8 bytes add up
  // to the same as 50 + 7 but are another split. Equal lengths also keep the compares below inside
  // covered.
  if (!g.valid || g.key != key || g.fields != fields.size() || g.destination != destination.size() ||
      g.covered.size() != fields.size() + destination.size() + payload.size() || !sameTag(g.code, code)) {
    return false;
  }
  const uint8_t* at = g.covered.data();
  return sameSpan(at, fields) && sameSpan(at + fields.size(), destination) &&
         sameSpan(at + fields.size() + destination.size(), payload);
}

// Copies the bytes instead of keeping the spans, because the caller may reuse or change its buffer
// after the call.
void rememberGood(const UUID& key, std::span<const uint8_t> fields, std::span<const uint8_t> destination,
                  std::span<const uint8_t> payload, const RelayTag& code) {
  goodUplinkTag& g = lastGood;
  g.valid = true;
  g.key = key;
  g.code = code;
  g.fields = fields.size();
  g.destination = destination.size();
  g.covered.assign(fields.begin(), fields.end());
  g.covered.insert(g.covered.end(), destination.begin(), destination.end());
  g.covered.insert(g.covered.end(), payload.begin(), payload.end());
}

}  // namespace

// Looks at this thread's last match first and computes the HMAC only on a miss. A failure leaves
// the remembered entry as it was, so a bad datagram between two good copies does not cost the
// second copy its shortcut.
bool uplinkTagMatches(const UUID& session_id, std::span<const uint8_t> fields, std::span<const uint8_t> destination,
                      std::span<const uint8_t> payload, std::span<const uint8_t> code) {
  if (knownGood(session_id, fields, destination, payload, code)) return true;
  auto mac = sessionMac(session_id, {label(kUplinkLabel), fields, destination, payload});
  if (!mac.Ok() || !sameTag(*mac, code)) return false;
  rememberGood(session_id, fields, destination, payload, *mac);
  return true;
}

Result<RelayTag> downlinkTag(const UUID& session_id, const Socksaddr& source, const UUID& connection,
                             const UUID& packet, std::span<const uint8_t> payload) {
  auto src = encodeAddr(source);
  if (!src.Ok()) return src.Err();
  return sessionMac(session_id, {label(kDownlinkLabel), src->View(), idBytes(connection), idBytes(packet), payload});
}

// Goes through all 32 bytes whatever they hold, so the time does not tell where two tags first
// differ. acc gathers the differing bits and is zero only if every pair of bytes is equal. Any
// other length is refused, even if both sides share it.
bool sameTag(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size() || a.size() != kTagLen) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc |= a[i] ^ b[i];
  return acc == 0;
}

Result<RelayTag> authTag(const UUID& session_id, const Socksaddr& destination, const UUID& user,
                         const UUID& connection) {
  auto dest = encodeAddr(destination);
  if (!dest.Ok()) return dest.Err();
  return sessionMac(session_id, {dest->View(), idBytes(user), idBytes(connection)});
}

Result<std::vector<uint8_t>> buildRelayPacket(const RelayFlow& flow, std::string_view game_network,
                                              const Socksaddr& destination, std::span<const Socksaddr> hops,
                                              const UUID& packet_id, std::span<const uint8_t> payload) {
  // The edge prefixes, then the head the carrier also sends, then the payload.
  auto head = buildRelayUplinkHead(flow, game_network, destination, packet_id, payload);
  if (!head.Ok()) return head.Err();
  // For one IPv4 hop, an IPv4 destination and 4 bytes of payload: 10 + 92 + 4 = 106. The writer
  // cannot grow the vector, so the sum has to be exact; a larger one would leave zero bytes at the
  // end.
  std::vector<uint8_t> out(prefixesLen(hops) + head->len + payload.size());
  SpanWriter w(out);
  Error err = putPrefixes(w, hops);
  if (!err) err = w.Put(head->View());
  if (!err) err = w.Put(payload);
  if (err) return err;
  return out;
}

// Does not depend on the hops, so one head can serve each leg of a datagram behind that leg's own
// prefixes. The payload only enters the tag here: the caller must send the same bytes right after
// the head. An IPv4 destination gives 3 + 7 + 32 + 2 + 48 = 92 bytes.
Result<UplinkHead> buildRelayUplinkHead(const RelayFlow& flow, std::string_view game_network,
                                        const Socksaddr& destination, const UUID& packet_id,
                                        std::span<const uint8_t> payload) {
  auto creds = relayCredentials(flow);
  if (!creds.Ok()) return creds.Err();
  uint8_t routes = flow.routes;
  uint8_t udp = relayUDPFlag(flow, game_network);
  const UUID& connection = flow.connection;
  auto tag = uplinkTag(creds->session_id, routes, udp, creds->user_id, connection, packet_id, destination, payload);
  if (!tag.Ok()) return tag.Err();
  UplinkHead out;
  SpanWriter w(out.bytes);
  Error err = w.Put(kMagic);
  if (!err) err = w.Addr(destination);
  if (!err) err = w.Put(*tag);
  if (!err) err = w.PutByte(routes);
  if (!err) err = w.PutByte(udp);
  if (!err) err = w.Put(idBytes(creds->user_id));
  if (!err) err = w.Put(idBytes(connection));
  if (!err) err = w.Put(idBytes(packet_id));
  if (err) return err;
  out.len = w.Pos();
  return out;
}

size_t relayEdgePrefixesLen(std::span<const Socksaddr> hops) { return prefixesLen(hops); }

// out needs at least relayEdgePrefixesLen(hops) bytes and may be larger; the result says how many
// were used. If out is too short the call fails, but its front may already be overwritten.
Result<size_t> putRelayEdgePrefixes(std::span<uint8_t> out, std::span<const Socksaddr> hops) {
  SpanWriter w(out);
  if (Error err = putPrefixes(w, hops)) return err;
  return w.Pos();
}

// The spare bytes stay free behind the block, so that a caller can append to it without a second
// buffer or write.
Result<BufferPtr> relayTCPAuth(std::span<const Socksaddr> hops, const RelayFlow& flow, size_t spare) {
  auto creds = relayCredentials(flow);
  if (!creds.Ok()) return creds.Err();
  const Socksaddr& destination = flow.destination;
  const UUID& connection = flow.connection;
  auto tag = authTag(creds->session_id, destination, creds->user_id, connection);
  if (!tag.Ok()) return tag.Err();

  size_t size = prefixesLen(hops) + kMagic.size() + Serializer::AddrPortLen(destination) + 16 + 16 + kTagLen;
  BufferPtr b = common::buf::NewSize(size + spare);
  // Writing is limited to size bytes, so a wrong sum shows up as an error instead of eating into
  // the spare room.
  SpanWriter w(b->FreeBytes().first(size));
  Error err = putPrefixes(w, hops);
  if (!err) err = w.Put(kMagic);
  if (!err) err = w.Addr(destination);
  if (!err) err = w.Put(idBytes(creds->user_id));
  if (!err) err = w.Put(idBytes(connection));
  if (!err) err = w.Put(*tag);
  if (err) return err;
  b->Extend(size);
  return b;
}

Error writeTCPPathAuth(const RelayFlow& flow, std::string_view game_network, const LegWriter& leg) {
  // The 2 spare bytes are for the carrier byte and the UDP flag, which follow the tag and are not
  // covered by it.
  auto block = relayTCPAuth(leg.hops, flow, 2);
  if (!block.Ok()) return block.Err();
  BufferPtr b = std::move(*block);
  (void)b->WriteByte(kCarrierByte);
  (void)b->WriteByte(relayUDPFlag(flow, game_network));
  // One write, so a queued frame never lands inside the block.
  if (leg.tcp != nullptr) return leg.tcp->Write(b->Bytes()).err;
  if (leg.conn != nullptr) return writeAll(*leg.conn, b->Bytes());
  return exceptions::New("relay leg has no writer");
}

// Every round takes at least the edge magic off the buffer, so the loop ends. On success the
// buffer starts with the relay magic, still unread; on an error the prefixes read so far are gone.
Error stripRelayEdgePrefixes(Buffer& b) {
  while (b.Len() >= kMagic.size()) {
    if (startsWith(b, kMagic)) return {};
    if (!startsWith(b, kEdgeMagic)) return ErrInvalidPrefix();
    b.Advance(kEdgeMagic.size());
    auto hop = SocksaddrSerializer().ReadAddrPort(b);
    if (!hop.Ok()) return hop.Err();
  }
  return ErrTruncatedPacket();
}

std::unique_ptr<DedupCache> newRelayPacketDedupCache(runtime::Clock& clock) {
  return std::make_unique<DedupCache>(common::cache::WithSize(kDedupCapacity),
                                      common::cache::WithAge(kDedupLifetimeSeconds), common::cache::WithClock(clock));
}

// Folds the 16 id bytes into 32 bits by XOR of the four big-endian words: words 1, 2, 4 and 8 give
// 15. The same id gives the same number everywhere, but different ids can share one.
uint32_t pipeConversation(const UUID& connection) {
  uint32_t conv = 0;
  for (int w = 0; w < 4; w++) {
    const uint8_t* b = connection.bytes.data() + 4 * w;
    conv ^= uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  }
  return conv;
}

// Puts the 48 bits of bytes 0 to 5 above 12 bits from bytes 6 and 7, leaving out the version digit
// in the upper half of byte 6. With that digit left in, the result would not be one unbroken
// number.
uint64_t packetStamp(const UUID& packet_id) {
  const auto& b = packet_id.bytes;
  uint64_t high = 0;
  for (int i = 0; i < 6; i++) high = high << 8 | b[i];
  return high << 12 | uint64_t(b[6] & 0x0f) << 8 | b[7];
}

replayWindow::position replayWindow::positionOf(const UUID& packet_id) {
  uint64_t tail = 0;
  for (int i = 8; i < 16; i++) tail = tail << 8 | packet_id.bytes[i];
  return {packetStamp(packet_id), tail};
}

// Changes nothing in the window. An id above the floor that is not in seen_ is fresh even if newer
// ones have come before it. The binary search relies on seen_ being sorted.
replayWindow::verdict replayWindow::check(const UUID& packet_id) const {
  const position at = positionOf(packet_id);
  if (at <= floor_) return verdict::kStale;
  if (seen_.empty() || at > seen_.back()) return verdict::kFresh;
  return std::binary_search(seen_.begin(), seen_.end(), at) ? verdict::kSeen : verdict::kFresh;
}

replayWindow::verdict replayWindow::accept(const UUID& packet_id) {
  const verdict v = check(packet_id);
  if (v != verdict::kFresh) return v;
  const position at = positionOf(packet_id);
  // An id above the newest is appended; a late one is put in its sorted place, which the search in
  // check needs.
  if (seen_.empty() || at > seen_.back()) {
    seen_.push_back(at);
  } else {
    seen_.insert(std::lower_bound(seen_.begin(), seen_.end(), at), at);
  }
  // Forgetting an id raises the floor to it, so it turns from seen to stale and cannot pass again.
  // With capacity 4, holding 2, 3, 5 and 6, accepting 4 drops 2 and sets the floor to 2. A late id
  // that is itself the oldest is dropped at once but still reported fresh this one time.
  while (seen_.size() > capacity_) {
    floor_ = seen_.front();
    seen_.pop_front();
  }
  return v;
}

// The floor only goes up, as lowering it would let forgotten ids pass again. A lower or equal
// value is ignored.
void replayWindow::raiseFloor(position f) {
  if (f <= floor_) return;
  floor_ = f;
  while (!seen_.empty() && seen_.front() <= floor_) seen_.pop_front();
}

Result<DownlinkPacket> parseDownlinkRelayPacket(Buffer& b, DedupCache& dedup, const UUID& connection_id,
                                                const UUID& session_id) {
  if (!startsWith(b, kMagic)) return ErrInvalidMagic();
  b.Advance(kMagic.size());
  auto source = SocksaddrSerializer().ReadAddrPort(b);
  if (!source.Ok()) return source.Err();
  if (b.Len() < 16 || std::memcmp(b.Bytes().data(), connection_id.bytes.data(), 16) != 0) {
    return ErrInvalidConnectionUUID();
  }
  b.Advance(16);
  auto id = b.ReadBytes(16);
  if (!id.Ok()) return id.Err();
  DownlinkPacket out;
  out.source = *source;
  std::memcpy(out.packet_id.bytes.data(), id->data(), 16);
  if (out.packet_id.Version() != 6) return ErrInvalidPacketVersion();
  auto code = b.ReadBytes(kTagLen);
  if (!code.Ok()) return ErrTruncatedPacket();
  std::array<uint8_t, kTagLen> received;
  std::memcpy(received.data(), code->data(), kTagLen);
  // All that is left after the tag, possibly nothing. It points into b, so b's bytes must stay in
  // place while the payload is in use.
  out.payload = b.Bytes();
  auto tag = downlinkTag(session_id, *source, connection_id, out.packet_id, out.payload);
  if (!tag.Ok()) return tag.Err();
  if (!sameTag(*tag, received)) return ErrInvalidTag();
  // The duplicate memory is touched last, after the tag has matched: if a forged packet could
  // enter its id there, the real one would be flagged as a duplicate.
  out.duplicate = dedup.LoadOrStore(out.packet_id.bytes, [] { return true; }).loaded;
  return out;
}

Result<UUID> downlinkKey(const RelayFlow& flow) {
  auto creds = relayCredentials(flow);
  if (!creds.Ok()) return creds.Err();
  return creds->session_id;
}

namespace {

Result<RelayTag> challengeTag(const UUID& session_id, std::span<const uint8_t> source, const UUID& connection,
                              const UUID& packet, std::span<const uint8_t> token) {
  return sessionMac(session_id, {label(kChallengeLabel), source, idBytes(connection), idBytes(packet), token});
}

// "VRN", source, ids, the tag over the label's fields, the payload.
// A downlink packet's encoded source and tag, and its size.
struct taggedDownlink {
  EncodedAddr src;
  std::array<uint8_t, 32> tag{};
  size_t size = 0;
};

// Works out the address, the tag and the size before any output exists, so that the vector and the
// pooled-buffer builders can each allocate the final size and share putDownlink. A 5-byte payload
// from an IPv4 source gives 3 + 7 + 64 + 5 = 79 bytes.
Result<taggedDownlink> tagDownlink(std::string_view tag_label, const UUID& session_id, const Socksaddr& source,
                                   const UUID& connection, const UUID& packet_id, std::span<const uint8_t> payload) {
  auto src = encodeAddr(source);
  if (!src.Ok()) return src.Err();
  auto tag = sessionMac(session_id, {label(tag_label), src->View(), idBytes(connection), idBytes(packet_id), payload});
  if (!tag.Ok()) return tag.Err();
  taggedDownlink t;
  t.src = *src;
  t.tag = *tag;
  t.size = kMagic.size() + src->View().size() + kDownlinkFixedLen + payload.size();
  return t;
}

// out: exactly t.size bytes.
Error putDownlink(std::span<uint8_t> out, const taggedDownlink& t, const UUID& connection, const UUID& packet_id,
                  std::span<const uint8_t> payload) {
  SpanWriter w(out);
  Error err = w.Put(kMagic);
  if (!err) err = w.Put(t.src.View());
  if (!err) err = w.Put(idBytes(connection));
  if (!err) err = w.Put(idBytes(packet_id));
  if (!err) err = w.Put(t.tag);
  if (!err) err = w.Put(payload);
  return err;
}

Result<std::vector<uint8_t>> buildTaggedDownlink(std::string_view tag_label, const UUID& session_id,
                                                 const Socksaddr& source, const UUID& connection,
                                                 const UUID& packet_id, std::span<const uint8_t> payload) {
  auto t = tagDownlink(tag_label, session_id, source, connection, packet_id, payload);
  if (!t.Ok()) return t.Err();
  std::vector<uint8_t> out(t->size);
  if (Error err = putDownlink(out, *t, connection, packet_id, payload)) return err;
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> buildDownlinkRelayPacket(const UUID& session_id, const Socksaddr& source,
                                                      const UUID& connection, const UUID& packet_id,
                                                      std::span<const uint8_t> payload) {
  return buildTaggedDownlink(kDownlinkLabel, session_id, source, connection, packet_id, payload);
}

Result<BufferPtr> buildDownlinkRelayBuffer(const UUID& session_id, const Socksaddr& source, const UUID& connection,
                                           const UUID& packet_id, std::span<const uint8_t> payload) {
  auto t = tagDownlink(kDownlinkLabel, session_id, source, connection, packet_id, payload);
  if (!t.Ok()) return t.Err();
  BufferPtr out = common::buf::NewSize(t->size);
  if (Error err = putDownlink(out->Extend(t->size), *t, connection, packet_id, payload)) return err;
  return out;
}

Result<std::vector<uint8_t>> buildRelayChallenge(const UUID& session_id, const Socksaddr& source,
                                                 const UUID& connection, const UUID& packet_id,
                                                 const ProofToken& token) {
  return buildTaggedDownlink(kChallengeLabel, session_id, source, connection, packet_id, token);
}

std::optional<ProofToken> parseRelayChallenge(std::span<const uint8_t> packet, const UUID& connection_id,
                                              const UUID& session_id) {
  // "VRN", the source, then exactly the fixed fields and a token.
  if (packet.size() < kMagic.size() || std::memcmp(packet.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  auto rest = packet.subspan(kMagic.size());
  auto view = common::buf::As(rest);
  auto source = SocksaddrSerializer().ReadAddrPort(*view);
  if (!source.Ok()) return std::nullopt;
  const size_t src_len = rest.size() - view->Len();
  // An exact length, which also guards the fixed offsets below: connection id at 0, packet id at
  // 16, tag at 32, token at 64.
  if (view->Len() != kDownlinkFixedLen + kProofTokenLen) return std::nullopt;
  auto fields = rest.subspan(src_len);
  if (std::memcmp(fields.data(), connection_id.bytes.data(), 16) != 0) return std::nullopt;
  UUID packet_id;
  std::memcpy(packet_id.bytes.data(), fields.data() + 16, 16);
  ProofToken token;
  std::memcpy(token.data(), fields.data() + kDownlinkFixedLen, token.size());
  auto tag = challengeTag(session_id, rest.first(src_len), connection_id, packet_id, token);
  if (!tag.Ok() || !sameTag(*tag, fields.subspan(32, kTagLen))) return std::nullopt;
  return token;
}

std::array<uint8_t, kProofAnswerLen> proofAnswer(const ProofToken& token) {
  std::array<uint8_t, kProofAnswerLen> out{};
  std::memcpy(out.data(), kProofTag.data(), kProofTag.size());
  std::memcpy(out.data() + kProofTag.size(), token.data(), token.size());
  return out;
}

// The length is tested first, so the two fixed reads stay in range. Only the form is checked;
// whether the token is the expected one is left to the caller.
std::optional<ProofToken> decodeProofAnswer(std::span<const uint8_t> payload) {
  if (payload.size() != kProofAnswerLen || std::memcmp(payload.data(), kProofTag.data(), kProofTag.size()) != 0) {
    return std::nullopt;
  }
  ProofToken token;
  std::memcpy(token.data(), payload.data() + kProofTag.size(), token.size());
  return token;
}

}  // namespace velkor::protocol::vrn::wire
