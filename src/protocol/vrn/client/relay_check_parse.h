// The relay check's parsers of relay input: answers inside downlink
// packets, bare answers and echo frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::client {

// The answered sequence number of a downlink datagram tagged with
// session_id, when it answers the probe.
std::optional<uint32_t> relayCheckDownlink(std::span<const uint8_t> datagram, uint32_t probe_id,
                                           const wire::UUID& connection_id, const wire::UUID& session_id);
std::optional<uint32_t> echoAnswer(std::span<const uint8_t> payload, uint32_t probe_id);
// Appends length and probe as far as the buffer's room reaches.
void writeEchoFrame(wire::Buffer& b, std::span<const uint8_t> probe);
Result<std::vector<uint8_t>> readEchoFrame(common::io::Reader& r);

}  // namespace velkor::protocol::vrn::client
