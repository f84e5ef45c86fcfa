// Non-paged pool with tags, lookaside lists and network buffer list pools.
// Every allocation is counted per tag so that tests can show an unload gives
// everything back and the packet path allocates nothing.
#pragma once

#include <cstdint>

#include "lwf/ndis/sync.h"
#include "lwf/ndis/types.h"

namespace velkor::lwf::ndis {

// Tag from its four characters as written ("NdRd").
constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Zeroed memory, or nullptr (also when a test asked for the failure).
void* ExAllocatePoolWithTag(size_t size, uint32_t tag);
void ExFreePoolWithTag(void* p, uint32_t tag);

// Live allocations of a tag, and allocations made with any tag so far.
int64_t PoolTagCount(uint32_t tag);
uint64_t PoolAllocations();
// Tests: the allocation with this tag after `skip` successful ones fails
// (skip < 0 turns it off).
void PoolFailAfter(uint32_t tag, int64_t skip);

struct NPAGED_LOOKASIDE_LIST {
  NDIS_SPIN_LOCK Lock;
  void* Free = nullptr;  // singly linked through the first word
  uint32_t Depth = 0, Count = 0;
  size_t Size = 0;
  uint32_t Tag = 0;
};
void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag, uint16_t depth);
void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);

struct NET_BUFFER_LIST_POOL_PARAMETERS {
  uint8_t ProtocolId = 0;
  bool fAllocateNetBuffer = true;
  uint16_t ContextSize = 0;
  uint32_t PoolTag = 0;
  uint32_t DataSize = 0;
};

// A pool of lists, each with one net buffer and one descriptor over DataSize
// bytes when DataSize is not 0. Freed lists are kept for reuse, so a steady
// flow of lists allocates nothing after the first ones.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE owner, const NET_BUFFER_LIST_POOL_PARAMETERS* p);
// Every list must have come back.
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_HANDLE pool, uint16_t contextSize, uint16_t backfill);
void NdisFreeNetBufferList(NET_BUFFER_LIST* l);
bool NdisIsNetBufferListFromPool(const NET_BUFFER_LIST* l, NDIS_HANDLE pool);
// Lists of the pool currently allocated.
int64_t NetBufferListPoolInUse(NDIS_HANDLE pool);

}  // namespace velkor::lwf::ndis
