// Our stand-ins for the two IP Helper calls, in their Windows shape: the
// caller passes a buffer and its size; too small a buffer gives 122 with the
// needed size written back. Backed by /proc/net and the socket owner scan.
#pragma once

#include <cstdint>

namespace velkor::common::winiphlpapi {

using ExtendedTableFunc = uint32_t (*)(void* table, uint32_t* size, bool order, uint32_t af,
                                       uint32_t table_class, uint32_t reserved);

uint32_t SysGetExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved);
uint32_t SysGetExtendedUdpTable(void* table, uint32_t* size, bool order, uint32_t af, uint32_t table_class,
                                uint32_t reserved);

}  // namespace velkor::common::winiphlpapi
