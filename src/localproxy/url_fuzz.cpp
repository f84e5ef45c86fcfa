// The URL reader behind normalizeAPIBase and the origin policy, and the TXT
// text reader, on any input: they never crash, a normal form normalises to
// itself, and the policy answers with an allowed origin or the
// application's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "localproxy/cors.h"
#include "localproxy/localproxy.h"
#include "localproxy/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::localproxy;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto u = ParseURL(text)) (void)u->String();
  std::string base = normalizeAPIBase(text);
  if (!base.empty() && normalizeAPIBase(base) != base) std::abort();
  for (const auto& e : parseTXTEndpoints({text})) {
    if (e.empty() || normalizeAPIBase(e) != e) std::abort();
  }
  size_t half = text.size() / 2;
  std::string origin = resolveOrigin(text.substr(0, half), text.substr(half));
  if (origin.empty()) std::abort();
  return 0;
}
