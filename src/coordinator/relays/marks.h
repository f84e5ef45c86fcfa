// Relay health's timed memory: the unavailable marks on relay route keys
// (each lifted by its own timer), the interfaces where a relay check worked
// lately, and the down streaks that lengthen a relay's hold.
//
// Locks: marks_mu_, checks_mu_ and down_mu_ are leaf locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace velkor::coordinator {

class RelayMarks : public std::enable_shared_from_this<RelayMarks> {
 public:
  explicit RelayMarks(runtime::Clock& clock) : clock_(clock) {}

  // Unavailable marks.
  void markRelayRouteUnavailable(const std::string& key, runtime::Duration d);
  bool isRelayRouteUnavailable(const std::string& key);
  void clearRelayRouteUnavailable(const std::string& key);
  // Lifts the marks of the keys that end no later than held.
  void releaseUpTo(const std::vector<std::string>& keys, runtime::MonoTime held);

  // Where the relay check answered: an (interface, IP version, transport)
  // proven within a window.
  void noteRelayCheckWorks(const std::string& iface, int ver, const std::string& transport);
  bool relayCheckProven(const std::string& iface, int ver, const std::string& transport, runtime::Duration window);

  // A relay found down: how long it stays down (doubling with the streak
  // up to the cap) and whether this note started the hold.
  std::pair<runtime::Duration, bool> noteRelayDown(const std::string& relay_id, runtime::MonoTime now);
  void forgetRelayDown(const std::string& relay_id);

 private:
  runtime::Clock& clock_;

  std::mutex marks_mu_;
  std::map<std::string, runtime::MonoTime, std::less<>> unavail_until_;

  std::mutex checks_mu_;
  std::map<std::string, runtime::MonoTime> check_worked_at_;

  struct DownState {
    int streak = 0;
    runtime::MonoTime until{};
  };
  std::mutex down_mu_;
  std::map<std::string, DownState> down_;
};

}  // namespace velkor::coordinator
