/*
 * Turns copies of a session's send and receive stamps into verdicts on its legs. deadBySilence
 * runs silentLegs with a long and a short window; its short list then feeds addGapStrikes, which
 * may add repeat offenders to the dead list. The remaining functions judge the downlink as a
 * whole, count received datagrams, and pace start-overs and swaps. Nothing is stored here: the gap
 * states belong to the caller and must be passed in again on each pass.
 */
#include "protocol/vrn/client/leg_repair.h"

#include "protocol/vrn/client/client.h"

#include <algorithm>
#include <optional>

namespace velkor::protocol::vrn::client {

namespace {

bool within(const std::map<uint64_t, MonoTime>& stamps, uint64_t id, MonoTime now, Duration d) {
  auto it = stamps.find(id);
  return it != stamps.end() && now - it->second <= d;
}

bool listed(const std::vector<relayPath>& legs, uint64_t id) {
  return std::any_of(legs.begin(), legs.end(), [&](const relayPath& l) { return l.id == id; });
}

}  // namespace

std::vector<relayPath> silentLegs(const std::vector<relayPath>& legs, const std::map<uint64_t, MonoTime>& send,
                                  const std::map<uint64_t, MonoTime>& recv, const std::set<uint64_t>& skip,
                                  MonoTime fallbackStart, MonoTime now, Duration window) {
  std::vector<relayPath> out;
  for (const auto& l : legs) {
    if (l.backup || skip.contains(l.id) || !within(send, l.id, now, kSendingNow)) continue;
    auto it = recv.find(l.id);
    const MonoTime since = it != recv.end() ? it->second : fallbackStart;
    if (now - since < window) continue;
    // Silence only counts while another leg hears the relay.
    const bool otherHears = std::any_of(legs.begin(), legs.end(), [&](const relayPath& o) {
      // The search covers the full list, so a standby or a skipped leg can vouch for the relay
      // although neither is ever reported silent itself.
      return o.id != l.id && within(recv, o.id, now, kSendingNow);
    });
    if (otherHears) out.push_back(l);
  }
  return out;
}

void addGapStrikes(std::map<uint64_t, legGapState>& gaps, std::vector<relayPath>& dead,
                   const std::vector<relayPath>& silent8, const std::vector<relayPath>& all, MonoTime now) {
  std::erase_if(gaps, [&](const auto& kv) { return !listed(all, kv.first); });
  // Taken before the loop, so a leg that arrives dead is not added twice. Legs added below are not
  // in it, which relies on all listing each id once.
  std::set<uint64_t> deadOnEntry;
  for (const auto& l : dead) deadOnEntry.insert(l.id);
  for (const auto& l : all) {
    if (!listed(silent8, l.id)) {
      if (auto it = gaps.find(l.id); it != gaps.end()) it->second.open = false;
      continue;
    }
    legGapState& g = gaps[l.id];
    // Only the pass that opens a spell records a start; otherwise three passes within one long
    // spell would count as three gaps.
    if (!g.open) {
      g.open = true;
      std::erase_if(g.at, [&](MonoTime t) { return now - t > kGapMemory; });
      g.at.push_back(now);
    }
    if (g.at.size() >= kGapStrikes && !deadOnEntry.contains(l.id)) dead.push_back(l);
  }
}

std::pair<std::vector<relayPath>, std::vector<relayPath>> deadBySilence(const std::vector<relayPath>& legs,
                                                                        const legStamps& stamps,
                                                                        const std::set<uint64_t>& skip,
                                                                        MonoTime openedAt, MonoTime now) {
  auto dead = silentLegs(legs, stamps.lastSend, stamps.lastRecv, skip, openedAt, now, kDeadSilence);
  auto silent8 = silentLegs(legs, stamps.lastSend, stamps.lastRecv, skip, openedAt, now, kGapSilence);
  // A leg that never heard the relay is dead after 8 s already.
  for (const auto& l : silent8)
    if (!stamps.delivered(l.id) && !listed(dead, l.id)) dead.push_back(l);
  return {std::move(dead), std::move(silent8)};
}

bool downlinkBlackholed(const std::vector<uint64_t>& ids, const std::map<uint64_t, MonoTime>& send,
                        const std::map<uint64_t, MonoTime>& recv, MonoTime since, MonoTime now) {
  if (ids.empty() || now - since < kDownlinkSilence) return false;
  std::optional<MonoTime> lastSend;
  MonoTime lastRecv = since;
  for (uint64_t id : ids) {
    if (auto it = send.find(id); it != send.end() && (!lastSend || it->second > *lastSend)) lastSend = it->second;
    if (auto it = recv.find(id); it != recv.end()) lastRecv = std::max(lastRecv, it->second);
  }
  // The send must be newer than the last receive and still fresh. With a receive at 100 s and a
  // send at 110 s, 112 s gives true; without another send it turns false at 122 s.
  return lastSend && now - lastRecv >= kDownlinkSilence && *lastSend > lastRecv && now - *lastSend < kDownlinkSilence;
}

uint64_t recvBefore(const std::vector<relayFlowSample>& flow, MonoTime t, Duration window, bool trimmed) {
  const relayFlowSample* end = nullptr;
  uint64_t base = 0;
  bool based = false;
  // Samples must be in time order, as the last match wins. For t = 4 s and a 3 s window, the total
  // at 1 s is subtracted from the one at 5 s.
  for (const auto& s : flow) {
    if (s.at <= t + std::chrono::seconds(1)) end = &s;
    if (s.at <= t - window) {
      base = s.total;
      based = true;
    }
  }
  if (trimmed && !based) return 0;
  return end != nullptr && end->total >= base ? end->total - base : 0;
}

Duration startOverBackOff(int made) {
  Duration d = startOverBaseDelay;
  // The loop stops once the cap is reached, so a large count cannot overflow the delay. From 2 s,
  // four start-overs reach 32 s, returned as 30 s.
  for (int i = 0; i < made && d < kStartOverMax; i++) d *= 2;
  return std::min(d, kStartOverMax);
}

std::pair<std::string, size_t> swapCap(size_t k, size_t v) {
  std::string shortage;
  // Signed, so more failing than active legs gives a negative rest instead of a huge one. With 5
  // active and 4 failing, one leg is left: the shortage is reported and two are swapped.
  const long left = long(k) - long(v);
  if (left <= 0 || (left == 1 && k >= 2)) {
    shortage = "is about to run out of legs (" + std::to_string(v) + " of " + std::to_string(k) + " failing)";
  }
  return {shortage, std::min(v, std::max<size_t>(1, k / 2))};
}

}  // namespace velkor::protocol::vrn::client
