// The strict-route filter set: in a dynamic filter-engine session of its
// own, this program's connections always pass, IPv6 is refused when the
// device has no IPv6 address, connections over the TUN interface pass, and
// DNS (remote port 53) by any other interface is refused unless DNS
// hijacking is off. Closing the engine removes the whole set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/exceptions/error.h"
#include "tun/options/options.h"

namespace velkor::tun::internal::winsys {

// The interface index of a name in the system's interface list.
using InterfaceIndexFunc = std::function<Result<uint32_t>(const std::string& name)>;
Result<uint32_t> InterfaceIndexByName(const std::string& name);

// Installs the set for a device named options.Name. The engine handle is
// stored in *engine as soon as it is open, so the caller closes it (and so
// removes what was added) even after a failure.
Error InstallStrictRoute(const options::Options& options, uint64_t* engine,
                         const InterfaceIndexFunc& indexOf = InterfaceIndexByName);

}  // namespace velkor::tun::internal::winsys
