// Memories of failed relay entries. The outbound keeps one entryMemory that
// all its sessions and the leg dialing share: a failure cools the entry for
// 30 s doubling to 300 s, a record is forgotten 10 min after its last
// failure, and after a cool-down one trial dial per 10 s is let through.
// Each session's carrier owns one entryCooldowns: its own cool-downs (15 s
// doubling to 300 s, or a length the caller picks) and the small reports to
// the coordinator that go with a failed entry.
//
// Keys: interface + "|" (when named), the entry host (IPv4-mapped written as
// IPv4, else the domain), "/tcp" or "/udp". An empty host is never stored.
// Every operation takes `now`; nothing here reads a clock except the record's
// own helpers, which use the clock the record was made with.
//
// entryMemory::mu_ guards its map for each whole operation; entryCooldowns::
// mu_ guards the per-session maps. Neither lock is held while a coordinator
// contract, the flap tracking or a logger is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/coordinator.h"
#include "adapter/inbound.h"
#include "common/logger/logger.h"
#include "common/metadata/addr.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::protocol::vrn::client::plan {

using common::metadata::Socksaddr;
using runtime::Duration;
using runtime::MonoTime;

inline constexpr Duration kEntryCoolBase = std::chrono::seconds(30);
inline constexpr Duration kEntryCoolMax = std::chrono::seconds(300);
inline constexpr Duration kEntryForget = std::chrono::minutes(10);
inline constexpr Duration kEntryTrial = std::chrono::seconds(10);
inline constexpr Duration kSessionCoolBase = std::chrono::seconds(15);
inline constexpr Duration kSessionCoolMax = std::chrono::seconds(300);
inline constexpr Duration kSilentCool = std::chrono::seconds(8);

// The entry's host text: the IP (IPv4-mapped as IPv4) or the domain.
std::string entryHost(const Socksaddr& entry);
std::string relayEntryCoolKey(std::string_view iface, const Socksaddr& entry, bool isTCP);

struct entryFailure {
  int fails = 0;
  MonoTime last{};   // zero: never failed
  MonoTime until{};  // end of the cool-down
  MonoTime trial{};  // end of the trial window; zero: none
};

class entryMemory {
 public:
  // One failure; the cool-down now in force (0 for an empty key).
  Duration failed(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime now);
  bool leftOut(const std::string& key, MonoTime now);
  // Whether a dial may go ahead now; grants the trial after a cool-down.
  bool take(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime now);
  void worked(std::string_view iface, const Socksaddr& entry, bool isTCP);
  // Forgets everything; true when some record was still cooling.
  bool clear(MonoTime now);

 private:
  std::mutex mu_;
  std::map<std::string, entryFailure> m_;  // guarded by mu_
};

// Entries marked silent for every session of the process (a leg through them
// stayed silent); expired marks are removed when read.
void shareEntrySilent(std::string_view iface, const Socksaddr& entry, bool isTCP, MonoTime until);
bool sharedEntrySilent(const std::string& key, MonoTime now);
// True when there were marks.
bool clearSharedSilentEntries();

// The process-wide interface flap tracking, as the cool-downs use it. The
// tracking itself lives with the leg health code; without one nothing is
// noted.
class ifaceFlapTracker {
 public:
  virtual ~ifaceFlapTracker() = default;
  // Whether the interface is now held, and until when.
  virtual std::pair<bool, MonoTime> noteIfaceLegFailed(std::string_view iface, const Socksaddr& entry, bool isTCP,
                                                       MonoTime now) = 0;
  virtual void clearIfaceFlaps() = 0;
};

// Runs fn on a task of its own; tests pass an inline starter.
using taskStarter = std::function<void(std::function<void()>)>;
taskStarter defaultTaskStarter();

// The per-session cool-downs and reports a carrier owns.
class entryCooldowns {
 public:
  struct Options {
    std::shared_ptr<adapter::Coordinator> coordinator;  // may be null
    std::shared_ptr<const adapter::InboundContext> metadata;  // may be null
    std::shared_ptr<entryMemory> failed;                 // the outbound's; may be null
    std::shared_ptr<ifaceFlapTracker> flaps;             // may be null
    std::shared_ptr<common::logger::ContextLogger> logger;  // may be null
    runtime::Context ctx;
    runtime::Clock* clock = nullptr;  // null: the system clock
    taskStarter start;                // null: a new task
  };
  explicit entryCooldowns(Options o);

  Duration nextFailCooldown(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void entryWorked(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void coolEntry(std::string_view iface, const Socksaddr& entry, bool isTCP, Duration d);
  void markEntryFailed(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void coolEntryHere(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void markEntrySilent(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void noteIfaceFailure(std::string_view iface, const Socksaddr& entry, bool isTCP);
  void reportDeadEntry(std::string_view iface, const Socksaddr& entry);
  void legsRunningOut(std::string_view reason);
  void recheckEntry(const Socksaddr& entry);
  bool shouldSkipEntry(std::string_view iface, const Socksaddr& entry, bool isTCP);
  bool clearEntryCooldowns();
  bool retryEveryEntry();

  const std::shared_ptr<entryMemory>& memory() const { return o_.failed; }
  MonoTime now() const { return clock_->Now(); }

 private:
  Options o_;
  runtime::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, MonoTime> coolUntil_;  // guarded by mu_
  std::map<std::string, int> fails_;           // guarded by mu_
};

}  // namespace velkor::protocol::vrn::client::plan
