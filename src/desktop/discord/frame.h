// The local chat client's IPC frames: 4-byte little-endian operation code,
// 4-byte little-endian payload length, then the JSON payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::discord {

inline constexpr uint32_t kOpHandshake = 0;
inline constexpr uint32_t kOpFrame = 1;
inline constexpr uint32_t kOpClose = 2;
inline constexpr uint32_t kMaxFrame = 0x100000;

std::string EncodeFrame(uint32_t op, std::string_view payload);

struct FrameHeader {
  uint32_t op = 0;
  uint32_t length = 0;
};
// The header of the first 8 bytes; a length above kMaxFrame is refused with
// "discord frame of N bytes".
Result<FrameHeader> ReadFrameHeader(std::span<const uint8_t> header);

// What a reply to a command means: an error for operation 2 ("discord
// closed: …") and for an "ERROR" event ("discord: …"); anything else, an
// unreadable payload included, is success.
Error CommandReply(uint32_t op, std::string_view payload);

// Whole frames from the front of a byte stream: the number of bytes taken
// (0 while incomplete) or the header's error. For the fuzz target and the
// test server.
struct Frame {
  uint32_t op = 0;
  std::string payload;
};
Result<size_t> ParseFrame(std::string_view stream, Frame& out);

}  // namespace velkor::desktop::discord
