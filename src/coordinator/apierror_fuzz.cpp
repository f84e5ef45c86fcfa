// libFuzzer target of the JSON interface's error answers (built with
// VELKOR_BUILD_FUZZ; account_test.cpp replays seeds). The first two bytes
// are the HTTP status, the rest the body. Properties: nothing crashes; an
// answer without a code and a message falls back to the status text and
// the body, which then is trimmed and a part of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coordinator/account.h"

int APIErrorFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator;
  if (size < 2) return 0;
  int status = (bytes[0] << 8 | bytes[1]) % 1000;
  std::string_view body(reinterpret_cast<const char*>(bytes + 2), size - 2);
  APIError e = ParseAPIError(status, body);
  if (e.Code == HTTPStatusText(status) && body.find(e.Message) == std::string_view::npos) std::abort();
  auto text = velkor::json::Marshal(e);
  if (!text.Ok()) std::abort();
  auto [trimmed, valid] = ValidGamerTag(body);
  if (trimmed.size() > body.size() || body.find(trimmed) == std::string_view::npos) std::abort();
  if (valid && (trimmed.empty() || trimmed.size() > 24 * 4)) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return APIErrorFuzzOne(bytes, size); }
#endif
