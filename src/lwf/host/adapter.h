// One TAP/veth pair as an adapter below the filter: two reader tasks, one
// per side, each handing what it reads to the filter and finishing it in the
// same call (sends complete once written; indications return once written).
#pragma once

#include <atomic>
#include <cstdint>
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

 private:
  HostAdapter() = default;
  void ReadTap();
  void ReadWire();
  void FreeOwn(ndis::NET_BUFFER_LIST* lists);
  static bool WriteBuffer(int fd, const ndis::NET_BUFFER* nb, bool packet, int ifindex);

  AdapterPair pair_;
  int tap_ = -1, wire_ = -1, stop_ = -1;
  int wireIndex_ = 0, tapIndex_ = 0;
  uint8_t mac_[6] = {};
  uint32_t mtu_ = 1500;
  ndis::NDIS_HANDLE pool_ = nullptr;  // lists for frames read from either side
  ndis::Binding* binding_ = nullptr;
  std::u16string miniportName_, friendlyName_;
  std::thread tapTask_, wireTask_;
};

}  // namespace velkor::lwf::host
