// Fuzz target: any bytes as the texts the profile code reads from the front
// end and the server: a draft rule (its exclusions stripped, compiled and
// previewed against one connection), an update time, and a name or program
// path (squeezed and split). None may crash; a stripped rule set is still
// JSON and has nothing left to strip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "coordinator/profiles/profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = velkor::coordinator::profiles;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stripped = p::WithoutInverts(text)) {
    if (p::WithoutInverts(*stripped)) std::abort();
  }
  velkor::adapter::TrafficConnection c;
  c.Network = "tcp";
  c.Process = "C:\\Games\\x.exe";
  c.RemoteIP = "10.0.0.1";
  c.RemotePort = 443;
  auto preview = p::PreviewDraftRule(velkor::runtime::Context(), text, {c}, nullptr);
  if (preview.Rows.size() != 1) std::abort();
  if (preview.Error.empty() == preview.Rows[0].Verdict.empty()) std::abort();
  (void)p::EntityUpdatedAt(text);
  std::string key = p::ProgramKey(text);
  for (const auto& seg : p::ProgramSegments(key)) {
    if (seg.empty()) std::abort();
  }
  (void)p::SqueezeName(text);
  return 0;
}
