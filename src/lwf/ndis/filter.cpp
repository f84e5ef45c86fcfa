/*
 * Routes packets, OID requests and status between a miniport and the protocols, through the
 * registered filter's handlers when a module is attached and mostly straight past it otherwise. A
 * Binding stands for one adapter, and its address is the handle the filter passes back to the
 * NdisF calls, which forward to the adapter's MiniportOps. The driver registers first; binding
 * then runs attach and restart, and unbinding or deregistering runs pause and detach. Handlers are
 * called without g_filter_mu held, so they may call back into this code.
 */
#include "lwf/ndis/filter.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace velkor::lwf::ndis {

// The miniport side stops calling into a binding before it unbinds it, so the
// data path reads `attached` without a lock.
struct Binding {
  // Not owned: it has to outlive the binding, since traffic that bypasses the filter also goes
  // through it.
  MiniportOps* ops = nullptr;
  // Null until the filter sets it with NdisFSetAttributes, and null again after detach.
  NDIS_HANDLE moduleContext = nullptr;
  std::atomic<bool> attached{false};
};

namespace {
std::mutex g_filter_mu;
bool g_registered = false;                     // guarded by g_filter_mu
NDIS_FILTER_DRIVER_CHARACTERISTICS g_chars;    // guarded by g_filter_mu, fixed while registered
NDIS_HANDLE g_context = nullptr;               // guarded by g_filter_mu
std::vector<Binding*> g_bindings;              // guarded by g_filter_mu
int g_handle_token;                            // its address is the filter driver handle

// The pointer is used after the lock is released, which relies on the table staying unchanged
// while a driver is registered.
const NDIS_FILTER_DRIVER_CHARACTERISTICS* Chars() {
  std::lock_guard lock(g_filter_mu);
  return g_registered ? &g_chars : nullptr;
}

void PauseAndDetach(Binding* b) {
  // The exchange lets one caller through, so an adapter unbound after the driver deregistered is
  // not paused and detached twice. It also turns new traffic away before the pause starts.
  if (!b->attached.exchange(false)) return;
  const auto* c = Chars();
  if (c == nullptr) return;
  NDIS_FILTER_PAUSE_PARAMETERS pp;
  c->PauseHandler(b->moduleContext, &pp);
  c->DetachHandler(b->moduleContext);
  // Cleared last, so sends that complete during the pause still find their module.
  b->moduleContext = nullptr;
}
}  // namespace

NDIS_STATUS NdisFRegisterFilterDriver(DRIVER_OBJECT*, NDIS_HANDLE driverContext,
                                      const NDIS_FILTER_DRIVER_CHARACTERISTICS* chars, NDIS_HANDLE* handle) {
  *handle = nullptr;
  // These four are required. The OID and status handlers may be null, and the calls that use them
  // test for it.
  if (chars == nullptr || chars->AttachHandler == nullptr || chars->DetachHandler == nullptr ||
      chars->PauseHandler == nullptr || chars->RestartHandler == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  std::lock_guard lock(g_filter_mu);
  // One filter driver at a time; a second registration fails and leaves the first as it was.
  if (g_registered) return NDIS_STATUS_FAILURE;
  g_chars = *chars;
  g_context = driverContext;
  g_registered = true;
  *handle = &g_handle_token;
  return NDIS_STATUS_SUCCESS;
}

void NdisFDeregisterFilterDriver(NDIS_HANDLE handle) {
  if (handle != &g_handle_token) return;
  std::vector<Binding*> bs;
  {
    std::lock_guard lock(g_filter_mu);
    // Works on a copy because PauseAndDetach takes the same non-recursive mutex through Chars.
    bs = g_bindings;
  }
  for (Binding* b : bs) PauseAndDetach(b);
  std::lock_guard lock(g_filter_mu);
  // Cleared after the detaches, since Chars would otherwise return null and the pause and detach
  // handlers would be skipped. The bindings stay in the list until UnbindAdapter and pass traffic
  // by the filter meanwhile.
  g_registered = false;
}

NDIS_STATUS NdisFSetAttributes(NDIS_HANDLE filterHandle, NDIS_HANDLE moduleContext, const NDIS_FILTER_ATTRIBUTES*) {
  // The handle is the Binding given to AttachHandler, so the filter calls this during attach for
  // later handlers to receive its context.
  static_cast<Binding*>(filterHandle)->moduleContext = moduleContext;
  return NDIS_STATUS_SUCCESS;
}

void NdisFSendNetBufferLists(NDIS_HANDLE h, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t flags) {
  static_cast<Binding*>(h)->ops->SendToWire(lists, port, flags);
}
void NdisFSendNetBufferListsComplete(NDIS_HANDLE h, NET_BUFFER_LIST* lists, uint32_t flags) {
  static_cast<Binding*>(h)->ops->CompleteToProtocols(lists, flags);
}
void NdisFIndicateReceiveNetBufferLists(NDIS_HANDLE h, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port,
                                        uint32_t count, uint32_t flags) {
  static_cast<Binding*>(h)->ops->IndicateToProtocols(lists, port, count, flags);
}
void NdisFReturnNetBufferLists(NDIS_HANDLE h, NET_BUFFER_LIST* lists, uint32_t flags) {
  static_cast<Binding*>(h)->ops->ReturnToMiniport(lists, flags);
}
NDIS_STATUS NdisFOidRequest(NDIS_HANDLE h, NDIS_OID_REQUEST* request) {
  return static_cast<Binding*>(h)->ops->OidRequest(request);
}
void NdisFOidRequestComplete(NDIS_HANDLE h, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  static_cast<Binding*>(h)->ops->CompleteOidToProtocols(request, status);
}
void NdisFIndicateStatus(NDIS_HANDLE h, NDIS_STATUS_INDICATION* status) {
  static_cast<Binding*>(h)->ops->IndicateStatusToProtocols(status);
}
// A binding queues neither sends nor OID requests, so there is nothing here to cancel.
void NdisFCancelOidRequest(NDIS_HANDLE, void*) {}
void NdisFCancelSendNetBufferLists(NDIS_HANDLE, void*) {}
void NdisFDevicePnPEventNotify(NDIS_HANDLE, NET_DEVICE_PNP_EVENT*) {}
NDIS_STATUS NdisFNetPnPEvent(NDIS_HANDLE, NET_PNP_EVENT_NOTIFICATION*) { return NDIS_STATUS_SUCCESS; }

Binding* BindAdapter(const NDIS_FILTER_ATTACH_PARAMETERS* params, MiniportOps* ops, NDIS_STATUS* status) {
  const auto* c = Chars();
  if (c == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return nullptr;
  }
  auto* b = new Binding;
  b->ops = ops;
  NDIS_HANDLE ctx;
  {
    std::lock_guard lock(g_filter_mu);
    ctx = g_context;
  }
  // The handler gets a copy, so it can change the parameters without touching the caller's.
  NDIS_FILTER_ATTACH_PARAMETERS p = *params;
  *status = c->AttachHandler(b, ctx, &p);
  // Any status other than plain success drops the binding, and the caller gets null with that
  // status.
  if (*status != NDIS_STATUS_SUCCESS) {
    delete b;
    return nullptr;
  }
  // Set before the restart, because RestartModule, PauseModule and the data path treat a binding
  // without it as having no filter.
  b->attached.store(true);
  {
    std::lock_guard lock(g_filter_mu);
    g_bindings.push_back(b);
  }
  // These attributes live on the stack, so the filter must copy what it wants to keep before its
  // restart handler returns.
  NDIS_RESTART_ATTRIBUTES ra;
  ra.Data.MtuSize = params->MtuSize;
  NDIS_FILTER_RESTART_PARAMETERS rp;
  rp.MiniportMediaType = params->MiniportMediaType;
  rp.RestartAttributes = &ra;
  c->RestartHandler(b->moduleContext, &rp);
  return b;
}

void UnbindAdapter(Binding* b) {
  if (b == nullptr) return;
  // Detach comes before the delete because the filter still uses the Binding as its handle while
  // it pauses.
  PauseAndDetach(b);
  {
    std::lock_guard lock(g_filter_mu);
    std::erase(g_bindings, b);
  }
  delete b;
}

NDIS_STATUS RestartModule(Binding* b, NDIS_FILTER_RESTART_PARAMETERS* params) {
  const auto* c = Chars();
  if (c == nullptr || !b->attached.load()) return NDIS_STATUS_FAILURE;
  return c->RestartHandler(b->moduleContext, params);
}

NDIS_STATUS PauseModule(Binding* b) {
  const auto* c = Chars();
  if (c == nullptr || !b->attached.load()) return NDIS_STATUS_FAILURE;
  NDIS_FILTER_PAUSE_PARAMETERS pp;
  return c->PauseHandler(b->moduleContext, &pp);
}

void ProtocolSend(Binding* b, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t flags) {
  const auto* c = Chars();
  if (c == nullptr || !b->attached.load()) {
    // Every list in the chain is marked, not just the first, since each carries its own status.
    // They then go back to the protocols, so the sender regains its buffers.
    for (auto* l = lists; l != nullptr; l = l->Next) l->Status = NDIS_STATUS_PAUSED;
    b->ops->CompleteToProtocols(lists, 0);
    return;
  }
  c->SendNetBufferListsHandler(b->moduleContext, lists, port, flags);
}

void ProtocolReturn(Binding* b, NET_BUFFER_LIST* lists, uint32_t flags) {
  const auto* c = Chars();
  if (c == nullptr || !b->attached.load()) {
    // With no filter attached, the buffers go directly to the miniport that owns them.
    b->ops->ReturnToMiniport(lists, flags);
    return;
  }
  c->ReturnNetBufferListsHandler(b->moduleContext, lists, flags);
}

void MiniportReceive(Binding* b, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER port, uint32_t count, uint32_t flags) {
  const auto* c = Chars();
  if (c == nullptr || !b->attached.load()) {
    // With the resources flag the miniport takes its lists back when this call returns, so
    // returning them here as well would hand them over twice.
    if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) b->ops->ReturnToMiniport(lists, 0);
    return;
  }
  c->ReceiveNetBufferListsHandler(b->moduleContext, lists, port, count, flags);
}

void MiniportSendComplete(Binding* b, NET_BUFFER_LIST* lists, uint32_t flags) {
  const auto* c = Chars();
  // Tests the context rather than `attached`, which is already false during a pause. The filter
  // can thus still receive completions for sends it has outstanding.
  if (c == nullptr || b->moduleContext == nullptr) {
    b->ops->CompleteToProtocols(lists, flags);
    return;
  }
  c->SendNetBufferListsCompleteHandler(b->moduleContext, lists, flags);
}

void MiniportOidComplete(Binding* b, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  const auto* c = Chars();
  // Uses the context for the same reason, so an OID request that finishes during the pause reaches
  // the filter.
  if (c != nullptr && c->OidRequestCompleteHandler != nullptr && b->moduleContext != nullptr) {
    c->OidRequestCompleteHandler(b->moduleContext, request, status);
  }
}

NDIS_STATUS ProtocolOidRequest(Binding* b, NDIS_OID_REQUEST* request) {
  const auto* c = Chars();
  // A filter without an OID handler is bypassed, and the miniport's own status is returned.
  if (c == nullptr || c->OidRequestHandler == nullptr || !b->attached.load()) return b->ops->OidRequest(request);
  return c->OidRequestHandler(b->moduleContext, request);
}

void MiniportStatus(Binding* b, NDIS_STATUS_INDICATION* status) {
  const auto* c = Chars();
  // A missing status handler counts as no filter, so the indication still reaches the protocols.
  if (c == nullptr || c->StatusHandler == nullptr || !b->attached.load()) {
    b->ops->IndicateStatusToProtocols(status);
    return;
  }
  c->StatusHandler(b->moduleContext, status);
}

const NDIS_FILTER_DRIVER_CHARACTERISTICS* RegisteredFilter() { return Chars(); }

int BoundAdapters() {
  std::lock_guard lock(g_filter_mu);
  // Includes adapters whose module was detached by deregistration but which are not yet unbound.
  return static_cast<int>(g_bindings.size());
}

}  // namespace velkor::lwf::ndis
