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

bool ReplySources::Learn(const Socksaddr& source, const Local& local) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
  auto [it, added] = newer_.try_emplace(KeyOf(source), local);
  bool changed = true;
  if (!added) {
    if (SameLocal(it->second, local)) return false;
    it->second = local;
  } else if (auto old = older_.find(it->first); old != older_.end() && SameLocal(old->second, local)) {
    changed = false;
  }
  if (newer_.size() >= kGeneration) {
    older_ = std::move(newer_);
    newer_.clear();
  }
  return changed;
}

std::optional<ReplySources::Local> ReplySources::Find(const Socksaddr& source) {
  const Key k = KeyOf(source);
  std::unique_lock lock(mu_, std::defer_lock);
  if (locked_) lock.lock();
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
