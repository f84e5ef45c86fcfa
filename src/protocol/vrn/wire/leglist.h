// The leg list: the control message through which the client tells the relay
// which legs belong to a session, which are standbys and which share a
// network interface, and its acknowledgement. Both ride as payloads of
// ordinary relay packets.
//
//   list: "VELKOR-LEGS1" generation(4) carrying-leg(8) count(1) [id(8) role(1) net(1)]*count
//   ack:  "VELKOR-LEGSOK" generation(4)
//
// A session holds one legListState; its mu guards every field. tickLegList
// runs on the session's keepalive task, noteLegListAck on the leg readers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/vrn/wire/wire.h"
#include "runtime/clock.h"

namespace velkor::protocol::vrn::wire {

inline constexpr std::string_view kLegListTag = "VELKOR-LEGS1";
inline constexpr std::string_view kLegListAckTag = "VELKOR-LEGSOK";
inline constexpr size_t kLegListMaxEntries = 32;
inline constexpr size_t kLegListHeaderLen = 25;
inline constexpr size_t kLegListEntryLen = 10;
inline constexpr size_t kLegListAckLen = 17;

struct legListEntry {
  uint64_t id = 0;
  uint8_t role = 0;  // 1 for a standby
  uint8_t net = 0;   // the session's number for the leg's interface
  bool operator==(const legListEntry&) const = default;
};

// At most the first 32 entries go into the message.
std::vector<uint8_t> encodeLegList(uint32_t generation, uint64_t carrying_leg, std::span<const legListEntry> entries);
std::array<uint8_t, kLegListAckLen> encodeLegListAck(uint32_t generation);

struct decodedLegList {
  uint32_t generation = 0;
  uint64_t carrying_leg = 0;
  std::vector<legListEntry> entries;
};
// Exactly 25 + 10 × count bytes with count ≤ 32; nothing for anything else.
std::optional<decodedLegList> decodeLegList(std::span<const uint8_t> payload);
// The generation of a payload that is exactly an acknowledgement.
std::optional<uint32_t> decodeLegListAck(std::span<const uint8_t> payload);

class legListState {
 public:
  std::mutex mu;

  // Under mu. Numbers follow first appearance and are never reused.
  uint8_t netOf(const std::string& iface);
  // Under mu. The generation to send and whether a send is due now; the only
  // place where versions arise and sends are counted.
  std::pair<uint32_t, bool> due(const std::string& signature, runtime::MonoTime now);

  // Readers for tests and reports; they take mu.
  uint32_t version();
  uint32_t acked();
  bool everAcked();
  bool unsupported();

 private:
  friend void noteLegListAck(legListState& state, uint32_t generation);

  std::string sig_;
  uint32_t version_ = 0;
  uint32_t acked_ = 0;
  bool ever_acked_ = false;
  bool unsupported_ = false;
  std::optional<runtime::MonoTime> sent_at_;
  runtime::Duration retry_in_{};
  int tries_ = 0;
  std::map<std::string, uint8_t> nets_;
};

// Takes the state's mu.
void noteLegListAck(legListState& state, uint32_t generation);

// What the leg list reads of a live leg.
struct legListLeg {
  uint64_t id = 0;
  bool backup = false;
  std::string iface;
};

// Entries sorted by leg id and the signature over all of them
// ("id:role:net," each), also beyond the 32 a message carries.
std::pair<std::vector<legListEntry>, std::string> sessionLegs(std::span<const legListLeg> legs,
                                                              const std::function<uint8_t(const std::string&)>& netOf);

// The carrier's single-leg write: (leg index in the given list, destination,
// packet id, message). Each copy runs on a task of its own.
using legListSend = std::function<void(size_t leg, const Socksaddr& destination, const UUID& packet_id,
                                       std::vector<uint8_t> message)>;
using taskStarter = std::function<void(std::function<void()>)>;

// Sends the list on every leg when it is due. `legs` is the copy of the
// carrier's leg list taken under its read lock.
void tickLegList(legListState& state, std::span<const legListLeg> legs, const RelayFlow& flow,
                 runtime::MonoTime now, runtime::Clock& clock, const legListSend& send,
                 const taskStarter& start = nullptr);

}  // namespace velkor::protocol::vrn::wire
