// libFuzzer target of the WireGuard configuration parser (built with
// VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays seeds). Properties: nothing
// crashes; an accepted text has every field the tunnel needs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/dedicated/config.h"

int WireGuardConfigFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator::dedicated;
  auto cfg = ParseWireGuardConfig(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!cfg.Ok()) return 0;
  if (cfg->PrivateKey.empty() || cfg->Addresses.empty() || cfg->Peer.PublicKey.empty() || cfg->Peer.Host.empty() ||
      cfg->Peer.Port == 0 || cfg->Peer.AllowedIPs.empty() || (cfg->MTU != 0 && cfg->MTU < 576) ||
      cfg->Peer.Reserved.size() % 3 != 0) {
    std::abort();
  }
  for (const auto& p : cfg->Addresses) {
    if (!p.IsSingleIP()) std::abort();
  }
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return WireGuardConfigFuzzOne(bytes, size); }
#endif
