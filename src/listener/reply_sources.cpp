#include <algorithm>
#include <bit>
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

size_t ReplySources::RecentSet(const Key& k) {
  // The address hash keeps its entropy in the high bits (IPv4 in mapped
  // form leaves the low ones constant): mixed, then the top bits taken.
  const uint64_t h = uint64_t(HashAddress(k.ip, k.port));
  constexpr int kBits = std::countr_zero(kRecentSets);
  return size_t(((h ^ (h >> 31)) * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
}

ReplySources::Recent* ReplySources::FindRecent(const Key& k) {
  if (!recent_) return nullptr;
  Recent* set = &recent_[RecentSet(k) * kRecentWays];
  for (size_t w = 0; w < kRecentWays; w++) {
    if (set[w].used && set[w].key == k) return &set[w];
  }
  return nullptr;
}

void ReplySources::PutRecent(const Key& k, const Local& local) {
  if (!recent_) recent_ = std::make_unique<Recent[]>(kRecentSets * kRecentWays);
  if (Recent* r = FindRecent(k)) {
    r->local = local;
    return;
  }
  // The newest in the first way; the one it displaces ages into the next.
  Recent* set = &recent_[RecentSet(k) * kRecentWays];
  for (size_t w = kRecentWays - 1; w > 0; w--) set[w] = set[w - 1];
  set[0] = Recent{k, local, true};
}

bool ReplySources::Learn(const Socksaddr& source, const Local& local) {
  const Key k = KeyOf(source);
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  if (const Recent* r = FindRecent(k); r != nullptr && SameLocal(r->local, local)) return false;
  auto [it, added] = newer_.try_emplace(k, local);
  bool changed = true;
  if (!added) {
    if (SameLocal(it->second, local)) {
      PutRecent(k, local);
      return false;
    }
    it->second = local;
  } else if (auto old = older_.find(it->first); old != older_.end() && SameLocal(old->second, local)) {
    changed = false;
  }
  if (newer_.size() >= kGeneration) {
    older_ = std::move(newer_);
    newer_.clear();
    // Nothing is in newer_ now: neither may anything be here.
    if (recent_) std::fill_n(recent_.get(), kRecentSets * kRecentWays, Recent{});
  } else {
    PutRecent(k, local);
  }
  return changed;
}

std::optional<ReplySources::Local> ReplySources::Find(const Socksaddr& source) {
  const Key k = KeyOf(source);
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  if (const Recent* r = FindRecent(k)) return r->local;
  if (auto it = newer_.find(k); it != newer_.end()) return it->second;
  if (auto it = older_.find(k); it != older_.end()) return it->second;
  return std::nullopt;
}

size_t ReplySources::Size() {
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  return newer_.size() + older_.size();
}

}  // namespace velkor::listener
