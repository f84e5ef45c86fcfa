// The leg record of one route session, made by the client's first leg list:
// which client legs each source or carrier carries, their roles (1 is a
// standby), the internet each runs over, whether they carried data since
// their role was set, and when they were first missing from a list. It
// decides which keys get the downlink and which carriers the client left.
//
// Not locked itself: every call runs under the route session's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/vrn/server/route_session.h"

namespace velkor::protocol::vrn::server {

// A listed leg keeps the downlink this long after it left the list; its key
// expires then.
inline constexpr runtime::Duration kLegLeftGrace = std::chrono::seconds(4);
// A leg missing from lists this long is deleted by the next newer list.
inline constexpr runtime::Duration kLegForgetAfter = std::chrono::seconds(60);
inline constexpr uint8_t kStandbyRole = 1;
// The most legs a record holds: a list names at most 32, the rest are legs
// that left, the oldest of which go first past this.
inline constexpr size_t kLegRecordMax = 256;

struct relayLeg {
  uint8_t role = 0;
  uint8_t net = 0;
  bool active = false;
  std::optional<runtime::MonoTime> leftAt;
};

class relayLegRecord final : public relayLegs {
 public:
  // A newer generation replaces roles and nets; any list attaches its
  // carrying leg to the key it came over.
  void apply(uint32_t generation, uint64_t carrying_leg, std::span<const wire::legListEntry> entries,
             runtime::MonoTime now, const legKey& key);
  void noteData(const legKey& key);
  bool standbyOnly(const legKey& key) const;
  uint32_t version() const { return version_; }
  size_t legsForTest() const { return byID_.size(); }

  std::optional<uint8_t> netOf(const legKey& key) const override;
  bool downlinkTo(const legKey& key, runtime::MonoTime now) const override;
  bool expired(const legKey& key, runtime::MonoTime now) const override;
  void forget(const legKey& key) override;

 private:
  static std::string keyText(const legKey& key);
  // The ids of the key that byID_ still holds.
  std::vector<const relayLeg*> listed(const legKey& key) const;

  uint32_t version_ = 0;
  std::map<std::string, std::vector<uint64_t>> ids_;
  std::map<uint64_t, relayLeg> byID_;
};

}  // namespace velkor::protocol::vrn::server
