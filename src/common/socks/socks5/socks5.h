// The SOCKS 5 messages (method selection, user name and password
// sub-negotiation, request and reply). Addresses use the SOCKS address
// codec; each message written leaves in one write call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"

namespace velkor::common::socks::socks5 {

using metadata::Socksaddr;

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;

inline constexpr uint8_t kAuthTypeNotRequired = 0;
inline constexpr uint8_t kAuthTypeUsernamePassword = 2;
inline constexpr uint8_t kAuthTypeNoAcceptedMethods = 255;

inline constexpr uint8_t kAuthStatusSuccess = 0;
inline constexpr uint8_t kAuthStatusFailure = 1;

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandUDPAssociate = 3;

inline constexpr uint8_t kReplyCodeSuccess = 0;
inline constexpr uint8_t kReplyCodeFailure = 1;
inline constexpr uint8_t kReplyCodeNotAllowed = 2;
inline constexpr uint8_t kReplyCodeNetworkUnreachable = 3;
inline constexpr uint8_t kReplyCodeHostUnreachable = 4;
inline constexpr uint8_t kReplyCodeConnectionRefused = 5;
inline constexpr uint8_t kReplyCodeUnsupported = 7;

struct UsernamePassword {
  std::string Username;
  std::string Password;
};

struct Request {
  uint8_t Command = 0;
  Socksaddr Destination;
};

struct Response {
  uint8_t ReplyCode = 0;
  Socksaddr Bind;
};

Error WriteAuthRequest(io::Writer& w, const std::vector<uint8_t>& methods);
// The version byte has been taken already.
Result<std::vector<uint8_t>> ReadAuthRequest0(io::Reader& r);
Error WriteAuthResponse(io::Writer& w, uint8_t method);
Result<uint8_t> ReadAuthResponse(io::Reader& r);

// A name or password over 255 bytes gives "fqdn too long" and sends nothing.
Error WriteUsernamePasswordAuthRequest(io::Writer& w, const UsernamePassword& request);
Result<UsernamePassword> ReadUsernamePasswordAuthRequest(io::Reader& r);
Error WriteUsernamePasswordAuthResponse(io::Writer& w, uint8_t status);
Result<uint8_t> ReadUsernamePasswordAuthResponse(io::Reader& r);

Error WriteRequest(io::Writer& w, const Request& request);
// The reserved byte may hold anything.
Result<Request> ReadRequest(io::Reader& r);
// An empty bound address is sent as 0.0.0.0 port 0.
Error WriteResponse(io::Writer& w, const Response& response);
Result<Response> ReadResponse(io::Reader& r);

// The reply code that describes a failed dial.
uint8_t ReplyCodeForError(const Error& err);

}  // namespace velkor::common::socks::socks5
