/*
 * Judges relay legs by comparing stored stamps with a time the caller passes in. The legStamps
 * queries take no lock, so they work on a copy as well as on the value inside legStampBook, whose
 * methods wrap each access to it in the mutex. Seeding writes a receive stamp plus a mark;
 * markRead clears the mark, and that separates the queries that accept a seed from those that want
 * a real receive.
 */
#include "protocol/vrn/client/leg_stamps.h"

namespace velkor::protocol::vrn::client {

namespace {

// A leg without a stamp fails. The limit is inclusive: with d at 5 s, a stamp exactly 5 s old
// still passes.
bool stampWithin(const std::map<uint64_t, MonoTime>& stamps, uint64_t id, MonoTime now, Duration d) {
  auto it = stamps.find(id);
  return it != stamps.end() && now - it->second <= d;
}

}  // namespace

bool legStamps::live(const relayPath& leg, MonoTime now) const {
  const bool sendLive = stampWithin(lastSend, leg.id, now, kPathLiveWindow);
  if (leg.backup) return sendLive;
  return sendLive || stampWithin(lastRecv, leg.id, now, kPathLiveWindow);
}

bool legStamps::delivering(uint64_t id, MonoTime now) const {
  return !blackholed.contains(id) && stampWithin(lastRecv, id, now, kLegDeliveringWindow);
}

bool legStamps::deliveredRecently(uint64_t id, MonoTime now) const {
  if (blackholed.contains(id) || seeded.contains(id)) return false;
  auto it = lastRecv.find(id);
  return it != lastRecv.end() && now - it->second < kLegDeliveringWindow;
}

bool legStamps::answered(uint64_t id, MonoTime now) const {
  return !seeded.contains(id) && stampWithin(lastRecv, id, now, kStandbyAnswered);
}

bool legStamps::answeredSince(uint64_t id, MonoTime since) const {
  auto it = lastRecv.find(id);
  return it != lastRecv.end() && it->second > since && !seeded.contains(id);
}

bool legStamps::heardWithin(uint64_t id, MonoTime now, Duration d) const { return stampWithin(lastRecv, id, now, d); }

// Seeding a leg that has already delivered marks it again, so delivered() turns false until the
// next markRead.
void legStamps::seed(uint64_t id, MonoTime now) {
  lastRecv[id] = now;
  seeded.insert(id);
}

void legStamps::sent(uint64_t id, MonoTime now) {
  lastSend[id] = now;
  sendTotal++;
}

// The session totals stay, as they count over all legs.
void legStamps::forget(uint64_t id) {
  lastRecv.erase(id);
  seeded.erase(id);
  lastSend.erase(id);
  blackholed.erase(id);
  blackout.erase(id);
  legSince.erase(id);
}

void legStampBook::markRecv(uint64_t id, MonoTime now) {
  std::lock_guard lock(mu_);
  st_.seed(id, now);
}

void legStampBook::started(uint64_t id, MonoTime now) {
  std::lock_guard lock(mu_);
  st_.seed(id, now);
  st_.legSince[id] = now;
}

bool legStampBook::markRead(uint64_t id, MonoTime now) {
  lastLegRead.store(now.time_since_epoch().count());
  std::lock_guard lock(mu_);
  st_.lastRecv[id] = now;
  const bool wasSeeded = st_.seeded.erase(id) > 0;
  st_.recvTotal++;
  // sendTotal minus this value is the number of sends since the last receive.
  st_.sentAtRecv = st_.sendTotal;
  return wasSeeded;
}

void legStampBook::markSend(uint64_t id, MonoTime now) {
  std::lock_guard lock(mu_);
  st_.sent(id, now);
}

void legStampBook::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  st_.forget(id);
}

legStamps legStampBook::copy() const {
  std::lock_guard lock(mu_);
  return st_;
}

void legStampBook::edit(const std::function<void(legStamps&)>& edit) {
  std::lock_guard lock(mu_);
  // The mutex is not recursive, so the callback must work on its argument and not call back into
  // the book.
  edit(st_);
}

bool legStampBook::delivering(uint64_t id, MonoTime now) const {
  std::lock_guard lock(mu_);
  return st_.delivering(id, now);
}

}  // namespace velkor::protocol::vrn::client
