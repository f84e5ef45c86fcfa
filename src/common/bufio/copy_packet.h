// Packet copy, one direction per call: first the datagrams that wrappers of
// the source already hold, then datagram by datagram until an error ends
// it. Each datagram is written under the address the source reported with
// it. Nothing is closed here; the caller closes both ends.
#pragma once

#include <vector>

#include "common/bufio/copy.h"
#include "common/network/conn.h"

namespace velkor::common::bufio {

// Any read error is returned unchanged (datagrams know no end of stream).
// The count covers payload bytes, cached datagrams included.
CopyResult CopyPacket(network::PacketWriter* destination, network::PacketReader* source);
CopyResult CopyPacketWithCounters(network::PacketWriter* destination, network::PacketReader* source,
                                  Object* origin_source, const std::vector<network::CountFunc>& read_counters,
                                  const std::vector<network::CountFunc>& write_counters);
CopyResult CopyPacketWithPool(Object* origin_source, network::PacketWriter* destination,
                              network::PacketReader* source, const std::vector<network::CountFunc>& read_counters,
                              const std::vector<network::CountFunc>& write_counters, bool not_first);
CopyResult WritePacketWithPool(Object* origin_source, network::PacketWriter* destination,
                               std::vector<network::PacketBufferPtr> packets,
                               const std::vector<network::CountFunc>& read_counters,
                               const std::vector<network::CountFunc>& write_counters);

}  // namespace velkor::common::bufio
