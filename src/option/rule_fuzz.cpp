// libFuzzer target over rule and rule-set documents (built with
// VELKOR_BUILD_FUZZ; rule_fuzz_seed_test.cpp replays seeds through the same
// entry point). The first byte picks the record: route rule, DNS rule,
// headless rule or rule-set document. Properties checked on every input:
//  - reading never crashes;
//  - what reads writes back, the written document reads again, and from
//    there on reading and writing are a fixed point: the record read from
//    the written text equals the next one and writes the same text. (The
//    first write may lose what means nothing: merged objects drop empty
//    containers, so a present but empty value comes back absent.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "option/rule.h"
#include "option/rule_dns.h"
#include "option/rule_set.h"

namespace velkor::option::fuzz {
namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
bool Same(const PlainRuleSetCompat& a, const PlainRuleSetCompat& b) {
  return a.Version == b.Version && a.Options == b.Options;
}

template <class T>
void Check(std::string_view input) {
  T first;
  if (json::Unmarshal(input, &first)) return;
  auto written = json::Marshal(first);
  if (!written.Ok()) Fail("read record does not write", input, written.Err().Text());
  T second;
  if (Error err = json::Unmarshal(*written, &second)) Fail("written record does not read", *written, err.Text());
  auto again = json::Marshal(second);
  if (!again.Ok() || *again != *written) Fail("second write differs", *written, again.Ok() ? *again : "");
  T third;
  if (Error err = json::Unmarshal(*again, &third)) Fail("rewritten record does not read", *again, err.Text());
  if (!Same(second, third)) Fail("written record reads differently", input, *written);
  if constexpr (requires { first.IsValid(); }) (void)first.IsValid();
}

}  // namespace
}  // namespace velkor::option::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor::option;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      fuzz::Check<Rule>(input);
      break;
    case 1:
      fuzz::Check<DNSRule>(input);
      break;
    case 2:
      fuzz::Check<HeadlessRule>(input);
      break;
    default:
      fuzz::Check<PlainRuleSetCompat>(input);
      break;
  }
  return 0;
}
