// One adapter of the driver's adapter list: names, MAC address, medium, MTU,
// the mode last set and the packet event. The owner serialises SetMode and
// Close (the queued filter calls them under its mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/exceptions/error.h"
#include "filterapi/filterapi.h"
#include "filterapi/safe_event.h"

namespace velkor::filterapi::netlib {

enum NdisWanType : uint32_t { NdisWanNone = 0, NdisWanIP = 1, NdisWanIPv6 = 2, NdisWanBH = 3 };

class NetworkAdapter {
 public:
  // With an event holder the adapter wraps that event; without one it makes
  // its own manual-reset event ("error creating event for adapter: %s").
  static Result<std::shared_ptr<NetworkAdapter>> NewNetworkAdapter(std::shared_ptr<FilterApi> api,
                                                                   std::string internalName, std::string friendlyName,
                                                                   uint32_t medium, uint16_t mtu,
                                                                   std::shared_ptr<SafeObjectHandle> event,
                                                                   Handle handle, MacAddress mac);
  ~NetworkAdapter();
  NetworkAdapter(const NetworkAdapter&) = delete;
  NetworkAdapter& operator=(const NetworkAdapter&) = delete;

  std::pair<uint32_t, Error> WaitEvent(uint32_t milliseconds) const;
  Error SignalEvent() const;
  Error ResetEvent() const;
  // Hands the packet event to the driver for this adapter; Reset detaches it.
  Error SetPacketEvent();
  Error ResetPacketEvent();
  Error SetMode(uint32_t flags);
  // The driver's mode of this adapter; on failure the handle with flags 0.
  AdapterMode GetMode();
  Handle GetAdapter() const { return CurrentMode.AdapterHandle; }
  // Signals the event, returns the adapter to mode 0 and flushes its queue;
  // errors are ignored.
  void Close();
  const SafeEvent& PacketEvent() const { return packetEvent_; }

  std::shared_ptr<FilterApi> API;
  MacAddress HardwareAddr{};
  std::string InternalName;  // the 256-byte name field, zero padding included
  std::string FriendlyName;
  uint32_t Medium = 0;
  uint16_t MTU = 0;
  AdapterMode CurrentMode;
  NdisWanType NdisWan = NdisWanNone;

 private:
  NetworkAdapter() = default;
  SafeEvent packetEvent_;
  bool ownsEvent_ = false;
};

}  // namespace velkor::filterapi::netlib
