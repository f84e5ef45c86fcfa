// The virtio-net header that leads every packet of an IFF_VNET_HDR TUN
// device, laid out as in linux/virtio_net.h (which does not compile as C++).
#pragma once

#include <cstdint>

namespace velkor::tun {

struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;

  bool IsZero() const { return flags == 0 && gso_type == 0 && gso_size == 0; }
  bool Segmented() const { return gso_type != kGSONone; }
  static constexpr uint8_t kGSONone = 0;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr uint8_t kVnetNeedsChecksum = 1;
inline constexpr uint8_t kVnetGSOTCPv4 = 1;
inline constexpr uint8_t kVnetGSOTCPv6 = 4;

}  // namespace velkor::tun
