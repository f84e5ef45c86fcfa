/*
 * Compares the copies of each downlink packet across legs and derives per-leg and session figures
 * from them. observe feeds it: it settles packets that are due, updates stall, burst, round-trip
 * and delay figures, then files the copy under the packet's id. Settling charges the legs in the
 * second the packet first arrived. snapshot sums recent ring slots without resetting them, while
 * the two take methods hand out their totals and start over. Only takeActual expires latePings_,
 * acked_ and done_, so it has to be called regularly even when its result is not needed.
 */
#include "protocol/vrn/client/link_quality.h"

#include <algorithm>

namespace velkor::protocol::vrn::client {

namespace {

constexpr size_t kSegHeader = 24;
constexpr uint8_t kSegPush = 81;
constexpr uint8_t kSegAck = 82;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t wholeMs(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool isSet(runtime::MonoTime t) { return t.time_since_epoch().count() != 0; }

// Calls fn(offset) for each whole 24-byte header; a length that runs past
// the end or does not move the walk forward ends it.
template <class F>
void walkSegments(std::span<const uint8_t> p, F&& fn) {
  // Offsets are 64-bit so that adding a 32-bit length cannot wrap, and off never exceeds size,
  // which keeps size - off from underflowing.
  uint64_t off = 0;
  const uint64_t size = p.size();
  while (size - off >= kSegHeader) {
    // The callback sees a header before its length is checked, so a segment whose data runs past
    // the end is still reported; only the ones behind it are not.
    if (!fn(p.data() + off)) return;
    uint64_t next = off + kSegHeader + uint64_t(le32(p.data() + off + 20));
    if (next <= off || next > size) return;
    off = next;
  }
}

}  // namespace

int64_t linkSecond(runtime::MonoTime t) {
  // floor rounds down below zero too, so -0.5 s falls in second -1 and no second is twice as long.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void linkRTT::add(float ms) {
  if (n == 0 || ms < min) min = ms;
  if (n == 0 || ms > max) max = ms;
  sum += ms;
  n++;
}

linkQuality::linkQuality(PipeClock pipeMs) : pipeMs_(std::move(pipeMs)) {}

linkQuality::legBucket* linkQuality::legLink::bucket(int64_t sec) {
  // The double modulo keeps the index in 0 to 9 for negative seconds. Seconds 3607 and 3617 share
  // slot 7, so the label in sec tells them apart.
  legBucket& b = buckets[size_t(((sec % 10) + 10) % 10)];
  if (b.sec == sec) return &b;
  if (b.sec > sec) return nullptr;
  b = legBucket{};
  b.sec = sec;
  return &b;
}

void linkQuality::legLink::noteDelay(int64_t sec, int32_t delay) {
  if (legBucket* b = bucket(sec)) {
    b->delaySum += delay;
    b->delayN++;
  }
  // Minima have their own ring because they are compared over 30 s, while the other counters are
  // kept for 10 s.
  legBucket& m = delayMin[size_t(((sec % 30) + 30) % 30)];
  if (m.sec > sec) return;
  if (m.sec == sec && m.delayMinValid && delay >= m.delayMin) return;
  if (m.sec != sec) {
    m = legBucket{};
    m.sec = sec;
  }
  m.delayMin = delay;
  m.delayMinValid = true;
}

void linkQuality::addLeg(uint64_t leg, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  // A repeated call must not move since, or the leg would get a fresh grace period in
  // finishLocked.
  if (legs_.contains(leg)) return;
  legs_[leg].since = now;
}

void linkQuality::dropLeg(uint64_t leg) {
  std::lock_guard lock(mu_);
  legs_.erase(leg);
}

void linkQuality::ackLocked(uint64_t leg, legLink& l, int64_t sec, uint32_t ts, uint32_t sn, uint32_t pipeNow,
                            bool firstCopy, runtime::MonoTime now) {
  // Any copy of the acknowledgement, on any leg, settles the session ping, even if the round trip
  // is then rejected; otherwise takeActual would count it lost.
  pings_.erase(ts);
  // Unsigned subtraction survives a wrap of the clock: ts 0xFFFFFFFB and pipeNow 5 give 10. A ts
  // ahead of the clock becomes a huge value and fails the limit below.
  const uint32_t rtt = pipeNow - ts;
  if (rtt > kLinkMaxRttMs) return;
  auto lp = legPings_.find(ts);
  if (lp != legPings_.end()) {
    legPing& p = lp->second;
    // An answer that came back on another leg says nothing about the pinged one, so the ping stays
    // outstanding. In no case does a leg ping's answer go on to become a session sample.
    if (p.leg != leg || p.answered || p.lost) return;
    p.answered = true;
    if (legBucket* b = l.bucket(sec)) {
      b->rttSum += rtt;
      b->rttN++;
    }
    l.probe.add(float(rtt));
    return;
  }
  // A session ping already reported lost must not also yield a sample.
  if (latePings_.contains(ts) || !firstCopy) return;
  const uint64_t key = uint64_t(sn) << 32 | ts;
  if (acked_.contains(key)) return;
  if (acked_.size() < kLinkAckedMax) acked_[key] = now;
  actual_.add(float(rtt));
  lastActual_ = now;
}

void linkQuality::observe(uint64_t leg, std::span<const uint8_t> payload, runtime::MonoTime now,
                          const common::uuid::UUID& packet) {
  if (packet.IsZero()) return;
  // Read before locking, so the caller's clock function never runs under mu_.
  const uint32_t pipeNow = pipeMs_ ? pipeMs_() : 0;
  std::lock_guard lock(mu_);
  settleLocked(now);
  auto [it, created] = legs_.try_emplace(leg);
  legLink& l = it->second;
  if (created) l.since = now;
  const int64_t sec = linkSecond(now);

  // Silence counts as a stall only if another leg read something meanwhile. With leg 1 last read
  // at 0 ms and leg 2 at 200 ms, a read on leg 1 at 250 ms books a stall of 250 ms; if every leg
  // was quiet, nothing is booked.
  if (isSet(l.lastRead) && now - l.lastRead >= kLinkStallGap && lastAny_ > l.lastRead) {
    const int64_t gap = wholeMs(now - l.lastRead);
    if (legBucket* b = l.bucket(sec)) b->stallMs = std::max<int32_t>(b->stallMs, int32_t(std::min<int64_t>(gap, INT32_MAX)));
    l.burstFrom = now;
    l.burstCount = 0;
  }
  if (isSet(l.burstFrom)) {
    if (now - l.burstFrom > kLinkBurstWindow) {
      l.burstFrom = {};
    } else {
      l.burstCount++;
      legBucket* b = l.bucket(sec);
      // The packet that ended the stall is number one. Four packets leave no trace, the fifth
      // books one burst with 5 packets, and later ones in the window add one each.
      if (b != nullptr && l.burstCount == 5) {
        b->bursts++;
        b->burstPkts += 5;
      } else if (b != nullptr && l.burstCount > 5) {
        b->burstPkts++;
      }
    }
  }
  l.lastRead = now;
  lastAny_ = now;

  // Both states are taken before this copy is filed, so they describe earlier copies only. pend
  // stays valid for use below because nothing in between changes pending_.
  const bool wasDone = done_.contains(packet);
  auto pend = pending_.find(packet);
  const bool wasPending = pend != pending_.end();

  walkSegments(payload, [&](const uint8_t* h) {
    if (h[4] == kSegAck) ackLocked(leg, l, sec, le32(h + 8), le32(h + 12), pipeNow, !wasDone && !wasPending, now);
    return true;
  });
  walkSegments(payload, [&](const uint8_t* h) {
    if (h[4] != kSegPush) return true;
    const uint32_t ts = le32(h + 8);
    // The sender's clock and this one need not share a zero, so a single delay means nothing.
    // Subtracting the leg's first delay cancels the offset: delays of 50, 70 and 10 become 0, 20
    // and -40.
    const uint32_t nowMs = uint32_t(wholeMs(now.time_since_epoch()));
    const uint32_t delay = nowMs - ts;
    if (!l.baseSet) {
      l.base = delay;
      l.baseSet = true;
    }
    l.noteDelay(sec, int32_t(delay - l.base));
    // One sample per packet: the first push segment ends the walk.
    return false;
  });

  if (wasDone) return;
  if (wasPending) {
    linkPacket& p = pend->second;
    if (std::find(p.legs.begin(), p.legs.end(), leg) != p.legs.end()) return;
    p.legs.push_back(leg);
    if (legBucket* b = l.bucket(sec)) {
      b->lagSum += wholeMs(now - p.first);
      b->lagN++;
    }
    return;
  }
  // At the cap the oldest packet is settled early, which bounds memory; legs that have not
  // delivered it by then are charged with a miss.
  if (order_.size() >= kLinkPendingMax) {
    finishLocked(order_.front());
    order_.pop_front();
  }
  linkPacket p;
  p.first = now;
  p.legs.push_back(leg);
  pending_.emplace(packet, std::move(p));
  order_.push_back(packet);
}

void linkQuality::settleLocked(runtime::MonoTime now) {
  while (!order_.empty()) {
    auto it = pending_.find(order_.front());
    // order_ follows first arrival, so the first packet not yet due means the rest are not due
    // either.
    if (it != pending_.end() && now - it->second.first < kLinkSettleAfter) return;
    finishLocked(order_.front());
    order_.pop_front();
  }
}

void linkQuality::finishLocked(const common::uuid::UUID& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  linkPacket p = std::move(it->second);
  pending_.erase(it);
  if (done_.size() < kLinkDoneMax) done_[id] = p.first;
  const int64_t sec = linkSecond(p.first);
  for (auto& [leg, l] : legs_) {
    // A leg that started less than 500 ms before the packet, or after it, is not judged, not even
    // if it delivered a copy.
    if (p.first < l.since + kLinkNewLegGrace) continue;
    legBucket* b = l.bucket(sec);
    if (b == nullptr) continue;
    auto pos = std::find(p.legs.begin(), p.legs.end(), leg);
    if (pos == p.legs.end()) {
      b->missed++;
      continue;
    }
    b->got++;
    if (pos == p.legs.begin()) b->first++;
  }
}

bool linkQuality::needsPing(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  if (isSet(lastActual_) && now - lastActual_ < kLinkPingQuiet) return false;
  for (const auto& [ts, at] : pings_)
    if (now - at < kLinkPingQuiet) return false;
  return true;
}

void linkQuality::notePing(uint32_t ts, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  pings_[ts] = now;
}

bool linkQuality::noteLegPing(uint64_t leg, uint32_t ts, runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  // Acknowledgements are matched by timestamp alone, so a session ping and a leg ping must not
  // share one.
  if (pings_.contains(ts)) return false;
  auto it = legPings_.find(ts);
  if (it != legPings_.end() && !it->second.answered && !it->second.lost) return false;
  legPings_[ts] = legPing{leg, now, false, false};
  return true;
}

std::map<uint64_t, legProbe> linkQuality::takeLegProbes(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  for (auto it = legPings_.begin(); it != legPings_.end();) {
    legPing& p = it->second;
    const auto age = now - p.at;
    if (age >= kLinkForget) {
      it = legPings_.erase(it);
      continue;
    }
    if (age >= kLinkPingLost && !p.answered && !p.lost) {
      // The entry stays after being given up, so that a late answer still finds it in ackLocked
      // and is ignored instead of becoming a session sample.
      p.lost = true;
      if (auto l = legs_.find(p.leg); l != legs_.end()) l->second.probeLost++;
    }
    ++it;
  }
  std::map<uint64_t, legProbe> out;
  for (auto& [id, l] : legs_) {
    if (l.probe.n > 0 || l.probeLost > 0) out[id] = legProbe{l.probe, l.probeLost};
    l.probe = {};
    l.probeLost = 0;
  }
  return out;
}

linkActual linkQuality::takeActual(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  linkActual out{actual_.n, 0, actual_.sum, actual_.min, actual_.max};
  actual_ = {};
  for (auto it = pings_.begin(); it != pings_.end();) {
    if (now - it->second >= kLinkPingLost) {
      latePings_[it->first] = now;
      out.lost++;
      it = pings_.erase(it);
    } else {
      ++it;
    }
  }
  forgetLocked(now);
  return out;
}

void linkQuality::forgetLocked(runtime::MonoTime now) {
  std::erase_if(latePings_, [&](const auto& e) { return now - e.second >= kLinkForget; });
  std::erase_if(acked_, [&](const auto& e) { return now - e.second >= kLinkForget; });
  std::erase_if(done_, [&](const auto& e) { return now - e.second >= kLinkForget; });
}

std::map<uint64_t, legLinkStats> linkQuality::snapshot(runtime::MonoTime now) {
  std::lock_guard lock(mu_);
  settleLocked(now);
  const int64_t S = linkSecond(now);
  std::map<uint64_t, legLinkStats> out;
  for (const auto& [id, l] : legs_) {
    legLinkStats st;
    int64_t lagSum = 0, rttSum = 0;
    uint64_t lagN = 0, rttN = 0;
    const legBucket* newestDelay = nullptr;
    for (const auto& b : l.buckets) {
      // Slots are cleared only on reuse, so a quiet leg still holds old seconds; the label check
      // keeps them out of the sums.
      if (!(S - 10 < b.sec && b.sec <= S)) continue;
      st.Got += b.got;
      st.Missed += b.missed;
      st.First += b.first;
      st.Bursts += b.bursts;
      st.BurstPkts += b.burstPkts;
      st.StallMs = std::max(st.StallMs, b.stallMs);
      lagSum += b.lagSum;
      lagN += b.lagN;
      // Round trips and delay use just the current second and the one before it, to follow changes
      // faster than the 10 s counters.
      if (S - 2 < b.sec) {
        rttSum += b.rttSum;
        rttN += b.rttN;
        if (b.delayN > 0 && (newestDelay == nullptr || b.sec > newestDelay->sec)) newestDelay = &b;
      }
    }
    if (lagN > 0) st.LagMs = int32_t(lagSum / int64_t(lagN));
    if (rttN > 0) st.PingMs = int32_t(rttSum / int64_t(rttN));
    if (newestDelay != nullptr) {
      bool any = false;
      int32_t min = 0;
      for (const auto& m : l.delayMin) {
        if (!m.delayMinValid || !(S - 30 < m.sec && m.sec <= S)) continue;
        if (!any || m.delayMin < min) min = m.delayMin;
        any = true;
      }
      if (any) {
        // With samples of 20 and 40 ms in the newest second and a 30 s minimum of 0, the queueing
        // delay is 30 ms.
        int64_t avg = newestDelay->delaySum / int64_t(newestDelay->delayN);
        st.QueueMs = int32_t(std::clamp<int64_t>(avg - min, 0, INT32_MAX));
      }
    }
    out[id] = st;
  }
  return out;
}

size_t linkQuality::pendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t linkQuality::doneCount() {
  std::lock_guard lock(mu_);
  return done_.size();
}

size_t linkQuality::ackedCount() {
  std::lock_guard lock(mu_);
  return acked_.size();
}

}  // namespace velkor::protocol::vrn::client
