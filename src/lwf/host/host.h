// The Linux miniport under the filter driver: per adapter a TAP device is the
// host side (frames the host sends enter the filter's send path; indications
// up are TAP writes) and an AF_PACKET socket on a veth end is the wire side
// (received frames enter the receive path; sends down are AF_PACKET writes).
// The loader runs the driver's entry in this process on the pairs it is
// given, stands in for an installed driver, and unloads it when destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "lwf/ndis/types.h"

namespace velkor::lwf::host {

struct AdapterPair {
  std::string tap;   // an existing TAP device (ip tuntap add mode tap)
  std::string veth;  // the wire: made promiscuous, IPv6 turned off
};

class HostAdapter;

class Loader {
 public:
  // Runs DriverEntry and attaches each pair; interfaces are looked up in the
  // calling thread's network namespace. One loader per process at a time.
  static Result<std::unique_ptr<Loader>> Start(const std::vector<AdapterPair>& pairs);
  ~Loader();  // detaches every adapter, then DriverUnload
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Error Attach(const AdapterPair& pair);
  Error Detach(const std::string& tap);
  // The driver's handle of the adapter over this TAP (0 when not attached).
  uint64_t Handle(const std::string& tap) const;
  // The miniport name the adapter was announced with: "\DEVICE\{GUID}".
  static std::string MiniportName(const std::string& tap);

 private:
  Loader() = default;
  std::vector<std::unique_ptr<HostAdapter>> adapters_;
  ndis::NTSTATUS entry_ = -1;
};

}  // namespace velkor::lwf::host
