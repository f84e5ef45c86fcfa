#include "common/auth/auth.h"

#include <openssl/crypto.h>

namespace velkor::common::auth {

namespace {
const runtime::ContextKey<std::string> kUserKey;

// Constant time in the password's content, so a wrong guess tells nothing
// about how many leading bytes were right.
bool SecretEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::shared_ptr<Authenticator> NewAuthenticator(const std::vector<User>& users) {
  if (users.empty()) return nullptr;
  auto a = std::shared_ptr<Authenticator>(new Authenticator());
  for (const auto& u : users) a->user_map_[u.Username].push_back(u.Password);
  return a;
}

bool Authenticator::Verify(const std::string& user, const std::string& pass) const {
  auto it = user_map_.find(user);
  if (it == user_map_.end()) return false;
  bool ok = false;
  for (const auto& p : it->second) ok |= SecretEqual(p, pass);  // check every entry: no early exit
  return ok;
}

runtime::Context ContextWithUser(const runtime::Context& ctx, std::string user) {
  return runtime::WithValue(ctx, kUserKey, std::move(user));
}

std::optional<std::string> UserFromContext(const runtime::Context& ctx) {
  if (const auto* u = ctx.Get(kUserKey)) return *u;
  return std::nullopt;
}

}  // namespace velkor::common::auth
