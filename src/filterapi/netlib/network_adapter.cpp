/*
 * Binds one adapter handle to a packet event and passes mode, event and flush requests for it to
 * the shared FilterApi. The factory settles who owns the event, and the destructor acts on that.
 * The handle lives in CurrentMode, which every driver request here draws on. Waiting, signalling
 * and resetting touch only the event and do not reach the driver.
 */
#include "filterapi/netlib/network_adapter.h"

#include <cstdio>

#include "common/exceptions/exceptions.h"

namespace velkor::filterapi::netlib {

namespace exceptions = common::exceptions;

Result<std::shared_ptr<NetworkAdapter>> NetworkAdapter::NewNetworkAdapter(
    std::shared_ptr<FilterApi> api, std::string internalName, std::string friendlyName, uint32_t medium, uint16_t mtu,
    std::shared_ptr<SafeObjectHandle> event, Handle handle, MacAddress mac) {
  std::shared_ptr<NetworkAdapter> a(new NetworkAdapter());
  if (event) {
    a->packetEvent_ = SafeEvent(std::move(event));
  } else {
    a->packetEvent_ = SafeEvent::Create(true, false);
    if (!a->packetEvent_.IsValid()) {
      return exceptions::New("error creating event for adapter: ", "not enough memory resources are available");
    }
    // Set only for an event made here; the destructor leaves a caller's event open for its other
    // holders.
    a->ownsEvent_ = true;
  }
  a->API = std::move(api);
  a->HardwareAddr = mac;
  a->InternalName = std::move(internalName);
  a->FriendlyName = std::move(friendlyName);
  a->Medium = medium;
  a->MTU = mtu;
  // Flags 0 is just the starting value; nothing is sent to the driver until SetMode or Close.
  a->CurrentMode = {handle, 0};
  if (IsNdiswanIP(a->InternalName)) a->NdisWan = NdisWanIP;
  else if (IsNdiswanIPv6(a->InternalName)) a->NdisWan = NdisWanIPv6;
  else if (IsNdiswanBh(a->InternalName)) a->NdisWan = NdisWanBH;
  return a;
}

NetworkAdapter::~NetworkAdapter() {
  if (ownsEvent_) (void)packetEvent_.Close();
}

std::pair<uint32_t, Error> NetworkAdapter::WaitEvent(uint32_t milliseconds) const {
  if (!packetEvent_.IsValid()) return {system::kWaitFailed, exceptions::New("event is not initialized")};
  return packetEvent_.Wait(milliseconds);
}

Error NetworkAdapter::SignalEvent() const { return packetEvent_.Signal(); }
Error NetworkAdapter::ResetEvent() const { return packetEvent_.Reset(); }

Error NetworkAdapter::SetPacketEvent() { return API->SetPacketEvent(CurrentMode.AdapterHandle, packetEvent_.Raw()); }
Error NetworkAdapter::ResetPacketEvent() { return API->SetPacketEvent(CurrentMode.AdapterHandle, 0); }

Error NetworkAdapter::SetMode(uint32_t flags) {
  // Stored before the request, so CurrentMode keeps the requested flags even if the driver refuses
  // them. GetMode asks the driver instead.
  CurrentMode.Flags = flags;
  return API->SetAdapterMode(CurrentMode);
}

AdapterMode NetworkAdapter::GetMode() {
  AdapterMode m{CurrentMode.AdapterHandle, 0};
  if (Error e = API->GetAdapterMode(&m)) {
    std::printf("%s\n", e.Text().c_str());
    return {CurrentMode.AdapterHandle, 0};
  }
  return m;
}

void NetworkAdapter::Close() {
  (void)packetEvent_.Signal();
  // Mode 0 goes in before the flush, so that redirection has ended when the queue is emptied.
  CurrentMode.Flags = 0;
  (void)API->SetAdapterMode(CurrentMode);
  (void)API->FlushAdapterPacketQueue(CurrentMode.AdapterHandle);
}

}  // namespace velkor::filterapi::netlib
