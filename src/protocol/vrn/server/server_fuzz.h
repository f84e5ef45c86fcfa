// Fuzz entries for the relay end's checks of outside input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::protocol::vrn::server::fuzz {

int fuzz_relay_packet(const uint8_t* data, size_t size);
int fuzz_stream_intake(const uint8_t* data, size_t size);
int fuzz_edge_prefixes(const uint8_t* data, size_t size);
int fuzz_relay_prefix(const uint8_t* data, size_t size);
int fuzz_edge_tcp_user(const uint8_t* data, size_t size);
int fuzz_edge_udp_user(const uint8_t* data, size_t size);

}  // namespace velkor::protocol::vrn::server::fuzz
