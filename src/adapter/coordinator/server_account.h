// The user's account as the server keeps it: the account record, the admin
// flag, the gamer tag, and what the server said of this client and of its
// own version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

// What the server said of a new gamer tag it refused.
struct NameError {
  std::string Code;
  std::string Message;
  std::string UnlocksAt;
};
// The gamer tag the server accepted, or its refusal.
struct NameChange {
  std::string Name;
  std::optional<NameError> Error;
};

class ServerAccount {
 public:
  virtual ~ServerAccount() = default;
  virtual Error RetryAccount() = 0;
  virtual bool IsAdmin() = 0;
  virtual NameChange SetGamerTag(std::string_view name) = 0;
  virtual Ref<data::ClientInfo> GetClientInfo() = 0;
  virtual Ref<data::ServerVersion> GetServerVersion() = 0;
};

}  // namespace velkor::adapter
