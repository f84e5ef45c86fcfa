// The TCP intake's reading of a new stream, in two steps. The head (the
// magic, then for "VRN" the authentication, for "EDG" the next hop and the
// bytes that name the edge stream's user) is read and checked before the
// stream goes further: scanStreamHead tells when the bytes read so far hold
// it, checkStreamHead judges them. An authenticated "VRN" stream then gives
// its mode byte (takeStreamMode, on an I/O loop; finishStreamIntake on a
// task): 0x01 and the UDP flag make a carrier, anything else a plain
// relayed stream, whose first byte is its own. readStreamIntake does all of
// it on one reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/io.h"
#include "protocol/vrn/server/checks.h"

namespace velkor::protocol::vrn::server {

enum class streamKind {
  kStream,    // authenticated; its mode byte is read by finishStreamIntake
  kCarrier,
  kPlain,
  kEdge,      // an edge stream naming a user of the table with a good code
  kRejected,  // unknown user or failing code: closed, no error for the callback
  kInvalid,   // closed with `err`
};

struct streamIntake {
  streamKind kind = streamKind::kInvalid;
  Error err;
  streamAuth auth;
  std::shared_ptr<const userSession> user;  // also an edge stream's user
  std::string game_network;                 // carriers
  std::shared_ptr<common::io::Reader> reader;  // what to read the rest of the stream through
  size_t auth_len = 0;                      // magic, destination, ids and code: counted for plain streams
  // Edge streams: the next hop, and the bytes read after its prefix (the
  // relay stream's start), to be passed on first.
  Socksaddr hop;
  size_t prefix_len = 0;  // "EDG" and the hop
  std::vector<uint8_t> edge_head;
};

// The most a head takes: "EDG", the longest address and the edge head limit.
inline constexpr size_t kStreamHeadMax = 3 + 259 + kEdgeHeadLimit;

// "invalid protocol: neither VRN magic nor Edge magic bytes"
const Error& ErrInvalidStreamProtocol();

// Whether b, the first bytes of a stream, hold its whole head or show that
// none will come (so that more bytes would change nothing).
bool scanStreamHead(std::span<const uint8_t> b);

using intakeLog = std::function<void(std::string_view level, const std::string& line)>;
// Judges the head in bytes (all that was read; the stream may have ended
// before the head was whole); rest: the stream after those bytes.
streamIntake checkStreamHead(std::span<const uint8_t> bytes, std::shared_ptr<common::io::Reader> rest,
                             const userTable& users, const intakeLog& log);
// kStream → kCarrier or kPlain, by ahead, the bytes after the head (ended:
// no more will come): how many of them were the mode's (a carrier's mode
// byte and flag; none of a plain stream's, whose first byte is its own), or
// none while more are needed. Other kinds: 0, unchanged.
std::optional<size_t> takeStreamMode(streamIntake& in, std::span<const uint8_t> ahead, bool ended,
                                     const intakeLog& log);
// The same, reading the bytes through in.reader on the caller's task.
void finishStreamIntake(streamIntake& in, const intakeLog& log);

// Reads the head from a reader (which the caller bounds with a deadline)
// and judges it.
streamIntake readStreamHead(std::shared_ptr<common::io::Reader> conn, const userTable& users, const intakeLog& log);
// Both steps on one reader.
streamIntake readStreamIntake(std::shared_ptr<common::io::Reader> conn, const userTable& users, const intakeLog& log);

}  // namespace velkor::protocol::vrn::server
