// The two datagram framings of the pipe's packet cipher.
//   AEAD:  nonce (N random bytes), then the sealing of the inner bytes
//          under that nonce without associated data (T tag bytes at the end).
//   other: 16 random bytes, the CRC-32 (IEEE) of everything from offset 20
//          on (4 bytes, little-endian), the inner bytes; the whole datagram
//          then encrypted in place.
// Without a cipher the datagram is the inner bytes.
#pragma once

#include "transport/vrn/cipher/crypt.h"

namespace velkor::transport::vrn::cipher {

constexpr size_t kCRCHeaderSize = 20;

// Bytes in front of the inner bytes, and bytes after them.
size_t HeaderSize(BlockCrypt* c);
size_t TrailerSize(BlockCrypt* c);

// room holds the datagram: HeaderSize(c) bytes of header room, then the
// inner bytes, len bytes in all, and free room after. Seals in place and
// returns the datagram to send. c may be null.
Bytes SealDatagram(BlockCrypt* c, Bytes room, size_t len);

enum class OpenStatus {
  kOk,
  kDropped,  // too short for the framing: dropped without counting
  kCorrupt,  // failed authentication or CRC: counted as a checksum error
};
struct Opened {
  OpenStatus status = OpenStatus::kDropped;
  Bytes inner;
};
// Opens a received datagram in place.
Opened OpenDatagram(BlockCrypt* c, Bytes datagram);

uint32_t CRC32(ConstBytes data);

}  // namespace velkor::transport::vrn::cipher
