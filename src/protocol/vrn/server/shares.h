// Places of a pool shared by users (the relay's stream slots, its relayed
// flows). Each user holds at most its share. When the pool is full, a user
// that holds at least two places fewer than the one holding most takes that
// holder's oldest place, whose reclaim runs (it closes what held it): the
// refusals fall on whoever holds most, and a user below its share is served
// however the others filled the pool. A place is held by the ticket take
// gave for as long as any copy of it lives, also past the pool.
//
// Thread-safe; reclaims run with no lock held.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/uuid/uuid.h"

namespace velkor::protocol::vrn::server {

using common::uuid::UUID;

class placeShares {
 public:
  // per_user 0: the whole pool.
  placeShares(size_t total, size_t per_user);

  enum class refusal { kNone, kUserFull, kPoolFull };
  struct taken {
    std::shared_ptr<void> ticket;  // none when refused
    refusal why = refusal::kNone;
  };
  // reclaim: what ends the place's holder when another user takes the place.
  taken take(const UUID& user, std::function<void()> reclaim);

  size_t held(const UUID& user) const;
  size_t held() const;
  size_t total() const { return total_; }
  size_t perUser() const { return per_user_; }

 private:
  struct place;
  struct state {
    mutable std::mutex mu;
    std::map<UUID, std::list<place*>> users;  // each user's places, oldest first
    size_t held = 0;
  };
  struct place {
    UUID user;
    std::function<void()> reclaim;
    std::list<place*>::iterator at;
    bool taken_away = false;  // reclaimed: no longer in its user's list
  };

  const size_t total_;
  const size_t per_user_;
  const std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace velkor::protocol::vrn::server
