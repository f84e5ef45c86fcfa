// Injection: every packet put back into the path travels in its own list from
// the injection pool and comes back through the send-complete or return
// handler. The outstanding counters are raised before the module's state is
// read, so a pause that has set its state either waits for the list or the
// injection is refused. A record's Length is read from caller memory once.
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
constexpr uint32_t kMaxAdaptersPerRequest = 32;

// Records in caller memory need not be aligned; the value is copied once and
// only the copy is used.
uint32_t ReadLength(const uint8_t* record) {
  uint32_t v;
  std::memcpy(&v, record + records::kIbLength, 4);
  asm volatile("" : "+r"(v));  // keep the compiler from reading again
  return v;
}

bool Acceptable(const FILTER_MODULE* m, uint32_t len) {
  return len >= 1 && len <= kMaxFrame && (!IsIpMedium(m) || len >= 15);
}

NET_BUFFER_LIST* BuildNetBufferListFromRecord(const uint8_t* record, uint32_t len, FILTER_MODULE* m) {
  const uint8_t* src = record + records::kIbBuffer;
  const bool ip = IsIpMedium(m);
  if (ip) {
    src += 14;
    len -= 14;
  }
  NET_BUFFER_LIST* l = NdisAllocateNetBufferList(Globals.NetBufferListPool, 0, 0);
  if (l == nullptr) return nullptr;
  NET_BUFFER* nb = l->FirstNetBuffer;
  nb->CurrentMdlOffset = 0;
  nb->DataOffset = 0;
  nb->DataLength = len;
  l->SourceHandle = m->FilterHandle;
  uint8_t* va = MmGetSystemAddressForMdlSafe(nb->CurrentMdl);
  if (va == nullptr) {
    NdisFreeNetBufferList(l);
    return nullptr;
  }
  std::memcpy(va, src, len);
  nb->CurrentMdl->ByteCount = len;
  if (ip) {
    const uint8_t* type = record + records::kIbBuffer + 12;
    std::memcpy(&l->FrameType, type, 2);
    if (type[0] == 0x08 && type[1] == 0x00) l->Flags |= NDIS_NBL_FLAGS_IS_IPV4;
    else if (type[0] == 0x86 && type[1] == 0xDD) l->Flags |= NDIS_NBL_FLAGS_IS_IPV6;
  }
  l->Ieee8021QInfo = records::Get32(record + records::kIbM8021q);
  l->Status = NDIS_STATUS_SUCCESS;
  return l;
}

void FreeInjected(NET_BUFFER_LIST* l) {
  l->FirstNetBuffer->CurrentMdl->ByteCount = kMaxFrame;
  NdisFreeNetBufferList(l);
}

// One record down or up; counter is the module's outstanding sends or
// indications.
bool InjectOne(FILTER_MODULE* m, const uint8_t* record, bool up) {
  if (record == nullptr || !ProbeForRead(record, kRecordSize, 1)) return false;
  int32_t* counter = up ? &m->OutstandingIndications : &m->OutstandingSends;
  InterlockedIncrement(counter);
  uint32_t len = ReadLength(record);
  NET_BUFFER_LIST* l = nullptr;
  if (ReadAcquire(&m->State) == kStateRunning && Acceptable(m, len)) l = BuildNetBufferListFromRecord(record, len, m);
  if (l == nullptr) {
    InterlockedDecrement(counter);
    return false;
  }
  if (up) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisFIndicateReceiveNetBufferLists(m->FilterHandle, l, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);
  } else {
    NdisFSendNetBufferLists(m->FilterHandle, l, 0, 0);
  }
  return true;
}

struct Chain {
  NET_BUFFER_LIST* head = nullptr;
  NET_BUFFER_LIST** tail = &head;
  uint32_t count = 0;
  void Add(NET_BUFFER_LIST* l) {
    *tail = l;
    tail = &l->Next;
    count++;
  }
};

void Issue(FILTER_MODULE* m, Chain& c, bool up) {
  if (c.head == nullptr) return;
  if (up) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisFIndicateReceiveNetBufferLists(m->FilterHandle, c.head, 0, c.count, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);
  } else {
    NdisFSendNetBufferLists(m->FilterHandle, c.head, 0, 0);
  }
}

NTSTATUS InjectMany(FILTER_MODULE* m, const uint8_t* const* records, uint32_t count, uint32_t* accepted, bool up) {
  *accepted = 0;
  int32_t* counter = up ? &m->OutstandingIndications : &m->OutstandingSends;
  // Held for the whole request so that a pause waits for the chain.
  InterlockedIncrement(counter);
  if (ReadAcquire(&m->State) != kStateRunning) {
    InterlockedDecrement(counter);
    return STATUS_UNSUCCESSFUL;
  }
  bool failed = false;
  Chain c;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* rec = records[i];
    if (rec == nullptr || !ProbeForRead(rec, kRecordSize, 1)) {
      failed = true;
      continue;
    }
    uint32_t len = ReadLength(rec);
    NET_BUFFER_LIST* l = Acceptable(m, len) ? BuildNetBufferListFromRecord(rec, len, m) : nullptr;
    if (l == nullptr) {
      failed = true;
      continue;
    }
    c.Add(l);
  }
  InterlockedAdd(counter, static_cast<int32_t>(c.count));
  *accepted = c.count;
  Issue(m, c, up);
  InterlockedDecrement(counter);
  return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS InjectUnsorted(const uint8_t* const* records, uint32_t count, uint32_t* accepted, bool up) {
  struct Entry {
    uint64_t handle;
    FILTER_MODULE* module;
    Chain chain;
  };
  Entry table[kMaxAdaptersPerRequest];
  uint32_t used = 0, refused = 0;
  *accepted = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* rec = records[i];
    if (rec == nullptr || !ProbeForRead(rec, kRecordSize, 1)) {
      refused++;
      continue;
    }
    uint64_t handle = records::Get64(rec + records::kIbQLink);
    Entry* e = nullptr;
    for (uint32_t k = 0; k < used; k++) {
      if (table[k].handle == handle) e = &table[k];
    }
    if (e == nullptr) {
      // A record naming one adapter more than the table holds is refused.
      if (used == kMaxAdaptersPerRequest) {
        refused++;
        continue;
      }
      // A record naming no attached adapter is skipped, not refused.
      FILTER_MODULE* m = FindAdapterByHandle(handle);
      if (m == nullptr) continue;
      e = &table[used++];
      e->handle = handle;
      e->module = m;
      e->chain = Chain{};
      e->chain.tail = &e->chain.head;
    }
    uint32_t len = ReadLength(rec);
    NET_BUFFER_LIST* l = Acceptable(e->module, len) ? BuildNetBufferListFromRecord(rec, len, e->module) : nullptr;
    if (l == nullptr) {
      refused++;
      continue;
    }
    e->chain.Add(l);
    (*accepted)++;
  }
  // The request reference held since the lookup keeps a pause waiting until
  // the counters below are raised.
  for (uint32_t k = 0; k < used; k++) {
    Entry& e = table[k];
    InterlockedAdd(up ? &e.module->OutstandingIndications : &e.module->OutstandingSends,
                   static_cast<int32_t>(e.chain.count));
    Issue(e.module, e.chain, up);
    ReleaseAdapter(e.module);
  }
  // Failing only when nothing went out keeps a caller from re-sending what
  // was injected; a request that only skipped records succeeds with 0.
  return *accepted == 0 && refused != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
}  // namespace

bool SendRecordToAdapter(FILTER_MODULE* m, const uint8_t* record) { return InjectOne(m, record, false); }
bool IndicateRecordToStack(FILTER_MODULE* m, const uint8_t* record) { return InjectOne(m, record, true); }

NTSTATUS SendRecordsToAdapter(FILTER_MODULE* m, const uint8_t* const* records, uint32_t count, uint32_t* accepted) {
  return InjectMany(m, records, count, accepted, false);
}
NTSTATUS IndicateRecordsToStack(FILTER_MODULE* m, const uint8_t* const* records, uint32_t count,
                                uint32_t* accepted) {
  return InjectMany(m, records, count, accepted, true);
}
NTSTATUS SendRecordsUnsorted(const uint8_t* const* records, uint32_t count, uint32_t* accepted) {
  return InjectUnsorted(records, count, accepted, false);
}
NTSTATUS IndicateRecordsUnsorted(const uint8_t* const* records, uint32_t count, uint32_t* accepted) {
  return InjectUnsorted(records, count, accepted, true);
}

void FilterSendNetBufferListsComplete(NDIS_HANDLE ctx, NET_BUFFER_LIST* lists, uint32_t flags) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  Chain others;
  while (lists != nullptr) {
    NET_BUFFER_LIST* l = lists;
    lists = l->Next;
    l->Next = nullptr;
    if (NdisIsNetBufferListFromPool(l, Globals.NetBufferListPool) && l->SourceHandle == m->FilterHandle) {
      FreeInjected(l);
      InterlockedDecrement(&m->OutstandingSends);
    } else {
      others.Add(l);
    }
  }
  if (others.head != nullptr) {
    NdisFSendNetBufferListsComplete(m->FilterHandle, others.head, flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
  }
}

void FilterReturnNetBufferLists(NDIS_HANDLE ctx, NET_BUFFER_LIST* lists, uint32_t flags) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  Chain others;
  while (lists != nullptr) {
    NET_BUFFER_LIST* l = lists;
    lists = l->Next;
    l->Next = nullptr;
    if (NdisIsNetBufferListFromPool(l, Globals.NetBufferListPool)) {
      FreeInjected(l);
      InterlockedDecrement(&m->OutstandingIndications);
    } else {
      others.Add(l);
    }
  }
  if (others.head != nullptr) NdisFReturnNetBufferLists(m->FilterHandle, others.head, flags);
}

}  // namespace velkor::lwf
