#include "protocol/vrn/server/users.h"

namespace velkor::protocol::vrn::server {

std::shared_ptr<const userSession> userTable::entry(const userConfig& c) {
  auto s = std::make_shared<userSession>();
  s->userID = c.userID;
  s->sessionID = c.sessionID;
  s->routes = c.routes;
  s->protocol = c.protocol;
  s->usage = meter_.counters(c.userID);
  return s;
}

std::shared_ptr<const userTable::Table> userTable::load() const {
  std::lock_guard lock(mu_);
  return table_;
}

void userTable::UpdateUsers(std::span<const userConfig> users) {
  auto next = std::make_shared<Table>();
  for (const auto& u : users) (*next)[u.userID] = entry(u);
  std::lock_guard lock(mu_);
  table_ = std::move(next);
}

void userTable::CreateUser(const userConfig& user) {
  auto e = entry(user);
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  (*next)[user.userID] = std::move(e);
  table_ = std::move(next);
}

void userTable::DeleteUser(const UUID& user) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  next->erase(user);
  table_ = std::move(next);
}

std::shared_ptr<const userSession> userTable::GetUser(const UUID& user) const {
  auto t = load();
  auto it = t->find(user);
  return it == t->end() ? nullptr : it->second;
}

}  // namespace velkor::protocol::vrn::server
