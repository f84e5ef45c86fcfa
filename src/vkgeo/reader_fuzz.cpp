// Fuzz target: any bytes opened as a table and looked up with a few
// addresses. Opening and lookups must never read outside the input, and the
// IPv6 search must agree with the linear pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vkgeo/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velkor::common::netip::Addr;
  auto reader = velkor::vkgeo::Reader::FromBytes(std::span<const uint8_t>(data, size));
  if (!reader.Ok()) return 0;
  const Addr v4[] = {Addr::V4(0, 0, 0, 0), Addr::V4(10, 1, 2, 3), Addr::V4(255, 255, 255, 255)};
  for (const auto& a : v4) (void)reader->Lookup(a);
  std::array<uint8_t, 16> v6[] = {{}, {0x20, 0x01, 0x0d, 0xb8}, {}};
  v6[2].fill(0xFF);
  if (size >= 16) std::copy(data + size - 16, data + size, v6[1].begin());
  for (const auto& b : v6) {
    auto fast = reader->Lookup(Addr::From16(b));
    auto slow = reader->LookupV6Linear(b);
    if (fast.Ok() != slow.Ok()) std::abort();
    if (fast.Ok() && bool(*fast) != bool(*slow)) std::abort();
    if (fast.Ok() && *fast && (*fast)->Country != (*slow)->Country) std::abort();
  }
  return 0;
}
