// The manifest reader on any body: it never crashes, and a release it
// offers is newer than the current version and names this system.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/updater/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::desktop::updater;
  auto m = ReadManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.Ok()) return 0;
  auto r = ManifestRelease(m.Value(), "https://updates.test/stable/manifest.json", "stable", "1.0.0");
  if (r.Ok() && r.Value()) {
    auto cmp = CompareVersions(r.Value()->version, "1.0.0");
    if (!cmp || *cmp <= 0 || r.Value()->url.empty()) std::abort();
  }
  return 0;
}
