// A miniport and protocol pair for driving the filter from tests: it records
// the frames that reach the wire and the protocols, completes sends and
// returns indications at once unless told to hold sends.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lwf/driver.h"
#include "lwf/ndis/test_lists.h"
#include "lwf/records/records.h"

namespace velkor::lwf::testing {

using Frames = std::vector<std::vector<uint8_t>>;

class FakeMiniport : public ndis::MiniportOps {
 public:
  ndis::Binding* binding = nullptr;
  Frames wire, up;                  // frames sent down, frames indicated up
  std::vector<ndis::NET_BUFFER_LIST*> wireLists;  // lists as they reached the wire
  std::vector<uint32_t> upFlags, upListFlags;
  std::vector<uint32_t> upCounts;   // count argument of each indication
  int returned = 0, completed = 0;  // lists given back to this miniport / completed to protocols
  std::vector<ndis::NDIS_STATUS> completedStatus;
  std::vector<uint32_t> oids;
  bool holdSends = false;
  std::vector<ndis::NET_BUFFER_LIST*> held;

  void SendToWire(ndis::NET_BUFFER_LIST* lists, ndis::NDIS_PORT_NUMBER, uint32_t) override {
    for (auto* l = lists; l != nullptr; l = l->Next) {
      wireLists.push_back(l);
      for (auto& f : ndis::TestLists::Frames(l)) wire.push_back(f);
    }
    if (holdSends) {
      for (auto* l = lists; l != nullptr;) {
        auto* n = l->Next;
        l->Next = nullptr;
        held.push_back(l);
        l = n;
      }
      return;
    }
    ndis::MiniportSendComplete(binding, lists, 0);
  }
  void IndicateToProtocols(ndis::NET_BUFFER_LIST* lists, ndis::NDIS_PORT_NUMBER, uint32_t count,
                           uint32_t flags) override {
    upCounts.push_back(count);
    for (auto* l = lists; l != nullptr; l = l->Next) {
      upListFlags.push_back(l->Flags);
      for (auto& f : ndis::TestLists::Frames(l)) {
        up.push_back(f);
        upFlags.push_back(flags);
      }
    }
    if (!(flags & ndis::NDIS_RECEIVE_FLAGS_RESOURCES)) ndis::ProtocolReturn(binding, lists, 0);
  }
  void ReturnToMiniport(ndis::NET_BUFFER_LIST* lists, uint32_t) override { returned += ndis::CountLists(lists); }
  void CompleteToProtocols(ndis::NET_BUFFER_LIST* lists, uint32_t) override {
    for (auto* l = lists; l != nullptr; l = l->Next) {
      completed++;
      completedStatus.push_back(l->Status);
    }
  }
  // Answers OID requests through onOid when set (success otherwise).
  std::function<ndis::NDIS_STATUS(ndis::NDIS_OID_REQUEST*)> onOid;
  std::vector<std::pair<ndis::NDIS_OID_REQUEST*, ndis::NDIS_STATUS>> oidCompletions;  // to the protocols
  std::vector<std::pair<ndis::NDIS_STATUS, std::vector<uint8_t>>> statuses;           // indicated up
  ndis::NDIS_STATUS OidRequest(ndis::NDIS_OID_REQUEST* r) override {
    oids.push_back(r->Oid);
    return onOid ? onOid(r) : ndis::NDIS_STATUS_SUCCESS;
  }
  void CompleteOidToProtocols(ndis::NDIS_OID_REQUEST* r, ndis::NDIS_STATUS s) override {
    oidCompletions.emplace_back(r, s);
  }
  void IndicateStatusToProtocols(const ndis::NDIS_STATUS_INDICATION* ind) override {
    auto* b = static_cast<const uint8_t*>(ind->StatusBuffer);
    statuses.emplace_back(ind->StatusCode, std::vector<uint8_t>(b, b + (b ? ind->StatusBufferSize : 0)));
  }
  void CompleteHeld() {
    for (auto* l : held) ndis::MiniportSendComplete(binding, l, 0);
    held.clear();
  }
};

// A packet record in caller memory.
struct UserRecord {
  alignas(8) uint8_t bytes[records::kIntermediateBufferSize] = {};
  uint32_t Get(size_t off) const {
    uint32_t v;
    std::memcpy(&v, bytes + off, 4);
    return v;
  }
  uint64_t Handle() const {
    uint64_t v;
    std::memcpy(&v, bytes, 8);
    return v;
  }
  std::vector<uint8_t> Frame() const {
    uint32_t n = Get(records::kIbLength);
    return {bytes + records::kIbBuffer, bytes + records::kIbBuffer + n};
  }
  void Set(uint64_t handle, const std::vector<uint8_t>& frame, uint32_t length) {
    std::memcpy(bytes, &handle, 8);
    std::memcpy(bytes + records::kIbLength, &length, 4);
    std::memcpy(bytes + records::kIbBuffer, frame.data(), frame.size());
  }
};

}  // namespace velkor::lwf::testing
