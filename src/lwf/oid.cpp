// OID requests. Requests from above pass down unchanged; the driver's own
// offload request (receive segment coalescing off) is one module-owned
// request, so the packet path that asks for it allocates nothing, and a pause
// waits for it to complete.
#include <cstring>

#include "lwf/globals.h"

namespace velkor::lwf {

namespace {
constexpr uint32_t kRequestIdFltr = 0x52544C46;  // "FLTR"
constexpr uint32_t kRequestSet = 1;
// Offload parameters record: header (type 0x80, revision 3, size 26), flags 1
// (not stored), receive coalescing IPv4 and IPv6 = 1 (off).
constexpr size_t kOffloadFlags = 16, kRscIPv4 = 22, kRscIPv6 = 23;
}  // namespace

NDIS_STATUS FilterOidRequest(NDIS_HANDLE ctx, NDIS_OID_REQUEST* request) {
  return NdisFOidRequest(static_cast<FILTER_MODULE*>(ctx)->FilterHandle, request);
}

void FilterOidRequestComplete(NDIS_HANDLE ctx, NDIS_OID_REQUEST* request, NDIS_STATUS) {
  auto* m = static_cast<FILTER_MODULE*>(ctx);
  if (request == &m->OffloadRequest) InterlockedDecrement(&m->InternalRequests);
}

void FilterCancelOidRequest(NDIS_HANDLE, void*) {}
void FilterStatus(NDIS_HANDLE, NDIS_STATUS_INDICATION*) {}

void RequestCoalescingOff(FILTER_MODULE* m) {
  // One request in flight; a later oversize receive while it is pending
  // needs no second one.
  if (InterlockedCompareExchange(&m->InternalRequests, 1, 0) != 0) return;
  uint8_t* p = m->OffloadParameters;
  std::memset(p, 0, sizeof m->OffloadParameters);
  p[0] = NDIS_OBJECT_TYPE_DEFAULT;
  p[1] = 3;
  p[2] = 26;
  p[kOffloadFlags] = 1;
  p[kRscIPv4] = 1;
  p[kRscIPv6] = 1;
  m->OffloadRequest = NDIS_OID_REQUEST{};
  m->OffloadRequest.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  m->OffloadRequest.Header.Revision = 1;
  m->OffloadRequest.RequestType = kRequestSet;
  m->OffloadRequest.RequestId = kRequestIdFltr;
  m->OffloadRequest.Oid = OID_TCP_OFFLOAD_PARAMETERS;
  m->OffloadRequest.InformationBuffer = p;
  m->OffloadRequest.InformationBufferLength = sizeof m->OffloadParameters;
  std::atomic_ref<uint32_t>(m->CoalescingOffRequests).fetch_add(1);
  NDIS_STATUS s = NdisFOidRequest(m->FilterHandle, &m->OffloadRequest);
  if (s != NDIS_STATUS_PENDING) InterlockedDecrement(&m->InternalRequests);
}

}  // namespace velkor::lwf
