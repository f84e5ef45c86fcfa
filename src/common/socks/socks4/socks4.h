// The SOCKS 4 and 4a messages: the client's request and the server's reply.
// Each message written leaves in one write call on the connection.
#pragma once

#include <cstdint>
#include <string>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"

namespace velkor::common::socks::socks4 {

using metadata::Socksaddr;

inline constexpr uint8_t kVersion = 4;
inline constexpr uint8_t kReplyVersion = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kReplyCodeGranted = 90;
inline constexpr uint8_t kReplyCodeRejectedOrFailed = 91;

struct Request {
  uint8_t Command = 0;
  // IPv4 in the plain form; in the 4a form a name (an IP literal becomes an IP).
  Socksaddr Destination;
  std::string Username;
};

struct Response {
  uint8_t ReplyCode = 0;
  Socksaddr Destination;
};

// The version byte has been taken already. Single-byte reads are made for
// the texts, so r should be buffered.
Result<Request> ReadRequest0(io::Reader& r);
// A destination other than IPv4 goes in the 4a form (IPv6 as its text).
Error WriteRequest(io::Writer& w, const Request& request);
// Exactly 8 bytes; the address is not judged.
Result<Response> ReadResponse(io::Reader& r);
// 8 bytes; an address that is not IPv4 is sent as 0.0.0.0.
Error WriteResponse(io::Writer& w, const Response& response);

}  // namespace velkor::common::socks::socks4
