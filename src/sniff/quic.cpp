/*
 * Recognises a QUIC client's first packets, decrypts them and reads the server name from the TLS
 * ClientHello inside. The keys need no secret exchange: they derive from a per-version salt and
 * the destination connection ID in the packet itself. Control runs from header parsing through
 * header unmasking, decryption and the frame walk to reassembly of the CRYPTO data, which is
 * handed to the ja3 parser as one TLS record. When the ClientHello is still incomplete, its
 * fragments wait in Metadata::SniffContext, so the caller must pass the same Metadata with the
 * next datagram. The order and number of frames then serve to guess the client software.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sniff/ja3/ja3.h"
#include "sniff/qtls/qtls.h"
#include "sniff/sniff.h"

namespace velkor::sniff {

namespace {

using common::exceptions::New;
using qtls::SpanReader;

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersion2 = 0x6b3343cf;
constexpr uint32_t kVersionDraft29 = 0xff00001d;

// What differs between versions when deriving keys. A salt paired with another version's labels
// yields keys that fail authentication.
struct VersionParams {
  std::array<uint8_t, 20> salt;
  const char* hp;
  const char* key;
  const char* iv;
};

const VersionParams kV1{{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                         0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
                        "quic hp", "quic key", "quic iv"};
const VersionParams kV2{{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                         0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
                        "quicv2 hp", "quicv2 key", "quicv2 iv"};
const VersionParams kDraft29{{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                              0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
                             "quic hp", "quic key", "quic iv"};

// The frame types the walk understands; another type ends it with ErrInvalid, since its length
// would be unknown.
constexpr uint8_t kFramePadding = 0x00;
constexpr uint8_t kFramePing = 0x01;
constexpr uint8_t kFrameAck = 0x02;
constexpr uint8_t kFrameAckECN = 0x03;
constexpr uint8_t kFrameCrypto = 0x06;
constexpr uint8_t kFrameConnectionClose = 0x1c;

// One CRYPTO frame's data; the payload views the decrypted datagram, which
// the fragment keeps alive.
struct qCryptoFragment {
  // Position in the handshake stream, not in the packet, so fragments from different datagrams can
  // be ordered together.
  uint64_t offset = 0;
  uint64_t length = 0;
  std::span<const uint8_t> payload;
  std::shared_ptr<const std::vector<uint8_t>> owner;
};
using Fragments = std::vector<qCryptoFragment>;

// Compares the low nibble of both bytes: 0x3a3a & 0x0f0f is 0x0a0a, while 0x1301 gives 0x0301.
bool IsGREASE(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

// Accepts either of two shapes: GREASE leading exactly two versions and five groups, or exactly
// one cipher suite, one group and one signature algorithm with the values below.
bool MaybeUQUIC(const ja3::ClientHello& f) {
  if (f.Versions.size() == 2 && IsGREASE(f.Versions[0]) && f.EllipticCurves.size() == 5 &&
      IsGREASE(f.EllipticCurves[0])) {
    return true;
  }
  return f.CipherSuites == std::vector<uint16_t>{0x1302} && f.EllipticCurves == std::vector<uint16_t>{29} &&
         f.SignatureAlgorithms == std::vector<uint16_t>{0x0403};
}

const ja3::ClientHello& QUICGoFingerprint() {
  static const ja3::ClientHello f{
      0x0303,
      {0x1301, 0x1302, 0x1303},
      {0, 10, 13, 16, 27, 43, 45, 51, 57, 17513},
      {29, 23, 24},
      {},
      {},
      {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
      ""};
  return f;
}

Result<uint8_t> Byte(SpanReader& r) {
  auto b = r.ReadByte();
  if (b.err) return b.err;
  return b.b;
}

// Skips n bytes; short data is "unexpected EOF".
Error Skip(SpanReader& r, uint64_t n) {
  // Compared as 64 bits before the cast, so a huge length cannot be narrowed into a small one.
  // After this check Next cannot run short, which is why its result is dropped.
  if (n > r.Len()) return common::exceptions::ErrUnexpectedEOF();
  (void)r.Next(static_cast<size_t>(n));
  return Error();
}

// Parses and discards count integers. Each one consumes at least a byte or fails, so the data
// limits the loop even for a large count.
Error ReadNumbers(SpanReader& r, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    auto v = qtls::ReadUvarint(r);
    if (!v.Ok()) return v.Err();
  }
  return Error();
}

}  // namespace

const Error& ErrInvalid() {
  static const Error err = common::exceptions::Errno(EINVAL);
  return err;
}

// Tells the caller to retry with the next datagram, as opposed to a final refusal. It is one
// shared object, so callers can test for it by identity.
const Error& ErrNeedMoreData() {
  static const Error err = New("need more packet for chromium QUIC connection");
  return err;
}

// Up to the end of the frame walk errors leave metadata untouched, including fragments kept from
// an earlier datagram. After that the packet counts as QUIC, even if the ClientHello cannot be
// read yet.
Error QUICClientHello(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet) {
  SpanReader reader(packet);
  auto type_byte = Byte(reader);
  if (!type_byte.Ok()) return type_byte.Err();
  if ((*type_byte & 0x40) == 0) return New("bad type byte");
  auto version_bytes = reader.Next(4);
  if (!version_bytes.Ok()) return version_bytes.Err();
  const auto& vb = *version_bytes;
  uint32_t version = uint32_t{vb[0]} << 24 | uint32_t{vb[1]} << 16 | uint32_t{vb[2]} << 8 | vb[3];
  const VersionParams* params = nullptr;
  switch (version) {
    case kVersion1: params = &kV1; break;
    case kVersion2: params = &kV2; break;
    case kVersionDraft29: params = &kDraft29; break;
    default: return New("bad version");
  }
  // Bits 4 and 5 hold the type: 0xe0 gives 2. Version 2 renumbers the types, so 0 is refused there
  // while 2 is refused in the other versions.
  uint8_t packet_type = (*type_byte & 0x30) >> 4;
  if ((packet_type == 0 && version == kVersion2) || (packet_type == 2 && version != kVersion2) ||
      packet_type == 3) {
    return New("bad packet type");
  }

  auto dcid_len = Byte(reader);
  if (!dcid_len.Ok()) return dcid_len.Err();
  // The ID is key material here, so an empty one is refused as well as one above the 20-byte
  // limit.
  if (*dcid_len == 0 || *dcid_len > 20) return New("bad destination connection id length");
  auto dcid = reader.Next(*dcid_len);
  if (!dcid.Ok()) return dcid.Err();
  auto scid_len = Byte(reader);
  if (!scid_len.Ok()) return scid_len.Err();
  if (Error err = Skip(reader, *scid_len)) return err;
  auto token_len = qtls::ReadUvarint(reader);
  if (!token_len.Ok()) return token_len.Err();
  if (Error err = Skip(reader, *token_len)) return err;
  auto packet_len = qtls::ReadUvarint(reader);
  if (!packet_len.Ok()) return packet_len.Err();
  // The packet number starts here. With an 8-byte destination ID, no source ID, no token and a
  // two-byte Length this is 1+4+1+8+1+1+2 = 18.
  size_t hdr_len = reader.Pos();
  // Length covers packet number, ciphertext and tag. The subtraction cannot wrap because the
  // reader never passes the end of the packet.
  if (*packet_len > packet.size() - hdr_len) return ErrInvalid();
  size_t length = static_cast<size_t>(*packet_len);
  // The sample sits four bytes after the start of the packet number whatever its real size, as
  // that size is still masked. Skipping them also proves that the four bytes unmasked below exist.
  if (Error err = Skip(reader, 4)) return err;
  auto sample = reader.Next(16);
  if (!sample.Ok()) return sample.Err();

  auto initial = qtls::HKDFExtract(params->salt, *dcid);
  auto secret = qtls::HKDFExpandLabel(initial, {}, "client in", 32);
  auto hp_key = qtls::HKDFExpandLabel(secret, {}, params->hp, 16);
  auto mask = qtls::AESBlock(hp_key, *sample);
  if (!mask.Ok()) return mask.Err();

  std::vector<uint8_t> copy(packet.begin(), packet.end());
  // A long header has only its low four bits masked; they include the packet number size, so this
  // byte must be unmasked first.
  copy[0] ^= (*mask)[0] & 0x0f;
  for (size_t i = 0; i < 4; ++i) copy[hdr_len + i] ^= (*mask)[1 + i];
  size_t pn_len = (copy[0] & 0x03) + 1;
  // Keeps the ciphertext length computed below from wrapping under zero.
  if (length < pn_len) return ErrInvalid();
  uint32_t pn = 0;
  for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | copy[hdr_len + i];
  // Only pn_len bytes were packet number; the rest of the 4 unmasked are ciphertext.
  for (size_t i = pn_len; i < 4; ++i) copy[hdr_len + i] = packet[hdr_len + i];

  auto key = qtls::HKDFExpandLabel(secret, {}, params->key, 16);
  auto iv = qtls::HKDFExpandLabel(secret, {}, params->iv, 12);
  auto aead = qtls::AEADAESGCMTLS13(key, iv);
  std::array<uint8_t, 8> nonce{0, 0, 0, 0, static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 16),
                               static_cast<uint8_t>(pn >> 8), static_cast<uint8_t>(pn)};
  size_t ct_start = hdr_len + pn_len;
  // The sender authenticated the header before masking it, so the unmasked copy must be passed,
  // packet number included.
  std::span<const uint8_t> ad(copy.data(), ct_start);
  // Ends where Length says, leaving out further packets in the same datagram. For a 1200-byte
  // packet with hdr_len 18, Length 1182 and a 4-byte number, this is 1178 bytes.
  std::span<const uint8_t> ct(copy.data() + ct_start, hdr_len + length - ct_start);
  auto plain = aead.Open(nonce, ct, ad);
  if (!plain.Ok()) return plain.Err();
  // Shared because fragments may outlive this call in SniffContext while their payloads still
  // point into this buffer.
  auto decrypted = std::make_shared<const std::vector<uint8_t>>(std::move(*plain));

  std::vector<uint8_t> frame_types;
  Fragments fragments;
  SpanReader frames(*decrypted);
  while (frames.Len() > 0) {
    uint8_t frame = Byte(frames).Value();
    // Every PADDING byte is its own entry: twenty zero bytes add twenty. The client guess below
    // relies on that.
    frame_types.push_back(frame);
    switch (frame) {
      case kFramePadding:
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckECN: {
        if (Error err = ReadNumbers(frames, 2)) return err;  // largest acknowledged, delay
        auto ranges = qtls::ReadUvarint(frames);
        if (!ranges.Ok()) return ranges.Err();
        if (Error err = ReadNumbers(frames, 1)) return err;  // first range
        // Each range takes at least two bytes, which bounds the loop by the data.
        if (*ranges > frames.Len() / 2) return common::exceptions::ErrUnexpectedEOF();
        // Each range is a gap and a length. The bound above also keeps the doubling from
        // overflowing.
        if (Error err = ReadNumbers(frames, *ranges * 2)) return err;
        if (frame == kFrameAckECN) {
          if (Error err = ReadNumbers(frames, 3)) return err;
        }
        break;
      }
      case kFrameCrypto: {
        auto offset = qtls::ReadUvarint(frames);
        if (!offset.Ok()) return offset.Err();
        auto len = qtls::ReadUvarint(frames);
        if (!len.Ok()) return len.Err();
        // The data must lie within the decrypted payload.
        if (*len > frames.Len()) return ErrInvalid();
        auto data = frames.Next(static_cast<size_t>(*len)).Value();
        fragments.push_back({*offset, *len, data, decrypted});
        break;
      }
      case kFrameConnectionClose: {
        // Error code and frame type, followed by a length-prefixed reason text.
        if (Error err = ReadNumbers(frames, 2)) return err;
        auto reason = qtls::ReadUvarint(frames);
        if (!reason.Ok()) return reason.Err();
        if (Error err = Skip(frames, *reason)) return err;
        break;
      }
      default:
        return ErrInvalid();
    }
  }

  if (metadata.SniffContext.has_value()) {
    // The pointer form yields null for a context of another type, which is then dropped instead of
    // throwing.
    if (const auto* earlier = std::any_cast<Fragments>(&metadata.SniffContext)) {
      fragments.insert(fragments.end(), earlier->begin(), earlier->end());
    }
    metadata.SniffContext.reset();
  }

  uint64_t total = 0;
  for (const auto& f : fragments) total += f.length;
  // The parser expects a TLS record, so five bytes are reserved for a handshake record header
  // (type 22, version 0x0303, length).
  std::vector<uint8_t> hello(static_cast<size_t>(total) + 5);
  hello[0] = 22;
  hello[1] = 0x03;
  hello[2] = 0x03;
  hello[3] = static_cast<uint8_t>(total >> 8);
  hello[4] = static_cast<uint8_t>(total);
  size_t written = 5;
  uint64_t at = 0;
  std::vector<bool> used(fragments.size(), false);
  // Each fragment is taken at most once; empty ones never advance the offset.
  for (bool found = true; found;) {
    found = false;
    for (size_t i = 0; i < fragments.size(); ++i) {
      const auto& f = fragments[i];
      // Only the fragment starting exactly at the current offset fits, and the scan restarts after
      // each hit. With offsets 60 and 0 stored in that order, the second is taken first, then at
      // becomes 60 and the first follows. A gap ends the loop.
      if (used[i] || f.offset != at || f.length == 0) continue;
      used[i] = true;
      size_t n = std::min<size_t>(f.payload.size(), hello.size() - written);
      std::memcpy(hello.data() + written, f.payload.data(), n);
      written += n;
      at += f.length;
      found = true;
      break;
    }
  }

  metadata.Protocol = kProtocolQUIC;
  auto fingerprint = ja3::Compute(hello);
  if (!fingerprint.Ok()) {
    metadata.Protocol = kProtocolQUIC;
    metadata.Client = kClientChromium;
    // The merged list is stored, not just the new part, so the next call can rebuild the stream
    // from offset 0.
    metadata.SniffContext = std::move(fragments);
    return ErrNeedMoreData();
  }
  metadata.Domain = fingerprint->ServerName;

  // A guess from an earlier datagram stands; the frames of a later one alone would mislead.
  if (!metadata.Client.empty()) return Error();
  auto all_padding = [](auto begin, auto end) {
    return std::all_of(begin, end, [](uint8_t t) { return t == kFramePadding; });
  };
  size_t crypto_count = std::count(frame_types.begin(), frame_types.end(), kFrameCrypto);
  bool has_ping = std::find(frame_types.begin(), frame_types.end(), kFramePing) != frame_types.end();
  // The order of these tests matters: the exact layouts come first, and the TLS fingerprint is
  // consulted for quic-go only when there are several CRYPTO frames or a PING.
  if (frame_types.empty()) {
    metadata.Client = kClientUnknown;
  } else if (frame_types.size() == 1) {
    metadata.Client = kClientFirefox;
  } else if (frame_types.front() == kFrameCrypto && all_padding(frame_types.begin() + 1, frame_types.end()) &&
             MaybeUQUIC(*fingerprint)) {
    metadata.Client = kClientSafari;
  } else if (frame_types.back() == kFrameCrypto && all_padding(frame_types.begin(), frame_types.end() - 1)) {
    // Padding comes before the single CRYPTO frame, the reverse of the layout above.
    metadata.Client = kClientQUICGo;
  } else if (crypto_count <= 1 && !has_ping) {
    metadata.Client = kClientUnknown;
  } else if (QUICGoFingerprint().Equals(*fingerprint, true)) {
    metadata.Client = kClientQUICGo;
  } else {
    metadata.Client = kClientChromium;
  }
  return Error();
}

}  // namespace velkor::sniff
