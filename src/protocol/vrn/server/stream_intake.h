// The TCP intake's reading of a new stream: the magic, then for "VRN" the
// authentication, the user and code checks and the mode byte that tells a
// carrier (0x01 and the UDP flag) from a plain relayed stream, whose first
// byte is pushed back; "EDG" is an edge forward. The caller acts on the
// result (carrier start, metered plain stream, edge forward, close).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/io/io.h"
#include "protocol/vrn/server/checks.h"

namespace velkor::protocol::vrn::server {

enum class streamKind {
  kCarrier,
  kPlain,
  kEdge,      // the reader stands after "EDG"
  kRejected,  // unknown user or failing code: closed, no error for the callback
  kInvalid,   // closed with `err`
};

struct streamIntake {
  streamKind kind = streamKind::kInvalid;
  Error err;
  streamAuth auth;
  std::shared_ptr<const userSession> user;
  std::string game_network;            // carriers
  std::shared_ptr<common::io::Reader> reader;  // what to read the rest of the stream through
  size_t auth_len = 0;                 // magic, destination, ids and code: counted for plain streams
};

// "invalid protocol: neither VRN magic nor Edge magic bytes"
const Error& ErrInvalidStreamProtocol();

using intakeLog = std::function<void(std::string_view level, const std::string& line)>;
streamIntake readStreamIntake(std::shared_ptr<common::io::Reader> conn, const userTable& users, const intakeLog& log);

}  // namespace velkor::protocol::vrn::server
