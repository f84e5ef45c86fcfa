// Interface flap tracking shared by every relay session of the process: an
// interface that keeps losing legs through four or more different entry
// keys (host and transport) within 60 s, while it delivers nothing itself,
// gets no new legs for 5 s, doubling per repeated hold up to 60 s; 120 s
// without a counted failure start the doubling again. An entry that fails
// on two interfaces within 60 s is the entry's fault and counts against
// neither.
//
// mu_ (the flap mutex) guards the flap records and the entry table for each
// whole operation; a session may hold its stamp lock while taking it, never
// the other way round. The delivery stamps sit under their own leaf lock so
// that writers never wait for a flap operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/vrn/client/plan/entry_memory.h"

namespace velkor::protocol::vrn::client::plan {

inline constexpr Duration kFlapWindow = std::chrono::seconds(60);
inline constexpr Duration kFlapQuiet = std::chrono::seconds(120);
inline constexpr Duration kFlapHoldBase = std::chrono::seconds(5);
inline constexpr Duration kFlapHoldMax = std::chrono::seconds(60);
inline constexpr size_t kFlapKeys = 4;
inline constexpr Duration kIfaceDeliversWindow = std::chrono::seconds(2);

class ifaceFlapTable final : public ifaceFlapTracker {
 public:
  std::pair<bool, MonoTime> noteIfaceLegFailed(std::string_view iface, const Socksaddr& entry, bool isTCP,
                                               MonoTime now) override;
  // Ends every hold; levels, failure records and the last failure stay.
  void clearIfaceFlaps() override;
  bool ifaceCoolingOff(std::string_view iface, MonoTime now);

  void noteIfaceDelivers(std::string_view iface, MonoTime now);
  // Some session saw a leg on the interface deliver within the last 2 s.
  bool ifaceDeliversNow(std::string_view iface, MonoTime now);

  // The hold level and the failure keys counted now, for tests.
  std::pair<int, size_t> stateForTesting(std::string_view iface);
  void resetForTesting();

 private:
  struct flap {
    std::map<std::string, MonoTime> fails;  // flap key -> last failure
    int level = 0;
    MonoTime until{};
    MonoTime lastFail{};
  };
  bool entryFailedElsewhere(std::string_view iface, const std::string& entryKey, MonoTime now);

  std::mutex mu_;
  std::map<std::string, flap, std::less<>> flaps_;                                    // guarded by mu_
  std::map<std::string, std::map<std::string, MonoTime, std::less<>>> entryIfaces_;  // guarded by mu_

  std::mutex deliveredMu_;  // a leaf
  std::map<std::string, MonoTime, std::less<>> delivered_;  // guarded by deliveredMu_
};

// The process's one table.
const std::shared_ptr<ifaceFlapTable>& processIfaceFlaps();

}  // namespace velkor::protocol::vrn::client::plan
