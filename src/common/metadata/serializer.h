// The address codec: a family byte, the address and a 2-byte big-endian port.
// Which wire byte stands for which family is a setting of each codec, so one
// mechanism serves several wire formats. Codecs are built once and then only
// read, from any task.
//
//   IPv4:   family, 4 bytes, port        (7 bytes)
//   IPv6:   family, 16 bytes, port       (19 bytes; the zone is not carried)
//   domain: family, length L, L bytes, port (L + 4 bytes; L is 1..255)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/metadata/addr.h"

namespace velkor::common::metadata {

enum class Family : uint8_t { kIPv4 = 1, kFqdn = 3, kIPv6 = 4 };

// Built as Serializer().AddressFamilyByte(...)...; a family without a wire
// byte cannot be written, a wire byte without a family is refused on reading.
class Serializer {
 public:
  Serializer() = default;

  // Enters the pair in both directions.
  Serializer& AddressFamilyByte(uint8_t wire, Family family);
  // Port before the address (no codec of the system sets it).
  Serializer& PortThenAddress();

  // 5 (IPv4), 17 (IPv6), 2 + name length (domain), 1 (invalid).
  static size_t AddressLen(const Socksaddr& addr);
  // AddressLen + 2 for a valid address, 1 for an invalid one.
  static size_t AddrPortLen(const Socksaddr& addr);
  // The longest address and port: a domain of 255 bytes.
  static constexpr size_t kMaxAddrPortLen = 4 + 255;

  // Writes the family byte and address. Nothing is written when the address
  // has no family byte here ("unsupported address"), the name is too long
  // ("fqdn too long"), the name is empty, or the buffer lacks the room
  // (short buffer): an address is never cut short on the wire.
  Error WriteAddress(buf::Buffer& b, const Socksaddr& addr) const;
  // Address and port (port only for a valid address), into a Buffer directly
  // or through one write to any other writer.
  Error WriteAddrPort(io::Writer& w, const Socksaddr& addr) const;
  // Address and port straight into out, refused as WriteAddrPort refuses
  // (short buffer when out holds fewer than AddrPortLen bytes): the
  // datagram builders call it for every packet, with no buffer between.
  // The bytes written.
  Result<size_t> PutAddrPort(std::span<uint8_t> out, const Socksaddr& addr) const;

  Result<Socksaddr> ReadAddress(io::Reader& r) const;
  Result<Socksaddr> ReadAddrPort(io::Reader& r) const;

 private:
  std::optional<Family> FamilyOf(uint8_t wire) const;
  std::optional<uint8_t> WireOf(Family f) const;
  Error WriteAddrPortTo(buf::Buffer& b, const Socksaddr& addr) const;
  // "unsupported address" or "fqdn too long", before anything is written.
  Error Refuse(const Socksaddr& addr) const;

  // familyMap (wire byte -> family) and familyByteMap (family -> wire byte).
  std::array<int16_t, 256> family_map_ = Unset256();
  std::array<int16_t, 5> family_byte_map_ = {-1, -1, -1, -1, -1};
  bool port_first_ = false;

  static std::array<int16_t, 256> Unset256() {
    std::array<int16_t, 256> a;
    a.fill(-1);
    return a;
  }
};

// Options for NewSerializer, applied in order.
using SerializerOption = std::function<void(Serializer&)>;
inline SerializerOption AddressFamilyByte(uint8_t wire, Family family) {
  return [wire, family](Serializer& s) { s.AddressFamilyByte(wire, family); };
}
inline SerializerOption PortThenAddress() {
  return [](Serializer& s) { s.PortThenAddress(); };
}
inline Serializer NewSerializer(std::initializer_list<SerializerOption> options) {
  Serializer s;
  for (const auto& o : options) o(s);
  return s;
}

// The SOCKS address types: 0x01 IPv4, 0x03 domain, 0x04 IPv6.
const Serializer& SocksaddrSerializer();

Error WritePort(io::Writer& w, uint16_t port);
Result<uint16_t> ReadPort(io::Reader& r);
// One length byte and the text; more than 255 bytes gives "fqdn too long".
Error WriteSocksString(buf::Buffer& b, std::string_view text);
Result<std::string> ReadSockString(io::Reader& r);

}  // namespace velkor::common::metadata
