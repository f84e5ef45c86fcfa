// Fuzz entries for the tunnel client's parsers of relay input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::protocol::vrn::client::fuzz {

// The plain packet mode's downlink check; the connection id is the input's last 16 bytes.
int fuzz_plain_downlink(const uint8_t* data, size_t size);
// The relay check's downlink test; probe id (4 bytes) and connection id (16) lead.
int fuzz_relay_check_downlink(const uint8_t* data, size_t size);
// Echo frames read one after another from the input.
int fuzz_echo_frame(const uint8_t* data, size_t size);
// The link statistics' segment walk over arbitrary downlink payloads.
int fuzz_link_quality(const uint8_t* data, size_t size);

}  // namespace velkor::protocol::vrn::client::fuzz
