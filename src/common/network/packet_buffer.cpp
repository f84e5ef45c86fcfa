/*
 * Recycles packet records through one mutex-guarded idle list. Dropping a PacketBufferPtr runs its
 * deleter, which clears the record and returns it to the list, or frees it when the list is full.
 * NewPacketBuffer takes the latest returned record first and allocates only when none is idle.
 */
#include <mutex>
#include <vector>

#include "common/network/conn.h"

namespace velkor::common::network {

namespace {

// Idle records, bounded; guarded by mu.
struct RecordPool {
  std::mutex mu;
  std::vector<PacketBuffer*> idle;
  static constexpr size_t kMaxIdle = 1024;
};

RecordPool& Pool() {
  static RecordPool* p = new RecordPool();  // outlives tasks at exit
  return *p;
}

}  // namespace

void PacketBufferDeleter::operator()(PacketBuffer* p) const {
  // Cleared before it is shared: an idle record holds no buffer, and releasing happens outside the
  // lock.
  p->Buffer.Release();
  p->Destination = Socksaddr();
  RecordPool& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < RecordPool::kMaxIdle) {
      pool.idle.push_back(p);
      return;
    }
  }
  delete p;
}

PacketBufferPtr NewPacketBuffer() {
  RecordPool& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      PacketBuffer* p = pool.idle.back();
      pool.idle.pop_back();
      return PacketBufferPtr(p);
    }
  }
  return PacketBufferPtr(new PacketBuffer());
}

void PutPacketBuffer(PacketBufferPtr record) { record.reset(); }

void ReleaseMultiPacketBuffer(std::vector<PacketBufferPtr>& records) {
  for (auto& r : records) r.reset();
}

}  // namespace velkor::common::network
