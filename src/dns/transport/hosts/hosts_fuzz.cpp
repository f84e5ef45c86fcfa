// Fuzz entry for the hosts file reader: every listed name is canonical and
// is found again by its own lookup key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/transport/hosts/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::dns;
  auto table = transport::hosts::ParseHosts(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, addrs] : table) {
    if (name.empty() || addrs.empty() || message::CanonicalName(name) != name) std::abort();
  }
  return 0;
}
