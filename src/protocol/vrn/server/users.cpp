#include "protocol/vrn/server/users.h"

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::protocol::vrn::server {

namespace exceptions = common::exceptions;

Error checkUserConfig(const userConfig& user, std::string_view where) {
  if (user.sessionID.IsZero()) {
    return exceptions::New(where, "session_id: missing or the nil UUID, which is no key (user_id ",
                           user.userID.String(), ")");
  }
  return {};
}

std::shared_ptr<const userSession> userTable::entry(const userConfig& c) {
  auto s = std::make_shared<userSession>();
  s->userID = c.userID;
  s->sessionID = c.sessionID;
  s->routes = c.routes;
  s->protocol = c.protocol;
  s->usage = meter_.counters(c.userID);
  return s;
}

namespace {
std::atomic<uint64_t> tableIds{0};
}  // namespace

userTable::userTable(usageMeter& meter) : meter_(meter), id_(tableIds.fetch_add(1) + 1) {}

std::shared_ptr<const userTable::Table> userTable::load() const {
  std::lock_guard lock(mu_);
  return table_;
}

void userTable::put(std::shared_ptr<const Table> next) {
  table_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

Error userTable::UpdateUsers(std::span<const userConfig> users) {
  for (size_t i = 0; i < users.size(); i++) {
    if (Error err = checkUserConfig(users[i], "users[" + std::to_string(i) + "].")) return err;
  }
  auto next = std::make_shared<Table>();
  for (const auto& u : users) (*next)[u.userID] = entry(u);
  std::lock_guard lock(mu_);
  put(std::move(next));
  return {};
}

Error userTable::CreateUser(const userConfig& user) {
  if (Error err = checkUserConfig(user)) return err;
  auto e = entry(user);
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  (*next)[user.userID] = std::move(e);
  put(std::move(next));
  return {};
}

void userTable::DeleteUser(const UUID& user) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  next->erase(user);
  put(std::move(next));
}

namespace {

// The table a thread read last, of whichever userTable. Tables it read
// while loans were out are kept till the last loan ends.
struct seenTable {
  uint64_t table = 0, version = 0;
  std::shared_ptr<const void> t;
  int loans = 0;
  std::vector<std::shared_ptr<const void>> lent;
};
thread_local seenTable seen;

}  // namespace

const userTable::Table& userTable::current() const {
  // A version read before the table: a change meanwhile makes the next
  // lookup read again. The last table a thread read lives until its next.
  const uint64_t v = version_.load(std::memory_order_acquire);
  if (seen.table != id_ || seen.version != v || !seen.t) {
    if (seen.loans > 0 && seen.t) seen.lent.push_back(std::move(seen.t));
    seen.t = load();
    seen.table = id_;
    seen.version = v;
  }
  return *static_cast<const Table*>(seen.t.get());
}

std::shared_ptr<const userSession> userTable::GetUser(const UUID& user) const {
  const Table& t = current();
  auto it = t.find(user);
  return it == t.end() ? nullptr : it->second;
}

userTable::loan userTable::LendUser(const UUID& user) const {
  const Table& t = current();
  auto it = t.find(user);
  if (it == t.end()) return {};
  seen.loans++;
  return loan(it->second.get(), true);
}

userTable::loan& userTable::loan::operator=(loan&& o) noexcept {
  if (this != &o) {
    this->~loan();
    user_ = o.user_;
    pinned_ = o.pinned_;
    o.user_ = nullptr;
    o.pinned_ = false;
  }
  return *this;
}

userTable::loan::~loan() {
  if (!pinned_) return;
  pinned_ = false;
  if (--seen.loans == 0 && !seen.lent.empty()) {
    // Out of the thread's record before the tables go: what their entries
    // free may look a user up again.
    auto lent = std::move(seen.lent);
    seen.lent.clear();
  }
}

const userTable& userTable::empty() {
  static usageMeter* meter = new usageMeter(0);
  static const userTable* table = new userTable(*meter);
  return *table;
}

sessionQuota::sessionQuota(size_t per_user) : per_user_(per_user ? per_user : kDefaultPerUser) {}

std::shared_ptr<void> sessionQuota::admit(const UUID& user) {
  {
    std::lock_guard lock(state_->mu);
    size_t& n = state_->held[user];
    if (n >= per_user_) {
      if (n == 0) state_->held.erase(user);
      return nullptr;
    }
    n++;
  }
  // The ticket keeps the state (a session may outlive its relay's inbound);
  // it points at it only to test as set, and frees nothing.
  return std::shared_ptr<void>(state_.get(), [state = state_, user](void*) {
    std::lock_guard lock(state->mu);
    auto it = state->held.find(user);
    if (it != state->held.end() && --it->second == 0) state->held.erase(it);
  });
}

size_t sessionQuota::held(const UUID& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->held.find(user);
  return it == state_->held.end() ? 0 : it->second;
}

}  // namespace velkor::protocol::vrn::server
