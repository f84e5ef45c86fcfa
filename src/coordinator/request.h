// The three ways the coordinator talks to the server, each wrapping a
// payload into a client envelope for the server link handler: Fetch (the
// answer goes to the caller only), Request (to the handler of its type
// only) and Send (one-way); and the session check that opens every session.
#pragma once

#include <memory>
#include <string>

#include "coordinator/handler.h"
#include "data/coordinator.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kRequestTimeout = std::chrono::seconds(60);
inline constexpr runtime::Duration kSessionTimeout = std::chrono::seconds(30);

class Requests {
 public:
  Requests(std::shared_ptr<Handler> handler, runtime::Clock& clock) : handler_(std::move(handler)), clock_(clock) {}

  // payload may be null: the envelope then carries an empty payload.
  Result<Answer> Fetch(data::ClientMessage type, const google::protobuf::Message* payload);
  Error Request(data::ClientMessage type, const google::protobuf::Message& payload);
  Error Send(data::ClientMessage type, const google::protobuf::Message& payload);

  Handler& Link() { return *handler_; }
  runtime::Clock& Clock() { return clock_; }

 private:
  Error Build(data::CMSMessage* out, data::ClientMessage type, const google::protobuf::Message* payload,
              bool answered);
  std::shared_ptr<Handler> handler_;
  runtime::Clock& clock_;
};

// What the session check tells the server about this client.
struct SessionInfo {
  std::string device_hash;
  std::string core_version = "unknown";  // also the X-Version header
  std::string client_version;            // the shell's; the core's when empty
};

// The session check: the credentials the server gave, or an error. The
// caller stores and publishes them; on an error nothing is to change.
Result<std::shared_ptr<const data::CredentialsPayload>> CheckSession(Requests& requests, const SessionInfo& info);

// The desktop program's version text as the shell publishes it: blanks and
// a leading "v" or "V" removed, "0.0.0-dev" for an empty or "unknown" one.
std::string NormalizeClientVersion(std::string_view text);

}  // namespace velkor::coordinator
