// User names with passwords, checked by the HTTP and SOCKS inbounds, and the
// authenticated user carried in the context for the router's rules.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/context.h"

namespace velkor::common::auth {

struct User {
  std::string Username;
  std::string Password;
};

class Authenticator {
 public:
  // True when the user is known and the password equals one of theirs exactly.
  bool Verify(const std::string& user, const std::string& pass) const;

 private:
  friend std::shared_ptr<Authenticator> NewAuthenticator(const std::vector<User>& users);
  std::map<std::string, std::vector<std::string>> user_map_;
};

// Null for an empty list.
std::shared_ptr<Authenticator> NewAuthenticator(const std::vector<User>& users);

runtime::Context ContextWithUser(const runtime::Context& ctx, std::string user);
std::optional<std::string> UserFromContext(const runtime::Context& ctx);

}  // namespace velkor::common::auth
