/*
 * Writes and reads an address with its port, using the family bytes a codec was configured with.
 * Both write paths, WriteAddrPortTo for a Buffer and PutAddrPort for a plain range, call Refuse
 * and then compare the room with AddrPortLen before the first byte goes out. KindOf picks the form
 * for the lengths and the writers alike, so sizes and bytes agree. Reading takes the family byte,
 * looks it up and reads the bytes that family needs. The setters change the tables without a lock,
 * so a codec has to be configured before tasks share it.
 */
#include "common/metadata/serializer.h"

#include <array>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::common::metadata {

using exceptions::Cause;
using exceptions::ErrShortBuffer;

namespace {

enum class Kind { kNone, kIPv4, kIPv6, kFqdn };

// An IP wins over a name when both are set. The result is independent of any codec; whether the
// family can be written is decided in Refuse.
Kind KindOf(const Socksaddr& addr) {
  if (addr.Addr.Is4()) return Kind::kIPv4;
  if (addr.Addr.Is6()) return Kind::kIPv6;  // mapped ones too: no unmapping on writing
  if (!addr.Fqdn.empty()) return Kind::kFqdn;
  return Kind::kNone;
}

std::optional<Family> FamilyOfKind(Kind k) {
  switch (k) {
    case Kind::kIPv4:
      return Family::kIPv4;
    case Kind::kIPv6:
      return Family::kIPv6;
    case Kind::kFqdn:
      return Family::kFqdn;
    default:
      return std::nullopt;
  }
}

const Error& ErrUnsupportedAddress() {
  static const Error e = exceptions::New("unsupported address");
  return e;
}
const Error& ErrFqdnTooLong() {
  static const Error e = exceptions::New("fqdn too long");
  return e;
}
const Error& ErrEmptyFqdn() {
  static const Error e = exceptions::New("empty fqdn");
  return e;
}

}  // namespace

Serializer& Serializer::AddressFamilyByte(uint8_t wire, Family family) {
  family_map_[wire] = static_cast<int16_t>(family);
  // Family values 1, 3 and 4 index the five entries directly, so slots 0 and 2 stay -1. Entries
  // are int16_t so that -1 can mark a gap while 0x00 remains a usable wire byte.
  family_byte_map_[static_cast<size_t>(family)] = wire;
  return *this;
}

Serializer& Serializer::PortThenAddress() {
  port_first_ = true;
  return *this;
}

std::optional<Family> Serializer::FamilyOf(uint8_t wire) const {
  if (family_map_[wire] < 0) return std::nullopt;
  return static_cast<Family>(family_map_[wire]);
}

std::optional<uint8_t> Serializer::WireOf(Family f) const {
  int16_t w = family_byte_map_[static_cast<size_t>(f)];
  if (w < 0) return std::nullopt;
  return static_cast<uint8_t>(w);
}

size_t Serializer::AddressLen(const Socksaddr& addr) {
  switch (KindOf(addr)) {
    case Kind::kIPv4:
      return 5;
    case Kind::kIPv6:
      return 17;
    case Kind::kFqdn:
      return 2 + addr.Fqdn.size();
    default:
      return 1;
  }
}

size_t Serializer::AddrPortLen(const Socksaddr& addr) {
  if (!addr.IsValid()) return 1;
  return AddressLen(addr) + 2;
}

Error Serializer::Refuse(const Socksaddr& addr) const {
  std::optional<Family> family = FamilyOfKind(KindOf(addr));
  // An address with neither IP nor name has no family and stops here, which is also how an empty
  // name is kept off the wire.
  if (!family || !WireOf(*family)) return ErrUnsupportedAddress();
  if (*family == Family::kFqdn && addr.Fqdn.size() > 255) return ErrFqdnTooLong();
  return Error();
}

Error Serializer::WriteAddress(buf::Buffer& b, const Socksaddr& addr) const {
  if (Error err = Refuse(addr)) return err;
  // All or nothing: a truncated address would desynchronise the reader.
  if (b.FreeLen() < AddressLen(addr)) return ErrShortBuffer();
  Kind kind = KindOf(addr);
  // Both optionals hold a value here, because Refuse returned no error for this address.
  Error err = b.WriteByte(*WireOf(*FamilyOfKind(kind)));
  if (err) return err;
  if (kind == Kind::kFqdn) return WriteSocksString(b, addr.Fqdn);
  return b.Write(addr.Addr.AsSlice()).err;
}

Error Serializer::WriteAddrPortTo(buf::Buffer& b, const Socksaddr& addr) const {
  if (Error err = Refuse(addr)) return err;
  // The room for the whole field is checked up front. WriteAddress checks only its own part, and
  // with the port first a failure there would leave two port bytes behind.
  if (b.FreeLen() < AddrPortLen(addr)) return ErrShortBuffer();
  if (port_first_) {
    if (Error err = WritePort(b, addr.Port)) return err;
  }
  if (Error err = WriteAddress(b, addr)) return err;
  if (!port_first_) return WritePort(b, addr.Port);
  return Error();
}

Error Serializer::WriteAddrPort(io::Writer& w, const Socksaddr& addr) const {
  if (auto* b = dynamic_cast<buf::Buffer*>(&w)) return WriteAddrPortTo(*b, addr);
  // The longest field is 1 family byte + 1 length byte + 255 + 2 for the port = 259, and Refuse
  // turns away longer names, so the array holds whatever PutAddrPort accepts.
  std::array<uint8_t, kMaxAddrPortLen> tmp;
  Result<size_t> n = PutAddrPort(tmp, addr);
  if (!n.Ok()) return n.Err();
  return io::WriteAll(w, std::span<const uint8_t>(tmp.data(), *n)).err;
}

Result<size_t> Serializer::PutAddrPort(std::span<uint8_t> out, const Socksaddr& addr) const {
  if (Error err = Refuse(addr)) return err;
  const size_t n = AddrPortLen(addr);
  if (out.size() < n) return ErrShortBuffer();
  uint8_t* p = out.data();
  // Captures p by reference and advances it, so one body serves either port position. Port 443
  // gives 01 bb.
  auto port = [&] {
    *p++ = static_cast<uint8_t>(addr.Port >> 8);
    *p++ = static_cast<uint8_t>(addr.Port);
  };
  if (port_first_) port();
  const Kind kind = KindOf(addr);
  *p++ = *WireOf(*FamilyOfKind(kind));
  // The length fits its single byte because Refuse has rejected names over 255.
  if (kind == Kind::kFqdn) {
    *p++ = static_cast<uint8_t>(addr.Fqdn.size());
    std::memcpy(p, addr.Fqdn.data(), addr.Fqdn.size());
    p += addr.Fqdn.size();
  } else {
    const std::span<const uint8_t> raw = addr.Addr.AsSlice();
    std::memcpy(p, raw.data(), raw.size());
    p += raw.size();
  }
  if (!port_first_) port();
  return n;
}

Result<Socksaddr> Serializer::ReadAddress(io::Reader& r) const {
  uint8_t wire = 0;
  io::IoResult res = io::ReadFull(r, {&wire, 1});
  // Returned without a prefix, so a stream that ends before the address gives a bare EOF, distinct
  // from one cut inside the address.
  if (res.err) return res.err;
  std::optional<Family> family = FamilyOf(wire);
  if (!family) return exceptions::New("unknown address family: ", static_cast<int>(wire));
  switch (*family) {
    case Family::kIPv4: {
      std::array<uint8_t, 4> b;
      res = io::ReadFull(r, b);
      if (res.err) return Cause(res.err, "read ipv4 address");
      return Socksaddr{netip::Addr::From4(b), 0, ""};
    }
    case Family::kIPv6: {
      std::array<uint8_t, 16> b;
      res = io::ReadFull(r, b);
      if (res.err) return Cause(res.err, "read ipv6 address");
      return Socksaddr{netip::Addr::From16(b), 0, ""}.Unwrap();
    }
    case Family::kFqdn: {
      Result<std::string> name = ReadSockString(r);
      if (!name.Ok()) return Cause(name.Err(), "read fqdn");
      // An empty name is no address; accepting it would leave the port
      // bytes in the stream.
      if (name->empty()) return Cause(ErrEmptyFqdn(), "read fqdn");
      return ParseSocksaddrHostPort(*name, 0);
    }
  }
  return exceptions::New("unknown address family: ", static_cast<int>(wire));
}

Result<Socksaddr> Serializer::ReadAddrPort(io::Reader& r) const {
  uint16_t port = 0;
  if (port_first_) {
    Result<uint16_t> p = ReadPort(r);
    if (!p.Ok()) return p.Err();
    port = *p;
  }
  Result<Socksaddr> addr = ReadAddress(r);
  if (!addr.Ok()) return addr.Err();
  if (!port_first_ && addr->IsValid()) {
    Result<uint16_t> p = ReadPort(r);
    if (!p.Ok()) return p.Err();
    port = *p;
  }
  // ReadAddress leaves the port at 0; it is filled in here for either order.
  addr->Port = port;
  return addr;
}

const Serializer& SocksaddrSerializer() {
  // A local static is initialised once even when several threads make the first call together.
  static const Serializer s = [] {
    Serializer s;
    s.AddressFamilyByte(0x01, Family::kIPv4).AddressFamilyByte(0x04, Family::kIPv6).AddressFamilyByte(0x03, Family::kFqdn);
    return s;
  }();
  return s;
}

Error WritePort(io::Writer& w, uint16_t port) {
  uint8_t b[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  return io::WriteAll(w, b).err;
}

Result<uint16_t> ReadPort(io::Reader& r) {
  uint8_t b[2];
  io::IoResult res = io::ReadFull(r, b);
  if (res.err) return Cause(res.err, "read port");
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Error WriteSocksString(buf::Buffer& b, std::string_view text) {
  if (text.size() > 255) return ErrFqdnTooLong();
  // Counts the length byte too, so that it is never written without its text.
  if (b.FreeLen() < 1 + text.size()) return ErrShortBuffer();
  Error err = b.WriteByte(static_cast<uint8_t>(text.size()));
  if (err) return err;
  if (!text.empty()) return b.WriteString(text).err;
  return Error();
}

Result<std::string> ReadSockString(io::Reader& r) {
  uint8_t len = 0;
  io::IoResult res = io::ReadFull(r, {&len, 1});
  if (res.err) return res.err;
  // One length byte limits the allocation to 255 bytes. Zero gives an empty string, and refusing
  // that is left to the caller, as ReadAddress does.
  std::string s(len, '\0');
  res = io::ReadFull(r, {reinterpret_cast<uint8_t*>(s.data()), s.size()});
  if (res.err) return res.err;
  return s;
}

}  // namespace velkor::common::metadata
