// Builds protected QUIC Initial packets for tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sniff/qtls/qtls.h"

namespace velkor::sniff::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Picks the shortest of the 1, 2 and 4-byte forms, so v must stay below 2^30. For example 241
// becomes 40 f1 and 37 stays 25.
inline void PutVarint(Bytes& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    // Writes the top byte first; 0x80 on that byte marks the four-byte form.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

// A client Initial of the version with a 4-byte packet number (2-byte Length
// field), no source connection id and no token.
inline Bytes SealInitial(uint32_t version, const Bytes& dcid, const Bytes& plain, uint32_t pn) {
  Bytes salt;
  std::string hp = "quic hp", key = "quic key", iv = "quic iv";
  // Initial is type 0 in version 1 and the draft, but 1 in version 2.
  uint8_t type = 0;
  if (version == 0x6b3343cf) {
    salt = Hex("0dede3def700a6db819381be6e269dcbf9bd2ed9");
    hp = "quicv2 hp", key = "quicv2 key", iv = "quicv2 iv";
    type = 1;
  } else if (version == 0xff00001d) {
    salt = Hex("afbfec289993d24c9e9786f19c6111e04390a899");
  } else {
    salt = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  }
  auto secret = qtls::HKDFExpandLabel(qtls::HKDFExtract(salt, dcid), {}, "client in", 32);
  // The low bits 0x03 announce a four-byte packet number. Version 1 gives 0xc3 and version 2 gives
  // 0xd3 before masking.
  Bytes hdr = {static_cast<uint8_t>(0xc0 | type << 4 | 0x03), static_cast<uint8_t>(version >> 24),
               static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
               static_cast<uint8_t>(dcid.size())};
  hdr.insert(hdr.end(), dcid.begin(), dcid.end());
  hdr.push_back(0);  // source connection id
  hdr.push_back(0);  // token
  // Counts packet number, ciphertext and tag. A 1162-byte plaintext gives 1182, or 0x49e, written
  // as 44 9e; the two-byte form holds at most 16383.
  size_t length = 4 + plain.size() + 16;
  hdr.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  hdr.push_back(static_cast<uint8_t>(length));
  size_t pn_at = hdr.size();
  for (int i = 3; i >= 0; --i) hdr.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  auto aead = qtls::AEADAESGCMTLS13(qtls::HKDFExpandLabel(secret, {}, key, 16), qtls::HKDFExpandLabel(secret, {}, iv, 12));
  Bytes nonce = {0, 0, 0, 0, static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 16),
                 static_cast<uint8_t>(pn >> 8), static_cast<uint8_t>(pn)};
  // Sealing comes before masking because the plain header is the authenticated data.
  Bytes ct = aead.Seal(nonce, plain, hdr).Value();
  Bytes pkt = hdr;
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  // With four packet number bytes the sample is the start of the ciphertext. The tag alone fills
  // 16 bytes, so even an empty plaintext leaves enough to sample.
  auto mask = qtls::AESBlock(qtls::HKDFExpandLabel(secret, {}, hp, 16),
                             std::span<const uint8_t>(pkt.data() + pn_at + 4, 16)).Value();
  // The header is masked last, since the mask depends on the finished ciphertext. XOR makes this
  // step its own inverse on the reading side.
  pkt[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < 4; ++i) pkt[pn_at + i] ^= mask[1 + i];
  return pkt;
}

}  // namespace velkor::sniff::testing
