// The packet record pool: allocated at entry, never grows. Only records taken
// while a tenth of the pool stays free are counted as in use, and only those
// are ever queued, so queues hold at most nine tenths of the pool.
#include <cstring>

#include "lwf/globals.h"

namespace velkor::lwf {

namespace {
PacketRecord* Take(bool counted) {
  PacketPool& p = Globals.Pool;
  NdisAcquireSpinLock(&p.Lock);
  PacketRecord* r = nullptr;
  // Uncounted takes skip this check and can drain the list to the last record, after which the
  // result is null. The check looks at InUse, not FreeCount, so records out on uncounted takes do
  // not weigh on it.
  if (!counted || p.Total - p.InUse >= p.Total / 10) {
    r = PopHead(&p.Free);
    if (r != nullptr) {
      p.FreeCount--;
      if (counted) p.InUse++;
    }
  }
  NdisReleaseSpinLock(&p.Lock);
  if (r != nullptr) {
    // Only the header is cleared, after the lock is dropped since the record is already private to
    // the caller. The frame bytes still hold what the last user left.
    std::memset(r, 0, records::kIbBuffer);
    r->FilterID = records::kNoFilter;
    r->Reserved[1] = counted ? 0 : 1;
  }
  return r;
}

// `counted` must match the way the record was taken, or InUse drifts; the mark in Reserved[1] is
// not consulted here.
void Give(uint8_t* record, bool counted) {
  PacketPool& p = Globals.Pool;
  auto* r = reinterpret_cast<PacketRecord*>(record);
  NdisAcquireSpinLock(&p.Lock);
  Append(&p.Free, r);
  p.FreeCount++;
  if (counted) p.InUse--;
  NdisReleaseSpinLock(&p.Lock);
}
}  // namespace

NTSTATUS PoolInitialize() {
  PacketPool& p = Globals.Pool;
  // Clamps the multiplier to 1 through 10: a setting of 0 gives 1, and 25 gives 10.
  uint32_t mult = Globals.PoolSize == 0 ? 1 : (Globals.PoolSize > 10 ? 10 : Globals.PoolSize);
  p.Total = kBasePoolSize * static_cast<int32_t>(mult);
  p.Free = {};
  p.FreeCount = 0;
  p.InUse = 0;
  for (int32_t i = 0; i < p.Total; i++) {
    auto* r = static_cast<PacketRecord*>(ExAllocatePoolWithTag(sizeof(PacketRecord), kTagRecords));
    if (r == nullptr) {
      // Frees the records already listed before Total drops to 0.
      PoolFree();
      p.Total = 0;
      return STATUS_UNSUCCESSFUL;
    }
    Append(&p.Free, r);
    p.FreeCount++;
  }
  return STATUS_SUCCESS;
}

void PoolFree() {
  PacketPool& p = Globals.Pool;
  NdisAcquireSpinLock(&p.Lock);
  // Detaching the list under the lock lets the freeing run without it. Records still held by
  // callers are not on the list and are not freed.
  RecordList all = p.Free;
  p.Free = {};
  p.FreeCount = 0;
  NdisReleaseSpinLock(&p.Lock);
  while (PacketRecord* r = PopHead(&all)) ExFreePoolWithTag(r, kTagRecords);
}

uint8_t* PoolTakeCounted() { return reinterpret_cast<uint8_t*>(Take(true)); }
uint8_t* PoolTake() { return reinterpret_cast<uint8_t*>(Take(false)); }
void PoolReturnCounted(uint8_t* record) { Give(record, true); }
void PoolReturn(uint8_t* record) { Give(record, false); }
int32_t GetIntermediateBufferPoolSize() { return Globals.Pool.Total; }

int32_t PoolFreeCount() {
  NdisAcquireSpinLock(&Globals.Pool.Lock);
  int32_t n = Globals.Pool.FreeCount;
  NdisReleaseSpinLock(&Globals.Pool.Lock);
  return n;
}

int32_t PoolInUse() {
  NdisAcquireSpinLock(&Globals.Pool.Lock);
  int32_t n = Globals.Pool.InUse;
  NdisReleaseSpinLock(&Globals.Pool.Lock);
  return n;
}

}  // namespace velkor::lwf
