// libFuzzer target for the stream and packet sniffers, the QUIC Initial
// sniffer and the ClientHello parser
// (built with VELKOR_BUILD_FUZZ; fuzz_seed_test.cpp replays the seeds in
// testdata/ through the same entry point). Each input goes to the ClientHello
// parser as it is, and to the QUIC sniffer twice over one record, so the
// fragments kept between datagrams are walked too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/io/io.h"
#include "sniff/ja3/ja3.h"
#include "sniff/qtls/qtls.h"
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
  for (auto* stream : {sniff::TLSClientHello, sniff::HTTPHost, sniff::StreamDomainNameQuery, sniff::BitTorrent,
                       sniff::SSH, sniff::RDP}) {
    sniff::Metadata sm;
    sniff::qtls::SpanReader reader(in);
    (void)stream(runtime::Context(), sm, reader);
  }
  for (auto* packet : {sniff::DomainNameQuery, sniff::STUNMessage, sniff::UTP, sniff::UDPTracker, sniff::DTLSRecord,
                       sniff::NTP}) {
    sniff::Metadata pm;
    (void)packet(runtime::Context(), pm, in);
  }
  return 0;
}
