// The relay end's checks of what clients send: uplink relay packets up to
// their code, the authentication of streams, and the edge checks that find
// the user an edge-forwarded packet or stream names. Pure functions over the
// received bytes and the user table; nothing here reads past its input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/io.h"
#include "common/metadata/addr.h"
#include "protocol/vrn/server/users.h"

namespace velkor::protocol::vrn::server {

using common::metadata::Socksaddr;

inline constexpr size_t kMinRelayDatagram = 73;

// An address from the wire as a log line shows it: an IP address as it is,
// a name quoted with its control bytes escaped (%q), so that no name ends
// the line, drives the terminal or passes for another field.
std::string wireText(const Socksaddr& a);
inline constexpr size_t kEdgeHeadLimit = 512;

enum class relayVerdict {
  kOk,
  kMalformed,     // too short, bad prefixes, no "VRN", bad destination
  kUnknownUser,   // logged at error level
  kBadCode,       // logged at info level
  kBadPacketId,   // not a version 6 id: dropped silently, after counting
};

struct relayPacket {
  size_t length = 0;  // the whole packet, edge prefixes included
  Socksaddr destination;
  uint8_t routes = 0;
  uint8_t udp = 0;
  UUID user, connection, packet;
  std::span<uint8_t> payload;
};

struct relayCheckResult {
  relayVerdict verdict = relayVerdict::kMalformed;
  relayPacket packet;
  userTable::loan user;  // on the calling thread
};

// Prefixes, "VRN", destination, code, route count, UDP flag, the three ids;
// the code checked with the user's session id in constant time. read, when
// given, sees the fields as read before the code is checked (with ctx):
// work that needs only them overlaps with the code's.
relayCheckResult checkRelayPacket(std::span<uint8_t> bytes, const userTable& users,
                                  void (*read)(void* ctx, const relayPacket& fields) = nullptr, void* ctx = nullptr);

// The stream authentication after its "VRN": destination, user id,
// connection UUID and code.
struct streamAuth {
  Socksaddr destination;
  std::vector<uint8_t> destination_bytes;  // as on the wire
  UUID user, connection;
  std::array<uint8_t, 32> code{};
};
Result<streamAuth> readStreamAuth(common::io::Reader& r);
// kOk, kUnknownUser or kBadCode.
relayVerdict verifyStreamAuth(const streamAuth& auth, const userTable& users,
                              std::shared_ptr<const userSession>* user = nullptr);
// A carrier's game network: "udp" for destination ports 27000 to 27999 or a
// UDP flag of 1, else "tcp".
std::string_view carrierGameNetwork(uint16_t destination_port, bool flag_read, uint8_t flag);
bool isGamePort(uint16_t port);

// Edge checks. Address lengths follow the family byte: 0 → 3, 1 → 7,
// 3 → 4 + name length, 4 → 19.
// Length of the address field at the start of b; 0 while b is too short to
// hold it, -1 for an unknown family.
int addressFieldLen(std::span<const uint8_t> b);
// Offset of "VRN" after the edge prefixes, or -1.
int skipEdgePrefixes(std::span<const uint8_t> b);
// Whether more bytes could still make a valid prefix chain.
bool couldBeRelayPrefix(std::span<const uint8_t> b);

enum class edgeVerdict {
  kNamed,        // a relay packet or stream naming a user of the table, with a good code
  kBadCode,      // names a user of the table whose code fails
  kUnknownUser,  // names a user this server does not know: not forwarded
  kNotRelay,     // no relay packet or stream follows
  kUndecided,    // streams only: more bytes are needed
};
struct edgeUser {
  edgeVerdict verdict = edgeVerdict::kNotRelay;
  UUID user;
};
// b: the bytes after the datagram's first prefix.
edgeUser edgeUDPUser(std::span<const uint8_t> b, const userTable& users);
// head: the first bytes after the stream's first prefix (at most 512).
edgeUser edgeTCPUser(std::span<const uint8_t> head, const userTable& users);

}  // namespace velkor::protocol::vrn::server
