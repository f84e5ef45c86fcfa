// OID requests and status indications. Requests from above go down as
// clones and their results are post-processed on the way back (MTU lowered,
// current address noted); offload requests from above are refused and the
// adapter's offload records are edited so the protocols see no offloads.
// The driver's own requests are tracked until they complete; a pause waits
// for them.
#include <cstring>

#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf {

using records::Get16;
using records::Get32;
using records::Put32;

namespace {
constexpr uint32_t kRequestIdFltr = 0x52544C46;  // "FLTR"
constexpr uint32_t kTagClones = Tag("FTnd");
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = static_cast<NDIS_STATUS>(0xC00000BB);

constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr uint32_t kRefusedOids[] = {0x0101010A, 0xFC01020B, 0xFC01020C, 0xFC01020D, 0xFC01020E, 0xFC01020F, 0xFC030201};

constexpr NDIS_STATUS kStatusOffloadCurrentConfig = 0x40020006;
constexpr NDIS_STATUS kStatusOffloadHardwareCaps = 0x40020007;
constexpr NDIS_STATUS kStatusOffloadEncapsulationChange = 0x40020008;
constexpr NDIS_STATUS kStatusTcpConnectionOffloadCaps = 0x4002000B;
constexpr NDIS_STATUS kStatusWanLineUp = 0x40010008;
constexpr NDIS_STATUS kStatusWanLineDown = 0x40010009;
constexpr NDIS_STATUS kStatusMobileBroadbandContext = 0x4004100B;
constexpr uint32_t kMinOffloadStatus = 112;

// WAN line-up buffer: link speed, maximum total size, quality, send window,
// remote and local addresses, protocol buffer length and its address.
constexpr size_t kWanSpeed = 0, kWanMaxTotal = 4, kWanRemote = 14, kWanLocal = 20, kWanProtoLength = 28,
                 kWanProtoBuffer = 32, kWanLineUpSize = 40;
// RasLinkInfo.
constexpr size_t kRasSpeed = 0, kRasMaxTotal = 4, kRasRemote = 8, kRasLocal = 14, kRasProtoLength = 20,
                 kRasProto = 24;

// Stops at zero instead of wrapping: with a decrement of 80, 1500 becomes 1420 and 60 becomes 0.
uint32_t Lowered(uint32_t v) { return v > Globals.MTUDecrement ? v - Globals.MTUDecrement : 0; }

void SetWan() {
  NdisAcquireSpinLock(&Globals.GlobalEventsLock);
  if (Globals.WanEvent != nullptr) KeSetEvent(Globals.WanEvent, 1, false);
  NdisReleaseSpinLock(&Globals.GlobalEventsLock);
}

// Works in place on the request's own buffer. A forwarded clone carries the same buffer pointer as
// its parent, so the requester sees the edited numbers. Callers run it for successful answers,
// before the request is completed or freed; a null or too short buffer is left alone.
void ProcessOidResult(FILTER_MODULE* m, NDIS_OID_REQUEST* r) {
  auto* b = static_cast<uint8_t*>(r->InformationBuffer);
  if (b == nullptr) return;
  const uint32_t n = r->InformationBufferLength;
  switch (r->Oid) {
    case OID_GEN_MAXIMUM_FRAME_SIZE:
      if (n >= 4) {
        uint32_t v = Get32(b);
        // Clamped before the cast to 16 bits, since 65536 would otherwise be kept as 0. The module
        // keeps the adapter's own value while the requester gets the lowered one: if kMaxMTU
        // allows it, 1500 with a decrement of 80 is stored as 1500 and reported as 1420.
        if (v > kMaxMTU) v = kMaxMTU;
        NdisAcquireSpinLock(&m->FieldsLock);
        m->MTU = uint16_t(v);
        NdisReleaseSpinLock(&m->FieldsLock);
        Put32(b, Lowered(v));
      }
      break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      if (n >= 4) {
        uint32_t v = Get32(b);
        Put32(b, Lowered(v > kMaxFrame ? kMaxFrame : v));
      }
      break;
    case OID_802_3_CURRENT_ADDRESS:
      if (n >= 6) {
        NdisAcquireSpinLock(&m->FieldsLock);
        std::memcpy(m->CurrentAddress, b, 6);
        NdisReleaseSpinLock(&m->FieldsLock);
      }
      break;
    case OID_GEN_CURRENT_PACKET_FILTER:
      if (r->RequestType == NDIS_REQUEST_SET) {
        NdisAcquireSpinLock(&m->Queue.Lock);
        if (m->Queue.FilterChangeEvent != nullptr) KeSetEvent(m->Queue.FilterChangeEvent, 1, false);
        NdisReleaseSpinLock(&m->Queue.Lock);
      }
      break;
    default:
      break;
  }
}

void Unlink(FILTER_MODULE* m, INTERNAL_OID_REQUEST* req) {
  NdisAcquireSpinLock(&m->InternalRequestLock);
  for (INTERNAL_OID_REQUEST** pp = &m->PendingRequests; *pp != nullptr; pp = &(*pp)->Next) {
    if (*pp == req) {
      *pp = req->Next;
      break;
    }
  }
  NdisReleaseSpinLock(&m->InternalRequestLock);
}

void FreeInternal(INTERNAL_OID_REQUEST* req) {
  req->~INTERNAL_OID_REQUEST();
  ExFreePoolWithTag(req, kTagRecords);
}

// Finishes a request of the driver's own that the adapter answered through the completion handler.
// The record leaves the list first, the device request is completed while the record can still be
// read, and the counter drops last: a pause waits on it, and the module must stay alive until the
// other steps are done.
void CompleteInternalOidRequest(FILTER_MODULE* m, INTERNAL_OID_REQUEST* req, NDIS_STATUS status) {
  Unlink(m, req);
  if (IRP* irp = req->Device) {
    auto* buf = static_cast<uint8_t*>(irp->SystemBuffer);
    const NDIS_OID_REQUEST& r = req->Request;
    Put32(buf + 12, status == NDIS_STATUS_SUCCESS
                        ? (r.RequestType == NDIS_REQUEST_SET ? r.BytesRead : r.BytesWritten)
                        : uint32_t(status));
    irp->Status = status;
    irp->Information = irp->InputBufferLength;
    IoCompleteRequest(irp, 0);
  }
  FreeInternal(req);
  InterlockedDecrement(&m->InternalRequests);
}

// Sends a request of the driver's own. Pending: the device request, if any,
// is marked pending and completes in CompleteInternalOidRequest.
NDIS_STATUS SendInternalOidRequest(FILTER_MODULE* m, IRP* irp, uint32_t type, uint32_t oid, void* buffer,
                                   uint32_t length) {
  void* mem = ExAllocatePoolWithTag(sizeof(INTERNAL_OID_REQUEST), kTagRecords);
  if (mem == nullptr) return STATUS_INVALID_PARAMETER;
  auto* req = new (mem) INTERNAL_OID_REQUEST{};
  req->Device = irp;
  NDIS_OID_REQUEST& r = req->Request;
  r.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  r.Header.Revision = 1;
  r.RequestType = type;
  r.RequestId = kRequestIdFltr;
  r.Oid = oid;
  r.InformationBuffer = buffer;
  r.InformationBufferLength = length;
  // Count and list entry come before the send, because the adapter may complete the request before
  // NdisFOidRequest returns, and the completion removes both.
  InterlockedIncrement(&m->InternalRequests);
  NdisAcquireSpinLock(&m->InternalRequestLock);
  req->Next = m->PendingRequests;
  m->PendingRequests = req;
  NdisReleaseSpinLock(&m->InternalRequestLock);
  if (irp != nullptr) IoMarkIrpPending(irp);
  NDIS_STATUS s = NdisFOidRequest(m->FilterHandle, &r);
  // Once pending, the completion owns the record and the device request; both may already be gone,
  // so neither is touched again.
  if (s == NDIS_STATUS_PENDING) return s;
  if (irp != nullptr) irp->PendingReturned = false;
  // Answered at once: the same post-processing as a later answer, so the
  // client sees one result whichever way the adapter replies.
  if (s == NDIS_STATUS_SUCCESS) ProcessOidResult(m, &r);
  Unlink(m, req);
  FreeInternal(req);
  InterlockedDecrement(&m->InternalRequests);
  return s;
}

// Steps back from the embedded Request to the record around it. Valid just for requests that
// SendInternalOidRequest built; FilterOidRequestComplete rules out the module's own OffloadRequest
// and forwarded clones before it calls this.
INTERNAL_OID_REQUEST* InternalOf(NDIS_OID_REQUEST* r) {
  return reinterpret_cast<INTERNAL_OID_REQUEST*>(reinterpret_cast<uint8_t*>(r) -
                                                 offsetof(INTERNAL_OID_REQUEST, Request));
}

// Sends the prepared block through the one request embedded in the module. Changing
// OffloadInFlight from 0 to 1 claims that request and its buffer; the claim is given back below on
// an immediate answer, or in FilterOidRequestComplete on a later one.
void SendOffloadParameters(FILTER_MODULE* m) {
  if (InterlockedCompareExchange(&m->OffloadInFlight, 1, 0) != 0) return;
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  std::memcpy(m->OffloadSent, m->OffloadParameters, sizeof m->OffloadSent);
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
  uint8_t* p = m->OffloadSent;
  p[1] = 3;   // revision
  records::Put16(p + 2, 26);
  Put32(p + kOpFlags, 1);  // not stored in the registry
  m->OffloadRequest = NDIS_OID_REQUEST{};
  m->OffloadRequest.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  m->OffloadRequest.Header.Revision = 1;
  m->OffloadRequest.RequestType = NDIS_REQUEST_SET;
  m->OffloadRequest.RequestId = kRequestIdFltr;
  m->OffloadRequest.Oid = OID_TCP_OFFLOAD_PARAMETERS;
  m->OffloadRequest.InformationBuffer = p;
  m->OffloadRequest.InformationBufferLength = kOffloadParametersSize;
  InterlockedIncrement(&m->InternalRequests);
  NDIS_STATUS s = NdisFOidRequest(m->FilterHandle, &m->OffloadRequest);
  if (s != NDIS_STATUS_PENDING) {
    InterlockedExchange(&m->OffloadInFlight, 0);
    InterlockedDecrement(&m->InternalRequests);
  }
}

bool IsRefused(const NDIS_OID_REQUEST* r) {
  if (r->RequestType != NDIS_REQUEST_QUERY && r->RequestType != NDIS_REQUEST_SET) return false;
  for (uint32_t oid : kRefusedOids) {
    if (r->Oid == oid) return true;
  }
  return false;
}

void AddRasLink(FILTER_MODULE* m, const uint8_t* b, uint32_t size) {
  if (size < kWanLineUpSize) return;
  NdisAcquireSpinLock(&m->RasLock);
  for (RasLinkRecord* l = m->RasLinks; l != nullptr; l = l->Next) {
    // Links count as equal when the last four bytes of the local address match: bytes 16 to 19 of
    // Info against bytes 22 to 25 of the indication.
    if (std::memcmp(l->Info + kRasLocal + 2, b + kWanLocal + 2, 4) == 0) {
      NdisReleaseSpinLock(&m->RasLock);
      return;
    }
  }
  NdisReleaseSpinLock(&m->RasLock);
  auto* rec = static_cast<RasLinkRecord*>(ExAllocatePoolWithTag(sizeof(RasLinkRecord), kTagRecords));
  if (rec == nullptr) return;
  rec->Next = nullptr;
  uint8_t* i = rec->Info;
  std::memcpy(i + kRasSpeed, b + kWanSpeed, 4);
  std::memcpy(i + kRasMaxTotal, b + kWanMaxTotal, 4);
  std::memcpy(i + kRasRemote, b + kWanRemote, 6);
  std::memcpy(i + kRasLocal, b + kWanLocal, 6);
  uint32_t plen = Get32(b + kWanProtoLength);
  Put32(i + kRasProtoLength, plen);
  const auto* proto = reinterpret_cast<const uint8_t*>(records::Get64(b + kWanProtoBuffer));
  if (proto != nullptr) std::memcpy(i + kRasProto, proto, plen < kRasProtocolBufferMax ? plen : kRasProtocolBufferMax);
  NdisAcquireSpinLock(&m->RasLock);
  RasLinkRecord** pp = &m->RasLinks;
  bool dup = false;
  // The lock was dropped for the allocation, so another line-up may have added the same address;
  // the search is repeated. The loop runs to the end without stopping early, which leaves pp at
  // the tail link for the append.
  for (; *pp != nullptr; pp = &(*pp)->Next) dup = dup || std::memcmp((*pp)->Info + kRasLocal + 2, i + kRasLocal + 2, 4) == 0;
  if (!dup) *pp = rec;
  NdisReleaseSpinLock(&m->RasLock);
  if (dup) ExFreePoolWithTag(rec, kTagRecords);
}

// b starts with the remote address in bytes 0 to 5 and the local one in bytes 6 to 11, hence the
// 12 bytes FilterStatus asks for. All 12 must match, unlike the four compared when a link is
// added. The record is freed after the lock is released.
void RemoveRasLink(FILTER_MODULE* m, const uint8_t* b) {
  RasLinkRecord* gone = nullptr;
  NdisAcquireSpinLock(&m->RasLock);
  for (RasLinkRecord** pp = &m->RasLinks; *pp != nullptr; pp = &(*pp)->Next) {
    if (std::memcmp((*pp)->Info + kRasRemote, b, 6) == 0 && std::memcmp((*pp)->Info + kRasLocal, b + 6, 6) == 0) {
      gone = *pp;
      *pp = gone->Next;
      break;
    }
  }
  NdisReleaseSpinLock(&m->RasLock);
  if (gone != nullptr) ExFreePoolWithTag(gone, kTagRecords);
}
}  // namespace

// Clears the offload fields but leaves the header as it is. Later groups are touched just when the
// revision says that the record has them: revision 2 clears the IPsecV2 fields and leaves the Rsc,
// Gre and encapsulation type fields alone.
void DisableTaskOffloads(NDIS_OFFLOAD* o) {
  const uint8_t rev = o->Header.Revision;
  o->IPv4Transmit = NDIS_CHECKSUM_IPV4{};
  o->IPv4Receive = NDIS_CHECKSUM_IPV4{};
  o->IPv6Transmit = NDIS_CHECKSUM_IPV6{};
  o->IPv6Receive = NDIS_CHECKSUM_IPV6{};
  o->LsoV1IPv4Encapsulation = 0;
  o->LsoV2IPv4Encapsulation = o->LsoV2IPv6Encapsulation = 0;
  o->IPsecV1Encapsulation = o->IPsecV1Flags = 0;
  if (rev > 1) o->IPsecV2Encapsulation = o->IPsecV2Flags = 0;
  if (rev > 2) o->RscIPv4Enabled = o->RscIPv6Enabled = o->GreEncapsulatedOffload = 0;
  if (rev > 3) o->EncapsulationTypes = o->EncapsulationFlags = 0;
}

// Turns the adapter's capabilities into a parameter block: a field is set where the record shows
// the feature and stays 0 elsewhere. The block is built on the stack and copied in one go under
// the lock, so a sender cannot pick up a half-written one. A null record leaves the earlier block
// in place.
void PrepareOffloadParameters(FILTER_MODULE* m, const NDIS_OFFLOAD* o) {
  if (o == nullptr) return;
  uint8_t p[kOffloadParametersSize] = {};
  p[0] = NDIS_OBJECT_TYPE_DEFAULT;
  const uint8_t rev = o->Header.Revision;
  if (o->IPv4Transmit.Encapsulation || o->IPv4Receive.Encapsulation) {
    p[kOpIPv4Checksum] = p[kOpTcpIPv4Checksum] = p[kOpUdpIPv4Checksum] = 1;
  }
  if (o->IPv6Transmit.Encapsulation || o->IPv6Receive.Encapsulation) p[kOpTcpIPv6Checksum] = p[kOpUdpIPv6Checksum] = 1;
  if (o->LsoV1IPv4Encapsulation) p[kOpLsoV1] = 1;
  if (o->IPsecV1Encapsulation) p[kOpIPsecV1] = 1;
  if (o->LsoV2IPv4Encapsulation) p[kOpLsoV2IPv4] = 1;
  if (o->LsoV2IPv6Encapsulation) p[kOpLsoV2IPv6] = 1;
  if (rev > 1 && o->IPsecV2Encapsulation) p[kOpIPsecV2] = p[kOpIPsecV2IPv4] = 1;
  if (rev > 2) {
    if (o->RscIPv4Enabled) p[kOpRscIPv4] = 1;
    if (o->RscIPv6Enabled) p[kOpRscIPv6] = 1;
    if (o->GreEncapsulatedOffload) p[kOpEncapsulatedPacketTaskOffload] = 2;
  }
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  std::memcpy(m->OffloadParameters, p, sizeof p);
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
}

void PushOffloadParameters(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  const bool prepared = m->OffloadParameters[0] == NDIS_OBJECT_TYPE_DEFAULT;
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
  // Called with the lock released, since SendOffloadParameters takes the same lock itself.
  if (prepared) SendOffloadParameters(m);
}

void RequestCoalescingOff(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  if (m->OffloadParameters[0] != NDIS_OBJECT_TYPE_DEFAULT) {
    std::memset(m->OffloadParameters, 0, sizeof m->OffloadParameters);
    m->OffloadParameters[0] = NDIS_OBJECT_TYPE_DEFAULT;
  }
  m->OffloadParameters[kOpRscIPv4] = m->OffloadParameters[kOpRscIPv6] = 1;
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
  // One request in flight; a later oversize receive while it is pending
  // needs no second one.
  if (ReadAcquire(&m->OffloadInFlight) != 0) return;
  std::atomic_ref<uint32_t>(m->CoalescingOffRequests).fetch_add(1);
  SendOffloadParameters(m);
}

// Sends the stored record up once. The stored flag is tested first, so a call that comes before a
// record exists does not use up the single announcement.
void AnnounceStoredOffload(FILTER_MODULE* m) {
  if (ReadAcquire(&m->OffloadStored) == 0 || InterlockedCompareExchange(&m->OffloadAnnounced, 1, 0) != 0) return;
  // A copy goes up: a new indication may replace the stored record meanwhile.
  alignas(8) uint8_t copy[kStoredOffloadSize];
  NDIS_STATUS_INDICATION ind;
  ind.StatusCode = kStatusOffloadCurrentConfig;
  NdisAcquireSpinLock(&m->FieldsLock);
  std::memcpy(copy, m->StoredOffload, sizeof copy);
  ind.StatusBufferSize = m->StoredOffloadSize;
  NdisReleaseSpinLock(&m->FieldsLock);
  ind.StatusBuffer = copy;
  NdisFIndicateStatus(m->FilterHandle, &ind);
}

NDIS_STATUS FilterOidRequest(NDIS_HANDLE ctx, NDIS_OID_REQUEST* request) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  if (IsRefused(request)) {
    request->BytesRead = request->BytesWritten = request->BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  void* mem = ExAllocatePoolWithTag(sizeof(NDIS_OID_REQUEST), kTagClones);
  if (mem == nullptr) {
    request->BytesRead = request->BytesWritten = request->BytesNeeded = 0;
    return NDIS_STATUS_RESOURCES;
  }
  auto* clone = new (mem) NDIS_OID_REQUEST(*request);
  // Links the clone to its original. FilterOidRequestComplete takes a null here as the sign of a
  // request of the driver's own.
  clone->SourceReserved[0] = request;
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  // Published before the send, so a cancel can find the clone, and so a quick completion does not
  // clear the field before it is set.
  m->ForwardedRequest = clone;
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
  NDIS_STATUS s = NdisFOidRequest(m->FilterHandle, clone);
  // An immediate answer takes the same completion path, which also completes the original. The
  // return value therefore stays pending; returning the real status would finish the request
  // twice.
  if (s != NDIS_STATUS_PENDING) FilterOidRequestComplete(m, clone, s);
  return NDIS_STATUS_PENDING;
}

void FilterOidRequestComplete(NDIS_HANDLE ctx, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  // Tested by address before anything else: this request is part of the module, and the branch for
  // own requests would treat it as a pool record and free it.
  if (request == &m->OffloadRequest) {
    InterlockedExchange(&m->OffloadInFlight, 0);
    InterlockedDecrement(&m->InternalRequests);
    return;
  }
  auto* parent = static_cast<NDIS_OID_REQUEST*>(request->SourceReserved[0]);
  if (parent == nullptr) {
    if (status == NDIS_STATUS_SUCCESS) ProcessOidResult(m, request);
    CompleteInternalOidRequest(m, InternalOf(request), status);
    return;
  }
  // Cleared before the clone is freed, because FilterCancelOidRequest reads through this pointer
  // under the same lock.
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  m->ForwardedRequest = nullptr;
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
  parent->BytesRead = request->BytesRead;
  parent->BytesWritten = request->BytesWritten;
  parent->BytesNeeded = request->BytesNeeded;
  if (request->RequestType == NDIS_REQUEST_METHOD) parent->OutputBufferLength = request->OutputBufferLength;
  if (status == NDIS_STATUS_SUCCESS) ProcessOidResult(m, request);
  request->~NDIS_OID_REQUEST();
  ExFreePoolWithTag(request, kTagClones);
  NdisFOidRequestComplete(m->FilterHandle, parent, status);
}

void FilterCancelOidRequest(NDIS_HANDLE ctx, void* requestId) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  // Holding the lock keeps the clone readable, since the completion must take it before freeing
  // the clone. With nothing forwarded, or another id, the cancel is dropped.
  NdisAcquireSpinLock(&m->ForwardedRequestLock);
  NDIS_OID_REQUEST* f = m->ForwardedRequest;
  auto* parent = f != nullptr ? static_cast<NDIS_OID_REQUEST*>(f->SourceReserved[0]) : nullptr;
  if (parent != nullptr && reinterpret_cast<void*>(uintptr_t(parent->RequestId)) == requestId) {
    NdisFCancelOidRequest(m->FilterHandle, requestId);
  }
  NdisReleaseSpinLock(&m->ForwardedRequestLock);
}

// Edits or notes an indication on its way up. Cases that break reach the final
// NdisFIndicateStatus; those that return have already passed the indication on themselves, so it
// goes up once.
void FilterStatus(NDIS_HANDLE ctx, NDIS_STATUS_INDICATION* ind) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  auto* b = static_cast<uint8_t*>(ind->StatusBuffer);
  const uint32_t size = b == nullptr ? 0 : ind->StatusBufferSize;
  switch (ind->StatusCode) {
    case kStatusOffloadCurrentConfig:
    case kStatusOffloadHardwareCaps:
      if (size >= kMinOffloadStatus) {
        // The record states its own length at offset 2. It is cut to the local buffer and to what
        // was delivered: if kStoredOffloadSize is at least 160, a record claiming 200 bytes in a
        // 160-byte buffer yields 160.
        uint32_t n = Get16(b + 2);
        if (n > kStoredOffloadSize) n = kStoredOffloadSize;
        if (n > size) n = size;
        alignas(8) uint8_t copy[kStoredOffloadSize] = {};
        std::memcpy(copy, b, n);
        DisableTaskOffloads(reinterpret_cast<NDIS_OFFLOAD*>(copy));
        NdisAcquireSpinLock(&m->FieldsLock);
        std::memcpy(m->StoredOffload, copy, sizeof copy);
        m->StoredOffloadSize = n;
        NdisReleaseSpinLock(&m->FieldsLock);
        InterlockedExchange(&m->OffloadStored, 1);
        // The indication sent up points at the local copy, so the adapter's buffer is not changed;
        // the copy lives just until this case ends.
        NDIS_STATUS_INDICATION edited = *ind;
        edited.StatusBuffer = copy;
        edited.StatusBufferSize = n;
        NdisFIndicateStatus(m->FilterHandle, &edited);
        return;
      }
      break;
    case kStatusOffloadEncapsulationChange:
      if (size > 27) {
        Put32(b + 4, 2);
        Put32(b + 16, 2);
      }
      break;
    case kStatusTcpConnectionOffloadCaps:
      if (size > 27) {
        Put32(b + 4, 0);
        b[8] = 0;
      }
      break;
    case kStatusWanLineUp:
      if (size >= kWanLocal + 6) {
        NdisAcquireSpinLock(&m->FieldsLock);
        std::memcpy(m->WanRemoteAddress, b + kWanRemote, 6);
        m->WanLinkSpeed = Get32(b + kWanSpeed);
        NdisReleaseSpinLock(&m->FieldsLock);
        Put32(b + kWanMaxTotal, Lowered(Get32(b + kWanMaxTotal)));
        SetWan();
        NdisFIndicateStatus(m->FilterHandle, ind);
        NdisAcquireSpinLock(&m->FieldsLock);
        std::memcpy(m->WanLocalAddress, b + kWanLocal, 6);
        NdisReleaseSpinLock(&m->FieldsLock);
        AddRasLink(m, b, size);
        return;
      }
      break;
    case kStatusWanLineDown:
      if (size >= 12) {
        NdisAcquireSpinLock(&m->FieldsLock);
        std::memset(m->WanRemoteAddress, 0, 6);
        std::memset(m->WanLocalAddress, 0, 6);
        NdisReleaseSpinLock(&m->FieldsLock);
        RemoveRasLink(m, b);
        // Signalled last, so a woken client finds the addresses already cleared and the link
        // removed.
        SetWan();
      }
      break;
    case kStatusMobileBroadbandContext:
      if (size >= 20) {
        uint32_t state = Get32(b + 16);
        if (state == 1) {
          SetWan();
          NdisFIndicateStatus(m->FilterHandle, ind);
          if (Get32(b + 4) == 0) {
            NdisAcquireSpinLock(&m->FieldsLock);
            std::memcpy(m->WanLocalAddress + 2, b + 12, 4);
            NdisReleaseSpinLock(&m->FieldsLock);
            // The first signal came before the address was stored; this one tells the client about
            // the new address.
            SetWan();
          }
          return;
        }
        if (state == 3 && Get32(b + 4) == 0) {
          NdisAcquireSpinLock(&m->FieldsLock);
          std::memset(m->WanLocalAddress, 0, 6);
          NdisReleaseSpinLock(&m->FieldsLock);
          SetWan();
        }
      }
      break;
    default:
      break;
  }
  NdisFIndicateStatus(m->FilterHandle, ind);
}

// Takes a request from a client: adapter handle at offset 0, OID at 8, data length at 12 and data
// from 16 on. The answer comes back in the same buffer, so both lengths must agree, and 17 bytes
// leave room for at least one byte of data.
NTSTATUS ClientOidRequest(IRP* irp) {
  auto* buf = static_cast<uint8_t*>(irp->SystemBuffer);
  const uint32_t in = irp->InputBufferLength;
  auto refuse = [irp] {
    irp->Status = STATUS_INVALID_PARAMETER;
    irp->Information = 0;
    IoCompleteRequest(irp, 0);
    return STATUS_INVALID_PARAMETER;
  };
  if (buf == nullptr || in < 17 || irp->OutputBufferLength != in) return refuse();
  const uint32_t length = Get32(buf + 12);
  // Added in 64 bits: a length of 0xFFFFFFF8 would wrap to 8 in 32 bits and pass the test.
  if (16 + uint64_t(length) > in) return refuse();
  FILTER_MODULE* m = FindAdapterByHandle(records::Get64(buf));
  if (m == nullptr) return refuse();
  const uint32_t type = irp->IoControlCode == 0x830020E0 ? NDIS_REQUEST_SET : NDIS_REQUEST_QUERY;
  NDIS_STATUS s = SendInternalOidRequest(m, irp, type, Get32(buf + 8), buf + 16, length);
  // The adapter is released as soon as the request is sent; a pending one is covered by
  // InternalRequests.
  ReleaseAdapter(m);
  // The completion handler finishes a pending device request, perhaps already, so irp is left
  // alone here.
  if (s == NDIS_STATUS_PENDING) return STATUS_PENDING;
  irp->Status = s;
  irp->Information = s == NDIS_STATUS_SUCCESS ? in : 0;
  IoCompleteRequest(irp, 0);
  return s;
}

// Writes the count at offset 0 and link k at 4 + kRasLinkInfoSize * k, so the first link starts at
// byte 4. out must have room for 4 + kRasLinkInfoSize * kMaxRasLinks bytes; links beyond that
// maximum are left out.
void GetRasLinks(FILTER_MODULE* m, uint8_t* out) {
  uint32_t n = 0;
  NdisAcquireSpinLock(&m->RasLock);
  for (RasLinkRecord* l = m->RasLinks; l != nullptr && n < kMaxRasLinks; l = l->Next, n++) {
    std::memcpy(out + 4 + kRasLinkInfoSize * n, l->Info, kRasLinkInfoSize);
  }
  NdisReleaseSpinLock(&m->RasLock);
  Put32(out, n);
}

// Detaches the whole list under the lock and frees it afterwards, so the lock is held briefly and
// other users find an empty list.
void FreeRasLinks(FILTER_MODULE* m) {
  NdisAcquireSpinLock(&m->RasLock);
  RasLinkRecord* l = m->RasLinks;
  m->RasLinks = nullptr;
  NdisReleaseSpinLock(&m->RasLock);
  while (l != nullptr) {
    RasLinkRecord* next = l->Next;
    ExFreePoolWithTag(l, kTagRecords);
    l = next;
  }
}

// Passes the lock that SetWan holds while it tests and signals the event.
NTSTATUS SetWanEvent(uint64_t eventHandle) {
  return ReplaceEvent(&Globals.WanEvent, &Globals.GlobalEventsLock, eventHandle);
}

NTSTATUS SetFilterChangeEvent(FILTER_MODULE* m, uint64_t eventHandle) {
  return ReplaceEvent(&m->Queue.FilterChangeEvent, &m->Queue.Lock, eventHandle);
}

}  // namespace velkor::lwf
