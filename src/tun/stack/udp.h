// UDP of the stack: input parsing with checksum checks, the unknown-port
// answer (ICMP port-unreachable) and the send helper the UDP forwarder's
// reply writer builds on.
#pragma once

#include <memory>
#include <span>

#include "tun/stack/stack.h"

namespace velkor::tun::stack {

std::shared_ptr<TransportProtocol> NewUDPProtocol(const std::shared_ptr<Stack>& stack);

struct UDPWriteOptions {
  // IPv6 always carries a checksum; IPv4 only when this is set (RFC 768
  // allows 0, meaning none).
  bool ipv4_checksum = false;
  uint8_t ttl = kDefaultTTL;
  uint8_t tos = 0;
};

// Sends one datagram from (route local address, src_port) to (route remote
// address, dst_port). Counts a sent packet or a send error in the stack's
// UDP statistics.
Error WriteUDP(Stack& stack, const Route& route, uint16_t src_port, uint16_t dst_port,
               std::span<const uint8_t> payload, UDPWriteOptions options = {});

}  // namespace velkor::tun::stack
