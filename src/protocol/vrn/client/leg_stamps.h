// The stamps of a relay session's legs: the last receive (or the seed a
// leg starts with) and the last send of each leg, when its reader started,
// the repair's marks and the session's datagram counts. legStamps is the
// value the repair decides on; legStampBook keeps it for the session's
// tasks under one leaf lock (pathLiveMu): the readers stamp receives, the
// carrier's sends, the repair its marks. The flap table's lock may be taken
// while it is held; nothing else is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "protocol/vrn/client/carrier.h"

namespace velkor::protocol::vrn::client {

using runtime::Duration;
using runtime::MonoTime;

inline constexpr Duration kPathLiveWindow = std::chrono::seconds(12);
inline constexpr Duration kLegDeliveringWindow = std::chrono::seconds(5);
inline constexpr Duration kStandbyAnswered = std::chrono::seconds(3);

struct legStamps {
  std::map<uint64_t, MonoTime> lastRecv;  // a real receive, or the seed a leg starts with
  std::set<uint64_t> seeded;              // lastRecv is only the seed
  std::map<uint64_t, MonoTime> lastSend;
  std::map<uint64_t, MonoTime> legSince;  // when the leg's reader started; gone once its death is booked
  std::set<uint64_t> blackholed;          // judged blackholed: the refresh replaces it
  std::set<uint64_t> blackout;            // went through a blackout: its return is watched
  uint64_t recvTotal = 0;                 // datagrams read on all legs
  uint64_t sendTotal = 0;                 // sends on all legs
  uint64_t sentAtRecv = 0;                // sendTotal at the last receive

  // A real receive since the leg started or was promoted.
  bool delivered(uint64_t id) const { return lastRecv.contains(id) && !seeded.contains(id); }
  // Something sent or received within 12 s; a backup lives by its sends.
  bool live(const relayPath& leg, MonoTime now) const;
  // Not blackholed and a receive, seeded or real, at most 5 s ago.
  bool delivering(uint64_t id, MonoTime now) const;
  // Not blackholed and a real receive less than 5 s ago (what the shared routes publish).
  bool deliveredRecently(uint64_t id, MonoTime now) const;
  // A real receive at most 3 s ago (a standby that answers).
  bool answered(uint64_t id, MonoTime now) const;
  // A real receive after since.
  bool answeredSince(uint64_t id, MonoTime since) const;
  // A receive, seeded or real, at most d ago.
  bool heardWithin(uint64_t id, MonoTime now, Duration d) const;

  // The seed a leg starts with (and gets when promoted): counts as a receive,
  // not as a delivery.
  void seed(uint64_t id, MonoTime now);
  void sent(uint64_t id, MonoTime now);
  // Everything of the leg.
  void forget(uint64_t id);
};

class legStampBook {
 public:
  // The seed (markRecv); started also notes the reader's start.
  void markRecv(uint64_t id, MonoTime now);
  void started(uint64_t id, MonoTime now);
  // A datagram that proved the session; true for the first after a seed.
  bool markRead(uint64_t id, MonoTime now);
  void markSend(uint64_t id, MonoTime now);
  void forget(uint64_t id);
  legStamps copy() const;
  // Runs edit under the lock; edit calls nothing foreign.
  void edit(const std::function<void(legStamps&)>& edit);
  bool delivering(uint64_t id, MonoTime now) const;

  std::atomic<int64_t> lastLegRead{0};   // clock nanoseconds; 0: never
  std::atomic<int64_t> lastDownlink{0};  // clock nanoseconds; 0: never

 private:
  mutable std::mutex mu_;  // pathLiveMu: a leaf
  legStamps st_;           // guarded by mu_
};

}  // namespace velkor::protocol::vrn::client
