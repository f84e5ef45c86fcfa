// The packet path. Stage order per list: mode check (mode 0 costs one atomic
// read), one record per net buffer from the pool, copy, classify, then either
// the list goes on unchanged (every packet passes) or it is consumed: passing
// packets continue as copies, redirected ones are queued. Records taken for a
// list are linked through their own link fields, so nothing is allocated;
// the list owner keeps the list until it is sent on or completed.
#include <cstring>

#include "lwf/globals.h"

namespace velkor::lwf {

namespace {
bool IsGroup(const uint8_t* dst) { return (dst[0] & 1) != 0; }

// Reads up to n bytes of a net buffer's data along its descriptors; returns
// the number read (0 when a descriptor cannot be mapped).
uint32_t PeekNetBuffer(const NET_BUFFER* nb, uint8_t* out, uint32_t n) {
  uint32_t left = nb->DataLength < n ? nb->DataLength : n, got = 0, off = nb->CurrentMdlOffset;
  for (MDL* mdl = nb->CurrentMdl; mdl != nullptr && got < left; mdl = mdl->Next) {
    uint8_t* va = MmGetSystemAddressForMdlSafe(mdl);
    if (va == nullptr) return 0;
    if (mdl->ByteCount > off) {
      uint32_t k = mdl->ByteCount - off;
      if (k > left - got) k = left - got;
      std::memcpy(out + got, va + off, k);
      got += k;
    }
    off = 0;
  }
  return got;
}

// Copies the net buffer into the record; false when nothing was copied.
bool CopyNetBufferToRecord(FILTER_MODULE* m, const NET_BUFFER_LIST* l, const NET_BUFFER* nb, PacketRecord* r) {
  if (nb->DataLength == 0) return false;
  bool ip = IsIpMedium(m);
  uint8_t* dst = r->Buffer;
  uint32_t cap = kMaxFrame;
  if (ip) {
    std::memset(dst, 0, 14);
    dst += 14;
    cap = kMaxMTU;
  }
  uint32_t got = PeekNetBuffer(nb, dst, cap);
  if (got == 0) return false;
  r->Length = got + (ip ? 14 : 0);
  if (ip && r->Length > 14) std::memcpy(r->Buffer + 12, &l->FrameType, 2);
  return true;
}

void ReturnAll(RecordList* l) {
  while (PacketRecord* r = PopHead(l)) ReturnRecord(r);
}

enum class Dir { Out, In };

// True when the list passes unchanged. Otherwise its packets have been dealt
// with one by one and the caller completes or returns the list.
bool ProcessList(FILTER_MODULE* m, NET_BUFFER_LIST* l, Dir dir) {
  uint32_t mode = ReadAcquireU(&m->Queue.Mode);
  if (mode == 0) return true;
  const bool in = dir == Dir::In;
  if (in && (l->Flags & NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET) && !(mode & MODE_LOOPBACK_FILTER)) return true;
  if (l->FirstNetBuffer == nullptr) return !in;
  if (in && (l->Flags & NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET) && !IsIpMedium(m) && (mode & MODE_LOOPBACK_BLOCK)) {
    // A destination that cannot be read counts as unicast, so it is dropped.
    uint8_t dst[1] = {0};
    PeekNetBuffer(l->FirstNetBuffer, dst, 1);
    if (!IsGroup(dst) || m->Medium == NdisMediumWan) return false;
  }

  RecordList taken;
  bool passes = true;
  for (NET_BUFFER* nb = l->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
    // Larger than a record: a coalesced receive, or a send that would be cut;
    // either way the list is dropped whole.
    if (nb->DataLength > kMaxFrame) {
      ReturnAll(&taken);
      if (in) RequestCoalescingOff(m);
      return false;
    }
    auto* r = reinterpret_cast<PacketRecord*>(PoolTakeCounted());
    if (r == nullptr) r = reinterpret_cast<PacketRecord*>(PoolTake());
    if (r == nullptr) {
      ReturnAll(&taken);
      return false;
    }
    if (!CopyNetBufferToRecord(m, l, nb, r)) {
      ReturnRecord(r);
      continue;
    }
    r->M8021q = static_cast<uint32_t>(l->Ieee8021QInfo);
    uint32_t d = in ? ClassifyIncoming(m, r, mode) : ClassifyOutgoing(m, r, mode);
    r->Reserved[0] = d;
    if (d != DECISION_PASS && d != DECISION_LISTEN) passes = false;
    Append(&taken, r);
  }

  RecordList queue;
  while (PacketRecord* r = PopHead(&taken)) {
    const uint32_t d = r->Reserved[0];
    const bool reserve = r->Reserved[1] != 0;
    if (!passes && (d == DECISION_PASS || d == DECISION_LISTEN)) {
      const uint8_t* rec = reinterpret_cast<const uint8_t*>(r);
      if (in) IndicateRecordToStack(m, rec);
      else SendRecordToAdapter(m, rec);
    }
    bool queued = !reserve && (d == DECISION_LISTEN || (!passes && (d == DECISION_REDIRECT || d == DECISION_NOT_FOR_US)));
    if (queued) Append(&queue, r);
    else ReturnRecord(r);
  }
  DeliverQueued(m, &queue);
  return passes;
}
}  // namespace

uint32_t ClassifyOutgoing(FILTER_MODULE* m, PacketRecord* r, uint32_t mode) {
  r->DeviceFlags = records::kPacketFlagOnSend;
  if (mode & (MODE_SEND_REDIRECT | MODE_SEND_LISTEN)) {
    uint32_t a = ApplyStaticFilters(m, r);
    if (a == DECISION_PASS || a == DECISION_DROP) return a;
  }
  if (mode & MODE_SEND_REDIRECT) return DECISION_REDIRECT;
  if (mode & MODE_SEND_LISTEN) return DECISION_LISTEN;
  return DECISION_PASS;
}

uint32_t ClassifyIncoming(FILTER_MODULE* m, PacketRecord* r, uint32_t mode) {
  r->DeviceFlags = records::kPacketFlagOnReceive;
  if (mode & (MODE_RECV_REDIRECT | MODE_RECV_LISTEN)) {
    uint32_t a = ApplyStaticFilters(m, r);
    if (a == DECISION_PASS || a == DECISION_DROP) return a;
  }
  if (mode & MODE_RECV_REDIRECT) return DECISION_REDIRECT;
  if ((mode & MODE_RECV_NOT_FOR_US) && !IsGroup(r->Buffer)) {
    NdisAcquireSpinLock(&m->FieldsLock);
    bool ours = std::memcmp(r->Buffer, m->CurrentAddress, 6) == 0;
    NdisReleaseSpinLock(&m->FieldsLock);
    if (!ours) return DECISION_NOT_FOR_US;
  }
  if (mode & MODE_RECV_LISTEN) return DECISION_LISTEN;
  return DECISION_PASS;
}

void FilterSendNetBufferLists(NDIS_HANDLE ctx, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t flags) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  uint32_t cflags = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  if (ReadAcquire(&m->State) != kStateRunning) {
    for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) l->Status = NDIS_STATUS_PAUSED;
    NdisFSendNetBufferListsComplete(m->FilterHandle, lists, cflags);
    return;
  }
  while (lists != nullptr) {
    NET_BUFFER_LIST* l = lists;
    lists = l->Next;
    l->Next = nullptr;
    if (ProcessList(m, l, Dir::Out)) NdisFSendNetBufferLists(m->FilterHandle, l, port, flags);
    else NdisFSendNetBufferListsComplete(m->FilterHandle, l, cflags);
  }
}

void FilterReceiveNetBufferLists(NDIS_HANDLE ctx, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t count,
                                 uint32_t flags) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  uint32_t rflags = (flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
  const bool resources = flags & NDIS_RECEIVE_FLAGS_RESOURCES;
  if (ReadAcquire(&m->State) != kStateRunning) {
    if (!resources) NdisFReturnNetBufferLists(m->FilterHandle, lists, rflags);
    return;
  }
  if (resources) {
    // The adapter keeps the chain: each list is unlinked only for its own
    // indication and relinked after it.
    for (NET_BUFFER_LIST* l = lists; l != nullptr; l = l->Next) {
      if (!ProcessList(m, l, Dir::In)) continue;
      NET_BUFFER_LIST* next = l->Next;
      l->Next = nullptr;
      NdisFIndicateReceiveNetBufferLists(m->FilterHandle, l, port, 1, flags);
      l->Next = next;
    }
    return;
  }
  NET_BUFFER_LIST *pass = nullptr, **passTail = &pass;
  NET_BUFFER_LIST *back = nullptr, **backTail = &back;
  uint32_t passed = 0;
  while (lists != nullptr) {
    NET_BUFFER_LIST* l = lists;
    lists = l->Next;
    l->Next = nullptr;
    if (ProcessList(m, l, Dir::In)) {
      *passTail = l;
      passTail = &l->Next;
      passed++;
    } else {
      *backTail = l;
      backTail = &l->Next;
    }
  }
  if (back != nullptr) NdisFReturnNetBufferLists(m->FilterHandle, back, rflags);
  if (pass != nullptr) NdisFIndicateReceiveNetBufferLists(m->FilterHandle, pass, port, passed, flags);
}

}  // namespace velkor::lwf
