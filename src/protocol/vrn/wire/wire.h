// The tunnel's wire formats, shared by the client and the relay end: uplink
// and downlink relay packets, edge prefixes, the TCP leg authentication
// block and the length-prefixed TCP frames, with the sizing rules that follow
// from them. The relays parse exactly these bytes.
//
//   uplink:   ["EDG" addr]* "VRN" dest tag(32) routes(1) udp(1) user(16) conn(16) packet(16) payload
//   auth:     ["EDG" addr]* "VRN" dest user(16) conn(16) tag(32) [0x01 udp]
//   frame:    length(2, big-endian, 1..65535) body
//   downlink: "VRN" source conn(16) packet(16) tag(32) payload
//   challenge: a downlink whose tag is over "VRN-PROVE", payload token(16);
//              answered by an uplink with payload "VELKOR-PROOF" token(16)
//
// Tags are HMAC-SHA256 keyed with the user's session id: the uplink's over
// "VRN-UP", routes, udp, user, conn, packet, dest and the payload; the
// downlink's over "VRN-DOWN", source, conn, packet and the payload; the
// auth block's over dest, user, conn. The labels keep one kind of tag from
// passing for another. Packet ids are version 6 UUIDs whose time stamps one
// process hands out strictly increasing: the receiver's replay window takes
// each once.
//
// Every function here is pure apart from the published credentials (an
// atomically swapped pointer), the duplicate filter (which locks itself) and
// the leg's writer. Parsers read only inside the buffer they are given.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buf/buffer.h"
#include "common/cache/lrucache.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"
#include "common/uuid/uuid.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::wire {

using common::buf::Buffer;
using common::buf::BufferPtr;
using common::metadata::Socksaddr;
using common::uuid::UUID;

class syncWriter;

inline constexpr std::string_view kMagic = "VRN";
inline constexpr std::string_view kEdgeMagic = "EDG";
inline constexpr size_t kTagLen = 32;
// Tag, route count, UDP flag and the three ids after the destination.
inline constexpr size_t kUplinkFixedLen = 82;
// Connection, packet id and tag after the source.
inline constexpr size_t kDownlinkFixedLen = 64;
// Packet ids a replay window remembers above its floor.
inline constexpr size_t kReplayWindow = 2048;
inline constexpr size_t kMaxFrameBody = 65535;
inline constexpr uint8_t kCarrierByte = 0x01;
inline constexpr int64_t kDedupCapacity = 65536;
inline constexpr int64_t kDedupLifetimeSeconds = 10;

// The tunnel's fixed errors; callers compare them by identity (exceptions::Is).
const Error& ErrMissingCredentials();     // "missing credentials"
const Error& ErrFrameTooLarge();          // "relay frame too large"
const Error& ErrInvalidFrameLength();     // "invalid relay frame length"
const Error& ErrInvalidMagic();           // "invalid magic bytes"
const Error& ErrInvalidConnectionUUID();  // "invalid connection UUID"
const Error& ErrInvalidPacketVersion();   // "invalid packet UUID version"
const Error& ErrInvalidPrefix();          // "invalid relay packet prefix"
const Error& ErrTruncatedPacket();        // "truncated relay packet"
const Error& ErrDuplicatePacket();        // "duplicate packet"
const Error& ErrInvalidTag();             // "invalid relay packet tag"
const Error& ErrTCPCarrierClosed();       // "tcp carrier closed"
const Error& ErrTCPCarrierEvicted();      // "tcp carrier evicted: too many carriers"
const Error& ErrTCPCarrierLeft();         // "tcp carrier closed: the client left this leg"

// A credentials record's user and session ids, as the record's texts.
struct CredentialIDs {
  std::string_view user_id, session_id;
};
// The record the coordinator publishes process-wide.
struct PublishedCredentials {
  std::string user_id, session_id;
  CredentialIDs IDs() const { return {user_id, session_id}; }
};
// Read without a lock. A null record withdraws it.
void setPublishedCredentials(std::shared_ptr<const PublishedCredentials> credentials);
std::shared_ptr<const PublishedCredentials> publishedCredentials();

// What the wire takes of a relayed connection. Its owner reads it from the
// engine's metadata for each use (protocol/vrn/flow): the texts are views
// into that metadata, valid while it lives.
struct RelayFlow {
  UUID connection;
  Socksaddr destination;
  std::string_view network;  // the connection's own ("udp", "tcp")
  uint8_t routes = 1;        // the routes it asks for, 1 to 4
  bool relay_route = false;  // its session draws its legs from a relay route's pool
  std::optional<CredentialIDs> credentials;  // its own record, when it has one
};

struct RelayCredentials {
  UUID user_id;
  UUID session_id;
};
// The connection's record, or the published one when the connection has none
// or names the same user; "missing credentials" without either.
Result<RelayCredentials> relayCredentials(const RelayFlow& flow);

// 1 for a UDP game flow: by the game network when given, else by the flow's.
uint8_t relayUDPFlag(const RelayFlow& flow, std::string_view game_network);
// The connection's destination for the pipe's placeholder address, an absent
// or invalid target; the target otherwise.
Socksaddr relayPacketDestination(const RelayFlow& flow, const Socksaddr* target);

// HMAC-SHA256 tags, keyed with the session id.
using RelayTag = std::array<uint8_t, kTagLen>;
// Over the uplink label, route count, UDP flag, user, connection, packet id,
// destination and payload.
Result<RelayTag> uplinkTag(const UUID& session_id, uint8_t routes, uint8_t udp, const UUID& user,
                           const UUID& connection, const UUID& packet, const Socksaddr& destination,
                           std::span<const uint8_t> payload);
// The uplink tag checked in constant time against the fields as received:
// route count through packet id (50 bytes), the destination as encoded, the
// payload.
bool uplinkTagMatches(const UUID& session_id, std::span<const uint8_t> fields, std::span<const uint8_t> destination,
                      std::span<const uint8_t> payload, std::span<const uint8_t> code);
// Over the downlink label, source, connection, packet id and payload.
Result<RelayTag> downlinkTag(const UUID& session_id, const Socksaddr& source, const UUID& connection,
                             const UUID& packet, std::span<const uint8_t> payload);
// Equal 32-byte codes; the time does not tell where they differ.
bool sameTag(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Over destination, user, connection.
Result<RelayTag> authTag(const UUID& session_id, const Socksaddr& destination, const UUID& user,
                         const UUID& connection);

// The uplink packet, built in one allocation of its final size.
Result<std::vector<uint8_t>> buildRelayPacket(const RelayFlow& flow, std::string_view game_network,
                                              const Socksaddr& destination, std::span<const Socksaddr> hops,
                                              const UUID& packet_id, std::span<const uint8_t> payload);

// The uplink fields after the edge prefixes ("VRN" through the packet id),
// MAC taken once over them and the payload: a datagram sent on several legs
// shares them, each leg sending its own prefixes in front and the payload
// behind.
inline constexpr size_t kMaxUplinkHead = 3 + 4 + 255 + kUplinkFixedLen;
struct UplinkHead {
  std::array<uint8_t, kMaxUplinkHead> bytes{};
  size_t len = 0;
  std::span<const uint8_t> View() const { return {bytes.data(), len}; }
};
Result<UplinkHead> buildRelayUplinkHead(const RelayFlow& flow, std::string_view game_network,
                                        const Socksaddr& destination, const UUID& packet_id,
                                        std::span<const uint8_t> payload);
// "EDG" and the address of each hop, in order.
size_t relayEdgePrefixesLen(std::span<const Socksaddr> hops);
// Writes the prefixes at the start of out; the length written.
Result<size_t> putRelayEdgePrefixes(std::span<uint8_t> out, std::span<const Socksaddr> hops);

// The authentication block without the carrier byte, in a pooled buffer with
// `spare` bytes of room at its end.
Result<BufferPtr> relayTCPAuth(std::span<const Socksaddr> hops, const RelayFlow& flow, size_t spare);

// What the wire functions use of a live leg: its edge hops and its writers.
struct LegWriter {
  std::span<const Socksaddr> hops;
  syncWriter* tcp = nullptr;          // the TCP leg's write queue, when it has one
  common::io::Writer* conn = nullptr;  // the leg's connection otherwise
};

// Writes block, carrier byte and UDP flag in one write, without deadline.
Error writeTCPPathAuth(const RelayFlow& flow, std::string_view game_network, const LegWriter& leg);

Result<std::vector<uint8_t>> encodeTCPRelayFrame(std::span<const uint8_t> body);
// Through the leg's frame write when `tcp` is given, else writeAll on `w`.
Error writeTCPRelayFrame(common::io::Writer* w, syncWriter* tcp, std::span<const uint8_t> body);
Error writeAll(common::io::Writer& w, std::span<const uint8_t> bytes);
// The next frame's body; any read error, a cut inside the frame included.
Result<BufferPtr> readTCPRelayFrame(common::io::Reader& r);

// Advances b past every edge prefix, up to the magic.
Error stripRelayEdgePrefixes(Buffer& b);

// Keyed by the packet id's bytes.
using DedupCache = common::cache::LruCache<std::array<uint8_t, 16>, bool>;
std::unique_ptr<DedupCache> newRelayPacketDedupCache(runtime::Clock& clock = runtime::SystemClock());

// The datagram pipe's conversation number of a connection, the same at both
// ends: the XOR of the connection id's four big-endian 32-bit words.
uint32_t pipeConversation(const UUID& connection);

// The time stamp of a version 6 id, 60 bits.
uint64_t packetStamp(const UUID& packet_id);

// A sliding replay window over packet ids, ordered by their stamps (then
// their random bits), as IPsec's over sequence numbers: each id is taken
// once, and none at or below the floor, the newest id the window has let go
// of. Not locked: its owner locks.
class replayWindow {
 public:
  enum class verdict { kFresh, kSeen, kStale };
  // An id's place in the window's order.
  using position = std::pair<uint64_t, uint64_t>;
  static position positionOf(const UUID& packet_id);

  explicit replayWindow(size_t capacity = kReplayWindow) : capacity_(capacity) {}
  verdict check(const UUID& packet_id) const;
  // check, and a fresh id is remembered.
  verdict accept(const UUID& packet_id);
  // Ids at or below f are stale from now on.
  void raiseFloor(position f);
  // The newest id taken, else the floor.
  position newest() const { return seen_.empty() ? floor_ : seen_.back(); }

 private:
  size_t capacity_;
  position floor_{0, 0};
  std::deque<position> seen_;  // ascending, all above floor_
};

struct DownlinkPacket {
  std::span<uint8_t> payload;  // a view into the parsed buffer
  bool duplicate = false;
  UUID packet_id;
  Socksaddr source;
};
// Consumes b from its start. The tag is checked with session_id before the
// id is looked up, so a forged packet never enters the duplicate memory.
Result<DownlinkPacket> parseDownlinkRelayPacket(Buffer& b, DedupCache& dedup, const UUID& connection_id,
                                                const UUID& session_id);
// The session id downlinks of this connection are checked with: the one
// its uplinks are tagged with.
Result<UUID> downlinkKey(const RelayFlow& flow);

// The downlink packet as the relay writes it, tagged with session_id.
Result<std::vector<uint8_t>> buildDownlinkRelayPacket(const UUID& session_id, const Socksaddr& source,
                                                      const UUID& connection, const UUID& packet_id,
                                                      std::span<const uint8_t> payload);
// The same bytes in a pooled buffer of their size: what the relay sends
// for every reply, with no list of its own to copy from.
Result<BufferPtr> buildDownlinkRelayBuffer(const UUID& session_id, const Socksaddr& source, const UUID& connection,
                                           const UUID& packet_id, std::span<const uint8_t> payload);

// Reachability challenges: before a client address gets a connection's
// downlink it must show it receives there. A challenge is a downlink packet
// whose payload is a 16-byte token and whose tag is over "VRN-PROVE" instead
// of "VRN-DOWN", so a client that does not know challenges drops it as a
// forged downlink. The client answers on the leg it came over with an
// uplink whose payload is "VELKOR-PROOF" and the token.
inline constexpr size_t kProofTokenLen = 16;
inline constexpr std::string_view kProofTag = "VELKOR-PROOF";
inline constexpr size_t kProofAnswerLen = kProofTag.size() + kProofTokenLen;
using ProofToken = std::array<uint8_t, kProofTokenLen>;
Result<std::vector<uint8_t>> buildRelayChallenge(const UUID& session_id, const Socksaddr& source,
                                                 const UUID& connection, const UUID& packet_id,
                                                 const ProofToken& token);
// The token of a whole datagram (or frame body) that is a challenge of this
// connection tagged with session_id; nothing for anything else.
std::optional<ProofToken> parseRelayChallenge(std::span<const uint8_t> packet, const UUID& connection_id,
                                              const UUID& session_id);
std::array<uint8_t, kProofAnswerLen> proofAnswer(const ProofToken& token);
// The token of a payload that is exactly an answer.
std::optional<ProofToken> decodeProofAnswer(std::span<const uint8_t> payload);

// What the sizing rules look at of a live leg.
struct LegShape {
  std::span<const Socksaddr> hops;
  bool tcp = false;
  bool backup = false;
};

size_t relayUplinkOverhead(const RelayFlow& flow, std::span<const Socksaddr> hops);
size_t maxRelayUplinkOverhead(const RelayFlow& flow, std::span<const LegShape> legs);
// Also allows for two IPv4 edge hops and, for a flow on a relay route, for
// the hop list of every route in the session's route pool.
size_t maxRelayUplinkOverheadForSession(const RelayFlow& flow, std::span<const LegShape> legs,
                                        std::span<const std::vector<Socksaddr>> route_pool_hops);
// 1400 when every non-backup leg is TCP; else 1380 (1360 toward IPv6) less
// the session's overhead, at least 576.
int vrnMtuForRelaySession(const RelayFlow& flow, std::span<const LegShape> legs,
                          std::span<const std::vector<Socksaddr>> route_pool_hops);
int vrnMtuForRelayDownlink(const Socksaddr& address);

}  // namespace velkor::protocol::vrn::wire
