// One TAP/veth pair as an adapter below the filter: two reader tasks, one
// per side, each handing what it reads to the filter and finishing it in the
// same call (sends complete once written; indications return once written).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include "common/exceptions/error.h"
#include "lwf/host/host.h"
#include "lwf/ndis/filter.h"

namespace velkor::lwf::host {

class HostAdapter final : public ndis::MiniportOps {
 public:
  static Result<std::unique_ptr<HostAdapter>> Open(const AdapterPair& pair);
  ~HostAdapter() override;  // stops the tasks, unbinds, closes

  // Binds the adapter to the registered filter and starts the tasks.
  Error Bind();
  const AdapterPair& Pair() const { return pair_; }
  uint64_t handle = 0;

  void SendToWire(ndis::NET_BUFFER_LIST* lists, ndis::NDIS_PORT_NUMBER port, uint32_t flags) override;
  void IndicateToProtocols(ndis::NET_BUFFER_LIST* lists, ndis::NDIS_PORT_NUMBER port, uint32_t count,
                           uint32_t flags) override;
  void ReturnToMiniport(ndis::NET_BUFFER_LIST* lists, uint32_t flags) override;
  void CompleteToProtocols(ndis::NET_BUFFER_LIST* lists, uint32_t flags) override;
  ndis::NDIS_STATUS OidRequest(ndis::NDIS_OID_REQUEST* request) override;
  void CompleteOidToProtocols(ndis::NDIS_OID_REQUEST* request, ndis::NDIS_STATUS status) override;

 private:
  HostAdapter() = default;
  void ReadTap();
  void ReadWire();
  void FreeOwn(ndis::NET_BUFFER_LIST* lists);
  static bool WriteBuffer(int fd, const ndis::NET_BUFFER* nb, bool packet, int ifindex);
  // The requests the protocols make after a restart, through the filter.
  void AskAsProtocols();
  ndis::NDIS_STATUS ProtocolRequest(uint32_t type, uint32_t oid, uint32_t* value);
  // Switches offloads off as the offload parameters say (1 or 2: off).
  ndis::NDIS_STATUS ApplyOffloadParameters(const uint8_t* p, uint32_t length);
  bool SetFeaturesOff(const std::string& dev, std::initializer_list<const char*> prefixes);

  AdapterPair pair_;
  int tap_ = -1, wire_ = -1, stop_ = -1;
  int wireIndex_ = 0, tapIndex_ = 0;
  uint8_t mac_[6] = {};
  uint32_t mtu_ = 1500;
  int ctl_ = -1;  // interface ioctls in the adapter's namespace
  ndis::NDIS_OFFLOAD offload_;  // what the veth and the TAP offer together
  ndis::NDIS_STATUS protocolStatus_ = 0;
  ndis::NDIS_HANDLE pool_ = nullptr;  // lists for frames read from either side
  ndis::Binding* binding_ = nullptr;
  std::u16string miniportName_, friendlyName_;
  std::thread tapTask_, wireTask_;
};

}  // namespace velkor::lwf::host
