#include <set>

#include "common/exceptions/exceptions.h"
#include "engine/internal.h"
#include "option/excerpt.h"
#include "option/inbound.h"

namespace velkor::engine {

namespace ex = common::exceptions;

namespace {

// A user with no name (or, over HTTP, no password) lets anyone in while the
// listener looks protected, and keeps the open-proxy warning quiet. A SOCKS
// user may have an empty password: that is how SOCKS 4, which carries none,
// names its users.
Error CheckUsers(const std::vector<common::auth::User>& users, bool password_required) {
  for (size_t j = 0; j < users.size(); j++) {
    if (users[j].Username.empty()) return ex::New("users[", j, "]: empty user name");
    if (password_required && users[j].Password.empty()) return ex::New("users[", j, "]: empty password");
  }
  return {};
}

}  // namespace

Error CheckOptions(const option::EngineOptions& options) {
  // Inbounds of the same tag would replace one another without a word.
  std::set<std::string> tags;
  for (size_t i = 0; i < options.Inbounds.size(); i++) {
    const auto& e = options.Inbounds[i];
    const std::string tag = e.Tag.empty() ? std::to_string(i) : e.Tag;
    if (!tags.insert(tag).second) return ex::New("duplicate inbound tag: ", option::Excerpt(tag));
    Error err;
    if (auto* socks = e.Options.Get<option::SocksInboundOptions>()) err = CheckUsers(socks->Users, false);
    if (auto* http = e.Options.Get<option::HTTPInboundOptions>()) err = CheckUsers(http->Users, true);
    if (err) return ex::Cause(err, "initialize inbound[", i, "]");
  }
  return {};
}

}  // namespace velkor::engine
