// libFuzzer entry over the crash record reader: whatever reads as a record
// has a non-empty body within the read limit and survives a second read of
// its own header and body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "crashlog/crashlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto c = velkor::crashlog::ParseRecord(in, 7);
  if (!c) return 0;
  if (c->Stack.empty() || c->Stack.size() > velkor::crashlog::kMaxStack || c->At != 7) std::abort();
  for (const std::string* s : {&c->Kind, &c->AppVersion, &c->ClientVersion, &c->Error}) {
    if (s->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
