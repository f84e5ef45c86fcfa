// The device hash: one stable identifier per machine, sent to the service's
// server wherever the installation identifies itself, and whether the
// machine is a virtual one. Both come from the firmware's SMBIOS table when
// it has usable identifiers, else from the machine GUID, else from an
// identifier made once and kept in "device-id.txt".
#pragma once

#include <string>

namespace velkor::device {

// 64 lower-case hexadecimal digits. The first call computes it; concurrent
// first callers wait for that; later calls return it at once.
std::string DeviceHash();
// Computes the hash on a task of its own so later callers find it ready.
void WarmDeviceHash();
// The firmware's manufacturer or product names a hypervisor or cloud.
bool IsVirtualMachine();

}  // namespace velkor::device
