/*
 * Tells the relay which legs a session has and repeats the message until it is acknowledged or
 * given up on. tickLegList turns the live legs into sorted entries and a signature, lets due
 * decide under the state's mu whether a generation goes out now, and then sends one copy per leg
 * with the mutex released. noteLegListAck feeds the answers into the same state, which ends the
 * resends. The codecs keep no state and place big-endian numbers at fixed offsets.
 */
#include "protocol/vrn/wire/leglist.h"

#include <algorithm>
#include <cstring>

#include "runtime/task.h"

namespace velkor::protocol::vrn::wire {

namespace {

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | p[i];
  return v;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}
// The size is tested first, so memcmp never reads past a payload shorter than the tag.
bool hasTag(std::span<const uint8_t> p, std::string_view tag) {
  return p.size() >= tag.size() && std::memcmp(p.data(), tag.data(), tag.size()) == 0;
}

// The wait doubles with each resend: an unanswered version goes out at 0, 1 and 3 s, and the third
// send is the last.
constexpr runtime::Duration kFirstRetry = std::chrono::seconds(1);
constexpr runtime::Duration kVersionSpacing = std::chrono::seconds(1);
constexpr int kMaxTries = 3;

}  // namespace

std::vector<uint8_t> encodeLegList(uint32_t generation, uint64_t carrying_leg, std::span<const legListEntry> entries) {
  size_t count = std::min(entries.size(), kLegListMaxEntries);
  std::vector<uint8_t> out(kLegListHeaderLen + kLegListEntryLen * count);
  std::memcpy(out.data(), kLegListTag.data(), kLegListTag.size());
  // The 12-byte tag puts the generation at 12, the carrying leg at 16 and the count at 24; entries
  // start at 25.
  putU32(&out[12], generation);
  putU64(&out[16], carrying_leg);
  out[24] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; i++) {
    uint8_t* e = &out[kLegListHeaderLen + kLegListEntryLen * i];
    putU64(e, entries[i].id);
    e[8] = entries[i].role;
    e[9] = entries[i].net;
  }
  return out;
}

std::array<uint8_t, kLegListAckLen> encodeLegListAck(uint32_t generation) {
  std::array<uint8_t, kLegListAckLen> out{};
  std::memcpy(out.data(), kLegListAckTag.data(), kLegListAckTag.size());
  putU32(&out[13], generation);
  return out;
}

std::optional<decodedLegList> decodeLegList(std::span<const uint8_t> payload) {
  if (!hasTag(payload, kLegListTag)) return std::nullopt;
  auto rest = payload.subspan(kLegListTag.size());
  // At least 13 bytes must follow the tag, or reading the count at payload[24] would run past the
  // end.
  if (rest.size() < kLegListHeaderLen - kLegListTag.size()) return std::nullopt;
  size_t count = payload[24];
  if (count > kLegListMaxEntries) return std::nullopt;
  // The length must match exactly: a count of 2 needs 13 + 20 = 33 bytes after the tag, 45 in
  // total.
  if (rest.size() != 13 + kLegListEntryLen * count) return std::nullopt;
  decodedLegList out;
  out.generation = getU32(&payload[12]);
  out.carrying_leg = getU64(&payload[16]);
  out.entries.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const uint8_t* e = &payload[kLegListHeaderLen + kLegListEntryLen * i];
    out.entries.push_back({getU64(e), e[8], e[9]});
  }
  return out;
}

std::optional<uint32_t> decodeLegListAck(std::span<const uint8_t> payload) {
  if (payload.size() != kLegListAckLen || !hasTag(payload, kLegListAckTag)) return std::nullopt;
  return getU32(&payload[13]);
}

uint8_t legListState::netOf(const std::string& iface) {
  auto it = nets_.find(iface);
  if (it != nets_.end()) return it->second;
  auto n = static_cast<uint8_t>(nets_.size());
  nets_.emplace(iface, n);
  return n;
}

// An unchanged signature is a resend of the current version and a different one starts the next
// version. A refused call leaves the signature, version and send time alone, so the caller simply
// asks again on its next tick.
std::pair<uint32_t, bool> legListState::due(const std::string& signature, runtime::MonoTime now) {
  if (unsupported_) return {0, false};
  if (signature == sig_) {
    if (acked_ >= version_) return {0, false};
    // Checked before the wait, so the first call after the third send already gives up. A relay
    // that has acknowledged any version only loses this one; one that never did is marked
    // unsupported, and no later change is sent to it.
    if (tries_ >= kMaxTries) {
      if (!ever_acked_) unsupported_ = true;
      return {0, false};
    }
    if (sent_at_ && now - *sent_at_ < retry_in_) return {0, false};
    retry_in_ *= 2;
  } else {
    // A new picture waits until 1 s after the last send of any version.
    if (sent_at_ && now - *sent_at_ < kVersionSpacing) return {0, false};
    sig_ = signature;
    version_++;
    tries_ = 0;
    retry_in_ = kFirstRetry;
  }
  tries_++;
  sent_at_ = now;
  return {version_, true};
}

uint32_t legListState::version() {
  std::lock_guard lock(mu);
  return version_;
}
uint32_t legListState::acked() {
  std::lock_guard lock(mu);
  return acked_;
}
bool legListState::everAcked() {
  std::lock_guard lock(mu);
  return ever_acked_;
}
bool legListState::unsupported() {
  std::lock_guard lock(mu);
  return unsupported_;
}

void noteLegListAck(legListState& state, uint32_t generation) {
  std::lock_guard lock(state.mu);
  // Accepts only a generation above the last acknowledged and not above the newest one issued, so
  // late, repeated and invented acks change nothing. An ack that arrives after unsupported_ is set
  // does not clear it.
  if (state.acked_ < generation && generation <= state.version_) {
    state.acked_ = generation;
    state.ever_acked_ = true;
  }
}

std::pair<std::vector<legListEntry>, std::string> sessionLegs(std::span<const legListLeg> legs,
                                                              const std::function<uint8_t(const std::string&)>& netOf) {
  std::vector<legListEntry> entries;
  entries.reserve(legs.size());
  // Interfaces are numbered in the order of the given list, before the sort below.
  for (const auto& leg : legs) entries.push_back({leg.id, static_cast<uint8_t>(leg.backup ? 1 : 0), netOf(leg.iface)});
  // Sorting keeps the signature the same when the carrier merely reorders its legs, which would
  // otherwise count as a new version.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::string sig;
  for (const auto& e : entries) {
    sig += std::to_string(e.id);
    sig += ':';
    sig += std::to_string(e.role);
    sig += ':';
    sig += std::to_string(e.net);
    sig += ',';
  }
  return {std::move(entries), std::move(sig)};
}

void tickLegList(legListState& state, std::span<const legListLeg> legs, const RelayFlow& flow,
                 runtime::MonoTime now, runtime::Clock& clock, const legListSend& send, const taskStarter& start) {
  if (legs.empty()) return;
  std::vector<legListEntry> entries;
  std::pair<uint32_t, bool> d;
  {
    // The lock covers numbering and decision together and ends before the sends: a start that runs
    // jobs inline may lead back to noteLegListAck, which takes the same non-recursive mutex.
    std::lock_guard lock(state.mu);
    auto [e, sig] = sessionLegs(legs, [&](const std::string& iface) { return state.netOf(iface); });
    entries = std::move(e);
    d = state.due(sig, now);
  }
  if (!d.second) return;
  Socksaddr destination = relayPacketDestination(flow, nullptr);
  for (size_t i = 0; i < legs.size(); i++) {
    // The copies share a generation but not a packet id, and each names the leg it travels on.
    UUID packet_id = common::uuid::NewV6(clock);
    // Each copy is built before its task starts and belongs to that task.
    auto job = [send, i, destination, packet_id,
                message = encodeLegList(d.first, legs[i].id, entries)]() mutable {
      // The message is moved out, so a job is good for one run.
      send(i, destination, packet_id, std::move(message));
    };
    if (start) {
      start(std::move(job));
    } else {
      runtime::Go(std::move(job), {.name = "vrn-leg-list"});
    }
  }
}

}  // namespace velkor::protocol::vrn::wire
