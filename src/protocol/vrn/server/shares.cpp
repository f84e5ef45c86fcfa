/*
 * Hands out places as shared_ptr tickets whose deleter gives the place back. Under one mutex each
 * user has a list of its places, oldest in front, and held is the sum of the list lengths. When
 * the pool is full, take may first move the front place out of the longest list and mark it
 * taken_away; that place's ticket then frees only its memory.
 */
#include "protocol/vrn/server/shares.h"

#include <algorithm>

namespace velkor::protocol::vrn::server {

placeShares::placeShares(size_t total, size_t per_user)
    : total_(std::max<size_t>(total, 1)), per_user_(per_user ? std::min(per_user, total_) : total_) {}

placeShares::taken placeShares::take(const UUID& user, std::function<void()> reclaim) {
  std::function<void()> reclaimed;
  auto* p = new place{user, std::move(reclaim), {}, false};
  {
    std::lock_guard lock(state_->mu);
    auto& mine = state_->users[user];
    const size_t have = mine.size();
    if (have >= per_user_) {
      if (mine.empty()) state_->users.erase(user);
      delete p;
      return {nullptr, refusal::kUserFull};
    }
    if (state_->held >= total_) {
      auto most = std::max_element(state_->users.begin(), state_->users.end(),
                                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
      // With 4 places held as 3 and 1, the second user gets one, since 3 < 1 + 2 is false, and
      // both hold 2. Its next take is refused, as 2 < 2 + 2.
      if (most == state_->users.end() || most->second.size() < have + 2) {
        if (mine.empty()) state_->users.erase(user);
        delete p;
        return {nullptr, refusal::kPoolFull};
      }
      place* oldest = most->second.front();
      most->second.pop_front();
      oldest->taken_away = true;
      reclaimed.swap(oldest->reclaim);
      if (most->second.empty()) state_->users.erase(most);
      state_->held--;
    }
    p->at = state_->users[user].insert(state_->users[user].end(), p);
    state_->held++;
  }
  // Run after the lock is released: a reclaim may drop the old ticket, whose deleter locks the
  // same mutex.
  if (reclaimed) reclaimed();
  // The ticket points at nothing it frees; it gives the place back once.
  std::shared_ptr<void> ticket(p, [st = state_](void* raw) {
    auto* pl = static_cast<place*>(raw);
    {
      std::lock_guard lock(st->mu);
      // A reclaimed place has already left its list and the count, so its iterator must not be
      // used again.
      if (!pl->taken_away) {
        auto it = st->users.find(pl->user);
        if (it != st->users.end()) {
          it->second.erase(pl->at);
          if (it->second.empty()) st->users.erase(it);
        }
        st->held--;
      }
    }
    delete pl;
  });
  return {std::move(ticket), refusal::kNone};
}

size_t placeShares::held(const UUID& user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->users.find(user);
  return it == state_->users.end() ? 0 : it->second.size();
}

size_t placeShares::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

}  // namespace velkor::protocol::vrn::server
