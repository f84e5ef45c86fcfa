// libFuzzer target for the QUIC Initial sniffer and the ClientHello parser
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays the seeds in
// testdata/ through the same entry point). Each input goes to the ClientHello
// parser as it is, and to the QUIC sniffer twice over one record, so the
// fragments kept between datagrams are walked too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sniff/ja3/ja3.h"
#include "sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkor;
  std::span<const uint8_t> in(data, size);
  auto hello = sniff::ja3::Compute(in);
  if (hello.Ok() && !hello->ServerName.empty() && hello->ServerName.size() > size) __builtin_trap();
  sniff::Metadata m;
  Error first = sniff::QUICClientHello(runtime::Context(), m, in);
  if (first.SameAs(sniff::ErrNeedMoreData()) && m.Client != "chromium") __builtin_trap();
  (void)sniff::QUICClientHello(runtime::Context(), m, in);
  return 0;
}
