// The relay end's user table: one entry per configured user session, swapped
// whole. Operations that already looked a user up keep that entry.
#pragma once

#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/uuid/uuid.h"
#include "option/protocol.h"
#include "protocol/vrn/server/usage.h"

namespace velkor::protocol::vrn::server {

struct userSession {
  UUID userID;
  UUID sessionID;  // the key of every code the user's client computes
  uint8_t routes = 0;
  std::shared_ptr<const option::VelkorProtocol> protocol;  // pipe tuning; none for the defaults
  std::shared_ptr<usageCounters> usage;
};

// What a configured user brings ("user_id", "session_id", "routes").
struct userConfig {
  UUID userID;
  UUID sessionID;
  uint8_t routes = 0;
  std::shared_ptr<const option::VelkorProtocol> protocol = nullptr;
};

// A user whose session id is the nil UUID (or missing, which reads as it)
// would let anyone who sends sixteen zero bytes as the key relay as that
// user: refused, naming the field after where ("users[2].").
Error checkUserConfig(const userConfig& user, std::string_view where = {});

class userTable {
 public:
  explicit userTable(usageMeter& meter);

  // Later entries with the same user id win. A list with a refused entry
  // changes nothing; the error names the entry ("users[2].session_id: ...").
  Error UpdateUsers(std::span<const userConfig> users);
  // A refused entry changes nothing.
  Error CreateUser(const userConfig& user);
  void DeleteUser(const UUID& user);
  std::shared_ptr<const userSession> GetUser(const UUID& user) const;

  // A user's entry lent to the calling thread, with no reference taken: an
  // atomic change of a count that the loops of every core share, once per
  // datagram. The entry lives until the loan ends, whatever the table
  // does meanwhile; a change to the table is seen by the next loan, as by
  // the next GetUser. Used and ended on the thread that took it.
  class loan {
   public:
    loan() = default;
    loan(loan&& o) noexcept : user_(o.user_), pinned_(o.pinned_) { o.user_ = nullptr, o.pinned_ = false; }
    loan& operator=(loan&& o) noexcept;
    ~loan();
    const userSession* get() const { return user_; }
    const userSession* operator->() const { return user_; }
    const userSession& operator*() const { return *user_; }
    explicit operator bool() const { return user_ != nullptr; }

   private:
    friend class userTable;
    loan(const userSession* user, bool pinned) : user_(user), pinned_(pinned) {}
    const userSession* user_ = nullptr;
    bool pinned_ = false;
  };
  loan LendUser(const UUID& user) const;
  // A table that never holds a user.
  static const userTable& empty();

 private:
  using Table = std::map<UUID, std::shared_ptr<const userSession>>;
  std::shared_ptr<const userSession> entry(const userConfig& c);
  std::shared_ptr<const Table> load() const;
  // The table this thread reads now (see version_).
  const Table& current() const;

  // A new table under mu_; the version after it.
  void put(std::shared_ptr<const Table> next);

  usageMeter& meter_;
  mutable std::mutex mu_;  // guards the pointer only; the table itself is never changed
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
  // Each thread keeps the table it read last with this table's id and
  // version: a lookup for every datagram then takes no lock and moves no
  // count on a line that the loops of every core share.
  const uint64_t id_;
  std::atomic<uint64_t> version_{0};
};

// How many pipe sessions each user holds at once. A place is held by the
// ticket admit gives, for as long as any copy of it lives. Thread-safe.
class sessionQuota {
 public:
  static constexpr size_t kDefaultPerUser = 128;
  // 0: kDefaultPerUser.
  explicit sessionQuota(size_t per_user);
  // None when the user holds all of its places.
  std::shared_ptr<void> admit(const UUID& user);
  size_t held(const UUID& user) const;
  size_t perUser() const { return per_user_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<UUID, size_t> held;
  };
  const size_t per_user_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkor::protocol::vrn::server
