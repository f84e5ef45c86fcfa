/*
 * Remembers, for each client address and port, the local address its datagrams reached, so that a
 * reply can leave from there. Learn records a pair and returns whether the shared table has to be
 * told of it; Find answers from the same data. Two maps hold the entries as generations: a full
 * newer map replaces the older one, which bounds memory without tracking each entry's age. A small
 * table of packed words stands before them for IPv4 sources and must be emptied whenever the maps
 * could disagree with it. The public calls that touch this state take the mutex only if locked_ is
 * set.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include "listener/internal.h"
#include "listener/listener.h"

namespace velkor::listener {

using common::metadata::Socksaddr;

ReplySources::Key ReplySources::KeyOf(const Socksaddr& source) {
  return Key{source.Addr.Unmap().As16(), source.Port};
}

size_t ReplySources::KeyHash::operator()(const Key& k) const { return HashAddress(k.ip, k.port); }

namespace {
bool SameLocal(const ReplySources::Local& a, const ReplySources::Local& b) {
  return a.v4 == b.v4 && a.addr == b.addr && a.ifindex == b.ifindex;
}
}  // namespace

namespace {
// A word of the recent table holds the port in bits 0 to 15, the IPv4 address in bits 16 to 47, an
// index into locals_ in bits 56 to 62 and this mark in bit 63. An empty way is zero, which no real
// key equals.
constexpr uint64_t kRecentValid = uint64_t{1} << 63;
constexpr int kRecentLocalShift = 56;
constexpr uint64_t kRecentLocalBits = uint64_t{0x7f} << kRecentLocalShift;
}  // namespace

// Gives zero for a source that is not IPv4-mapped; both FindRecent and PutRecent take zero as "not
// kept here", so IPv6 sources use the maps alone.
uint64_t ReplySources::RecentKey(const Key& k) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(k.ip.data(), kMapped.data(), kMapped.size()) != 0) return 0;
  uint32_t v4;
  std::memcpy(&v4, k.ip.data() + 12, 4);
  return kRecentValid | (uint64_t(v4) << 16) | k.port;
}

size_t ReplySources::RecentSet(uint64_t key) {
  // Needs a power of two above one: with 256 sets kBits is 8, and the shift by 56 leaves a set
  // number from 0 to 255.
  constexpr int kBits = std::countr_zero(kRecentSets);
  return size_t(((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
}

// The pointer leads into locals_, so it holds only until PutRecent adds an address or ClearRecent
// runs.
const ReplySources::Local* ReplySources::FindRecent(uint64_t key) const {
  if (!recent_ || key == 0) return nullptr;
  const uint64_t* set = &recent_[RecentSet(key) * kRecentWays];
  for (size_t w = 0; w < kRecentWays; w++) {
    if ((set[w] & ~kRecentLocalBits) == key) return &locals_[(set[w] & kRecentLocalBits) >> kRecentLocalShift];
  }
  return nullptr;
}

void ReplySources::PutRecent(uint64_t key, const Local& local) {
  if (key == 0) return;
  size_t index = 0;
  while (index < locals_.size() && !SameLocal(locals_[index], local)) index++;
  // A new address lands exactly at index, so the word built below can use it. Indexes have seven
  // bits, so kRecentLocals may not exceed 128.
  if (index == locals_.size() && index < kRecentLocals) locals_.push_back(local);
  if (!recent_) recent_ = std::make_unique<uint64_t[]>(kRecentSets * kRecentWays);
  uint64_t* set = &recent_[RecentSet(key) * kRecentWays];
  if (index == kRecentLocals) {
    // That many local addresses: this one is the map's alone, and the
    // key's older entry must not answer for it.
    for (size_t w = 0; w < kRecentWays; w++) {
      if ((set[w] & ~kRecentLocalBits) == key) set[w] = 0;
    }
    return;
  }
  const uint64_t word = key | (uint64_t(index) << kRecentLocalShift);
  for (size_t w = 0; w < kRecentWays; w++) {
    if ((set[w] & ~kRecentLocalBits) == key) {
      set[w] = word;
      return;
    }
  }
  // The newest in the first way; the one it displaces ages into the next.
  for (size_t w = kRecentWays - 1; w > 0; w--) set[w] = set[w - 1];
  set[0] = word;
}

bool ReplySources::Learn(const Socksaddr& source, const Local& local) {
  const Key k = KeyOf(source);
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  const uint64_t recent = RecentKey(k);
  // Leaves the maps untouched; Follow empties this table, so a hit was told in the generation now
  // followed.
  if (const Local* r = FindRecent(recent); r != nullptr && SameLocal(*r, local)) return false;
  auto [it, added] = newer_.try_emplace(k, Entry{local, followed_});
  bool changed = true;
  if (!added) {
    if (SameLocal(it->second.local, local)) {
      PutRecent(recent, local);
      // Told before the shared table's newest generation began: told again.
      if (it->second.told == followed_) return false;
      it->second.told = followed_;
      return true;
    }
    it->second = Entry{local, followed_};
  } else if (auto old = older_.find(it->first);
             old != older_.end() && SameLocal(old->second.local, local) && old->second.told == followed_) {
    // The source only moves up from the older map, with the same address already told in this
    // generation.
    changed = false;
  }
  if (newer_.size() >= kGeneration) {
    // Drops the previous older map: a source not learned again during a whole generation is
    // forgotten.
    older_ = std::move(newer_);
    newer_.clear();
    // Nothing is in newer_ now: neither may anything be here.
    ClearRecent();
    generation_.fetch_add(1, std::memory_order_relaxed);
  } else {
    PutRecent(recent, local);
  }
  return changed;
}

std::optional<ReplySources::Local> ReplySources::Find(const Socksaddr& source) {
  const Key k = KeyOf(source);
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  if (const Local* r = FindRecent(RecentKey(k))) return *r;
  // A source may be in both maps, and the newer one has its latest address.
  if (auto it = newer_.find(k); it != newer_.end()) return it->second.local;
  if (auto it = older_.find(k); it != older_.end()) return it->second.local;
  return std::nullopt;
}

void ReplySources::Follow(uint64_t shared_generation) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  const auto generation = uint32_t(shared_generation);
  if (generation == followed_) return;
  followed_ = generation;
  // The recent table answers without asking when an entry was told: each
  // source's next datagram goes through the maps once.
  ClearRecent();
}

void ReplySources::ClearRecent() {
  // Words and addresses go together, since a word left behind would index a list that has been
  // emptied or refilled.
  if (recent_) std::fill_n(recent_.get(), kRecentSets * kRecentWays, uint64_t{0});
  locals_.clear();
}

size_t ReplySources::Size() {
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  return newer_.size() + older_.size();
}

}  // namespace velkor::listener
