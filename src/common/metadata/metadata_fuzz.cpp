// Fuzz entry for the address parsers and the codec's reader. Each input is
// tried as address text and as wire bytes for both family-byte sets; what
// parses must print and re-encode to the same value.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/metadata/serializer.h"

namespace {

using namespace velkor::common;

class SpanReader : public io::Reader {
 public:
  SpanReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  io::IoResult Read(io::Bytes dst) override {
    if (n_ == 0) return {0, exceptions::ErrEOF()};
    size_t k = std::min(dst.size(), n_);
    std::copy_n(p_, k, dst.data());
    p_ += k;
    n_ -= k;
    return {k, velkor::Error()};
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void TryCodec(const metadata::Serializer& codec, const uint8_t* data, size_t size) {
  SpanReader r(data, size);
  auto got = codec.ReadAddrPort(r);
  if (!got.Ok()) return;
  auto b = buf::NewSize(metadata::Serializer::AddrPortLen(*got));
  Check(!codec.WriteAddrPort(*b, *got));
  Check(b->IsFull());
  SpanReader again(b->Bytes().data(), b->Len());
  auto back = codec.ReadAddrPort(again);
  // The wire carries no zone, and mapped addresses come back as IPv4.
  metadata::Socksaddr want = *got;
  want.Addr = want.Addr.WithZone("");
  want = want.Unwrap();
  Check(back.Ok() && *back == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ip = netip::ParseAddr(text);
  if (ip.Ok()) Check(netip::ParseAddr(ip->String()).Value() == *ip);
  auto prefix = netip::ParsePrefix(text);
  if (prefix.Ok()) Check(netip::ParsePrefix(prefix->String()).Value() == *prefix);
  metadata::Socksaddr s = metadata::ParseSocksaddr(text);
  // Zones may hold any byte (as the platform's parser allows); only those of
  // interface-name characters survive the bracketed text form.
  bool plain_zone = true;
  for (char c : s.Addr.Zone()) plain_zone &= std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  if (s.IsIP() && plain_zone) {
    Check(metadata::ParseSocksaddr(s.String()) == s);
  }
  (void)s.IsFqdn();
  TryCodec(metadata::SocksaddrSerializer(), data, size);
  static const metadata::Serializer frame = metadata::Serializer()
                                                .AddressFamilyByte(0x00, metadata::Family::kIPv4)
                                                .AddressFamilyByte(0x01, metadata::Family::kIPv6)
                                                .AddressFamilyByte(0x02, metadata::Family::kFqdn);
  TryCodec(frame, data, size);
  return 0;
}
