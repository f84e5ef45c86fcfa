/*
 * Builds probe packets in one buffer sized beforehand and parses them back into views of the
 * input. CreateVRNPacketWithIDs adds up the entry sizes, then writes header, chain entries and
 * data in order; CreateVRNPacket does the same with a fresh id. ParseVrnPacket walks that layout
 * with a bounds check before each step and copies no address or data, so its result is usable only
 * while the input buffer lives.
 */
#include "echo/vrn/packet.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::echo::vrn {

namespace exceptions = common::exceptions;

namespace {

// A local static is built on first use, and the language makes that first use thread-safe.
const Error& ErrTooShort() {
  static const Error e = exceptions::New("packet too short");
  return e;
}
const Error& ErrPrefix() {
  static const Error e = exceptions::New("invalid prefix");
  return e;
}

// True only when all n bytes are filled. getrandom may be interrupted by a signal or return fewer
// bytes than asked, so the loop goes on from where it stopped.
bool RandomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t BigEndian32(const uint8_t* p) {
  // Widened before the shift, as a byte of 128 or more shifted by 24 would not fit a signed int.
  // The bytes 1, 2, 3, 4 give 16909060.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Version byte, address and status byte: 1 + 4 + 1 = 6, 1 + 16 + 1 = 18, or 2 without an address.
size_t EntrySize(uint8_t version) { return version == 4 ? 6 : version == 6 ? 18 : 2; }

}  // namespace

uint32_t GenerateUniquePacketID() {
  uint8_t b[4];
  if (RandomBytes(b, 4)) return BigEndian32(b);
  // The source failed once: draw uniformly below 4,294,967,295 instead.
  for (int tries = 0; tries < 64; tries++) {
    if (RandomBytes(b, 4)) {
      uint32_t v = BigEndian32(b);
      if (v != 0xFFFFFFFFu) return v;
    }
  }
  // Reached when 64 further tries gave no usable number.
  return 0;
}

std::vector<uint8_t> CreateVRNPacketWithIDs(uint8_t packet_type, uint32_t packet_id, uint32_t seq,
                                            const std::vector<ChainInfo>& chain, ConstBytes data) {
  // Two IPv4 entries and 2 data bytes need 13 + 2 * 6 + 2 = 27 bytes.
  size_t size = kHeaderSize + data.size();
  for (const auto& c : chain) size += EntrySize(c.IPVersion);
  std::vector<uint8_t> out(size, 0);
  uint8_t* p = out.data();
  p[0] = 'V';
  p[1] = 'R';
  p[2] = 'N';
  p[3] = packet_type;
  PutBigEndian32(p + 4, packet_id);
  PutBigEndian32(p + 8, seq);
  p[12] = static_cast<uint8_t>(chain.size());
  size_t at = kHeaderSize;
  for (const auto& c : chain) {
    out[at++] = c.IPVersion;
    const netip::Addr a = c.Addr();
    if (c.IPVersion == 4 && (a.Is4() || a.Is4In6())) {
      auto b = a.Unmap().As4();
      std::memcpy(&out[at], b.data(), 4);
      at += 4;
    } else if (c.IPVersion == 6 && a.IsValid()) {
      auto b = a.As16();  // a 4-byte address comes out IPv4-mapped
      std::memcpy(&out[at], b.data(), 16);
      at += 16;
    }
    // An address without a form of its version is left out; the room it
    // was sized for stays as zeros at the end.
    out[at++] = c.Status;
  }
  // Skipped for empty data, whose pointer may be null and for which at can lie just past the
  // buffer's end.
  if (!data.empty()) std::memcpy(&out[at], data.data(), data.size());
  return out;
}

CreatedPacket CreateVRNPacket(uint8_t packet_type, const std::vector<ChainInfo>& chain, ConstBytes data) {
  CreatedPacket c;
  c.packet_id = GenerateUniquePacketID();
  c.bytes = CreateVRNPacketWithIDs(packet_type, c.packet_id, 0, chain, data);
  return c;
}

Result<VRNPacket> ParseVrnPacket(ConstBytes b) {
  // Makes the fixed offsets up to 12 below valid.
  if (b.size() < kHeaderSize) return ErrTooShort();
  if (b[0] != 'V' || b[1] != 'R' || b[2] != 'N') return ErrPrefix();
  VRNPacket pkt;
  pkt.Header.PacketType = b[3];
  pkt.Header.UniquePacketID = BigEndian32(&b[4]);
  pkt.Header.SeqNumber = BigEndian32(&b[8]);
  pkt.Header.ChainCount = b[12];
  pkt.Chains.reserve(pkt.Header.ChainCount);
  size_t at = kHeaderSize;
  for (int i = 0; i < pkt.Header.ChainCount; i++) {
    if (at >= b.size()) return ErrTooShort();
    ChainInfo c;
    c.IPVersion = b[at++];
    // An unknown version has no address: the view is empty and the status byte follows at once.
    const size_t width = c.IPVersion == 4 ? 4 : c.IPVersion == 6 ? 16 : 0;
    // at never exceeds b.size() here, so the subtraction cannot wrap.
    if (b.size() - at < width) return ErrTooShort();
    c.IP = b.subspan(at, width);
    at += width;
    if (at >= b.size()) return ErrTooShort();
    c.Status = b[at++];
    pkt.Chains.push_back(c);
  }
  // Empty when the last entry ends the packet.
  pkt.Data = b.subspan(at);
  return pkt;
}

ChainInfo ChainEntryFor(const netip::Addr& addr, std::array<uint8_t, 16>& storage, uint8_t status) {
  ChainInfo c;
  c.Status = status;
  if (addr.Is4() || addr.Is4In6()) {
    // Only the first 4 bytes of storage are written in this case; the rest keep their old content.
    auto b = addr.Unmap().As4();
    std::memcpy(storage.data(), b.data(), 4);
    c.IPVersion = 4;
    c.IP = ConstBytes(storage.data(), 4);
  } else {
    storage = addr.As16();
    c.IPVersion = 6;
    c.IP = ConstBytes(storage.data(), 16);
  }
  return c;
}

}  // namespace velkor::echo::vrn
