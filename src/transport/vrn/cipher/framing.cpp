/*
 * Wraps an outgoing datagram for the wire and unwraps a received one. SealDatagram and
 * OpenDatagram choose the framing by the same cast to AEADCrypt, so both ends need the same kind
 * of cipher. The sender's inner bytes must already sit behind HeaderSize bytes, with TrailerSize
 * bytes free after them. A bad length panics when sealing but only yields a status when opening,
 * since that input comes from the network.
 */
#include "transport/vrn/cipher/framing.h"

#include <zlib.h>

#include "transport/vrn/cipher/entropy.h"

namespace velkor::transport::vrn::cipher {

namespace {

AEADCrypt* AsAEAD(BlockCrypt* c) { return dynamic_cast<AEADCrypt*>(c); }

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint32_t CRC32(ConstBytes data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

size_t HeaderSize(BlockCrypt* c) {
  if (!c) return 0;
  if (AEADCrypt* a = AsAEAD(c)) return a->NonceSize();
  return kCRCHeaderSize;
}

size_t TrailerSize(BlockCrypt* c) {
  AEADCrypt* a = c ? AsAEAD(c) : nullptr;
  return a ? a->Overhead() : 0;
}

Bytes SealDatagram(BlockCrypt* c, Bytes room, size_t len) {
  if (len > room.size()) Panic("cipher: datagram longer than its buffer");
  if (!c) return room.first(len);
  if (AEADCrypt* a = AsAEAD(c)) {
    const size_t n = a->NonceSize();
    if (len < n) Panic("cipher: datagram without nonce room");
    // Each datagram draws a new nonce, because repeating one under the same key breaks AEAD
    // ciphers.
    FillRand(room.first(n));
    return a->Seal(room, n, room.first(n), room.subspan(n, len - n), {});
  }
  if (len < kCRCHeaderSize) Panic("cipher: datagram without header room");
  FillRand(room.first(16));
  // The CRC goes in before encryption, since the receiver checks it on the decrypted bytes.
  PutLE32(room.data() + 16, CRC32(room.subspan(kCRCHeaderSize, len - kCRCHeaderSize)));
  Bytes d = room.first(len);
  c->Encrypt(d, d);
  return d;
}

Opened OpenDatagram(BlockCrypt* c, Bytes d) {
  if (!c) return {OpenStatus::kOk, d};
  if (AEADCrypt* a = AsAEAD(c)) {
    const size_t n = a->NonceSize();
    // Room for both nonce and tag is needed before the subspans below are taken; {} means
    // kDropped.
    if (d.size() < n + a->Overhead()) return {};
    auto plain = a->Open(d.subspan(n), d.first(n), d.subspan(n), {});
    if (!plain.Ok()) return {OpenStatus::kCorrupt, {}};
    return {OpenStatus::kOk, *plain};
  }
  if (d.size() < kCRCHeaderSize) return {};
  c->Decrypt(d, d);
  Bytes inner = d.subspan(kCRCHeaderSize);
  if (CRC32(inner) != LE32(d.data() + 16)) return {OpenStatus::kCorrupt, {}};
  return {OpenStatus::kOk, inner};
}

}  // namespace velkor::transport::vrn::cipher
