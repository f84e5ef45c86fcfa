// Fuzz entry for the message, record and master-file readers. What parses
// must re-pack to bytes that parse to the same value, its measured length
// must be its packed length, and every record's text must read back as the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/message/message.h"

namespace {

using namespace velkor::dns::message;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckText(const RR& rr) {
  std::string text = rr.String();
  if (rr.Hdr.Rrtype == TypeOPT) return;  // a pseudo-record has no master-file form
  auto back = NewRR(text);
  Check(back.Ok() && back->has_value());
  RR want = rr;
  want.Hdr.Rdlength = 0;
  RR got = **back;
  got.Hdr.Rdlength = 0;
  Check(got == want);
}

void TryMessage(const uint8_t* data, size_t size) {
  auto m = Unpack({data, size});
  if (!m.Ok()) return;
  auto packed = m->Pack();
  if (!packed.Ok()) {
    // Our compression can be weaker than the input's (pointers into data we
    // keep opaque), so only the size limit may refuse a parsed message.
    Check(packed.Err().Text().find("65535") != std::string::npos);
    return;
  }
  Check(m->Len() == packed->size());
  auto again = Unpack(*packed);
  Check(again.Ok());
  Msg want = *m;
  want.Compress = again->Compress;
  want.CompressData = again->CompressData;
  for (auto* s : {&want.Answer, &want.Ns, &want.Extra}) {
    for (auto& rr : *s) rr.Hdr.Rdlength = 0;
  }
  for (auto* s : {&again->Answer, &again->Ns, &again->Extra}) {
    for (auto& rr : *s) rr.Hdr.Rdlength = 0;
  }
  Check(*again == want);
  for (const auto& q : m->Question) (void)q.String();
  m->ForEachRR([](const RR& rr) { CheckText(rr); });
  Msg cut = *m;
  cut.Truncate(kMinMsgSize);
  if (cut.Len() > kMinMsgSize) Check(cut.Answer.empty() && cut.Ns.empty());
}

void TryRecord(const uint8_t* data, size_t size) {
  auto rr = UnpackRR({data, size});
  if (!rr.Ok()) return;
  std::vector<uint8_t> out(rr->Len());
  auto n = PackRR(*rr, out);
  Check(n.Ok() && *n == out.size());
  auto back = UnpackRR(out);
  Check(back.Ok());
  Check(back->Hdr.Name == rr->Hdr.Name && back->Data == rr->Data);
}

void TryText(const uint8_t* data, size_t size) {
  ZoneParser p(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; i++) {
    auto rr = p.Next();
    if (!rr.Ok() || !rr->has_value()) return;
    std::vector<uint8_t> out(1 + (*rr)->Len());
    auto n = PackRR(**rr, out);
    if (n.Ok()) CheckText(**rr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TryMessage(data, size);
  TryRecord(data, size);
  TryText(data, size);
  return 0;
}
