// Adapter queues: queued records in arrival order, the mode, the count and
// the two events, all under the queue lock except the mode (atomic). Records
// read out return to the pool; the caller's record gets the first 52 +
// Length bytes, its link field cleared (it carries no information for the
// reader, and must not carry driver addresses).
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

namespace {
// Copies a queued record out; adapterHandle goes into the first 8 bytes.
void CopyOut(const PacketRecord* r, uint8_t* out, uint64_t adapterHandle) {
  uint32_t len = r->Length > kMaxFrame ? kMaxFrame : r->Length;
  std::memcpy(out, r, records::kIbBuffer + len);
  std::memset(out, 0, records::kIbQLinkSize);
  records::Put64(out, adapterHandle);
}

PacketRecord* PopQueued(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->Queue.Lock);
  PacketRecord* r = PopHead(&m->Queue.Records);
  if (r != nullptr) m->Queue.Count--;
  NdisReleaseSpinLock(&m->Queue.Lock);
  return r;
}

bool ProbeRecord(uint8_t* record) { return record != nullptr && ProbeForWrite(record, kRecordSize, 1); }
}  // namespace

void InitAdapterQueue(AdapterQueue* q, uint32_t mode) {
  q->Records = {};
  q->Count = 0;
  q->PacketEvent = q->FilterChangeEvent = nullptr;
  InterlockedExchangeU(&q->Mode, mode);
}

void ResetAdapterQueue(AdapterQueue* q) {
  NdisAcquireSpinLock(&q->Lock);
  InterlockedExchangeU(&q->Mode, Globals.StartupMode);
  while (PacketRecord* r = PopHead(&q->Records)) ReturnRecord(r);
  q->Count = 0;
  KEVENT* pe = q->PacketEvent;
  KEVENT* fe = q->FilterChangeEvent;
  q->PacketEvent = q->FilterChangeEvent = nullptr;
  NdisReleaseSpinLock(&q->Lock);
  ObDereferenceObject(pe);
  ObDereferenceObject(fe);
}

void DeliverQueued(FILTER_MODULE* m, RecordList* recs) {
  if (recs->Head == nullptr) return;
  // Fast I/O sections, once registered, take the records instead.
  if (FastIoDeliver(m, recs)) {
    NdisAcquireSpinLock(&m->Queue.Lock);
    if (m->Queue.PacketEvent != nullptr) KeSetEvent(m->Queue.PacketEvent, 1, false);
    NdisReleaseSpinLock(&m->Queue.Lock);
    return;
  }
  NdisAcquireSpinLock(&m->Queue.Lock);
  while (PacketRecord* r = PopHead(recs)) {
    Append(&m->Queue.Records, r);
    m->Queue.Count++;
  }
  if (m->Queue.PacketEvent != nullptr) KeSetEvent(m->Queue.PacketEvent, 1, false);
  NdisReleaseSpinLock(&m->Queue.Lock);
}

void SetAdapterMode(FILTER_MODULE* m, uint32_t mode) { InterlockedExchangeU(&m->Queue.Mode, mode); }
uint32_t GetAdapterMode(FILTER_MODULE* m) { return ReadAcquireU(&m->Queue.Mode); }

NTSTATUS SetPacketEvent(FILTER_MODULE* m, uint64_t eventHandle) {
  return ReplaceEvent(&m->Queue.PacketEvent, &m->Queue.Lock, eventHandle);
}

NTSTATUS ReadPacket(FILTER_MODULE* m, uint8_t* record) {
  if (!ProbeRecord(record)) return STATUS_INVALID_PARAMETER;
  PacketRecord* r = PopQueued(m);
  if (r == nullptr) return STATUS_UNSUCCESSFUL;
  CopyOut(r, record, 0);
  ReturnRecord(r);
  return STATUS_SUCCESS;
}

NTSTATUS ReadPackets(FILTER_MODULE* m, uint8_t* const* records, uint32_t count, uint32_t* read) {
  *read = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* dst = records[i];
    if (!ProbeRecord(dst)) break;
    PacketRecord* r = PopQueued(m);
    if (r == nullptr) break;
    CopyOut(r, dst, 0);
    ReturnRecord(r);
    (*read)++;
  }
  return *read == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS ReadPacketsUnsorted(uint8_t* const* records, uint32_t count, uint32_t* read) {
  *read = 0;
  FILTER_MODULE* m = count == 0 ? nullptr : FirstAdapterWithPackets();
  while (m != nullptr) {
    while (*read < count) {
      uint8_t* dst = records[*read];
      if (!ProbeRecord(dst)) {
        count = *read;  // stop at the first record that cannot take a packet
        break;
      }
      PacketRecord* r = PopQueued(m);
      if (r == nullptr) break;
      CopyOut(r, dst, m->Handle);
      ReturnRecord(r);
      (*read)++;
    }
    FILTER_MODULE* next = *read < count ? NextAdapterWithPackets(m) : nullptr;
    ReleaseAdapter(m);
    m = next;
  }
  return *read == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void FlushAdapterPacketQueue(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->Queue.Lock);
  while (PacketRecord* r = PopHead(&m->Queue.Records)) ReturnRecord(r);
  m->Queue.Count = 0;
  NdisReleaseSpinLock(&m->Queue.Lock);
}

uint32_t GetAdapterPacketQueueSize(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->Queue.Lock);
  uint32_t n = m->Queue.Count;
  NdisReleaseSpinLock(&m->Queue.Lock);
  return n;
}

}  // namespace velkor::lwf
