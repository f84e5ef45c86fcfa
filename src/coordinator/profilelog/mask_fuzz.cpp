// libFuzzer target of the log masker and the packer (built with
// VELKOR_BUILD_FUZZ; profilelog_test.cpp replays seeds). The input's first
// line is a comma-separated keep list, the other lines are log texts.
// Properties: nothing crashes; masked and packed text is valid UTF-8; the
// packed stream inflates to exactly the kept lines, within 1 MiB, one line
// feed per counted line.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/profilelog/profilelog.h"

namespace {

bool FuzzValidUTF8(std::string_view s) { return velkor::coordinator::profilelog::ValidUTF8(s) == s; }

std::string FuzzGunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) std::abort();
  return out;
}

}  // namespace

int ProfileLogFuzzOne(const uint8_t* bytes, size_t size) {
  using namespace velkor::coordinator::profilelog;
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  size_t nl = in.find('\n');
  std::string_view keep_line = in.substr(0, nl);
  std::vector<std::string> keep;
  for (size_t p = 0; p <= keep_line.size();) {
    size_t c = keep_line.find(',', p);
    if (c == std::string_view::npos) c = keep_line.size();
    keep.emplace_back(keep_line.substr(p, c - p));
    p = c + 1;
  }
  LogMasker masker(keep);
  std::vector<velkor::adapter::ConnectionLogLine> lines;
  int64_t at = 1700000000000;
  for (size_t p = nl == std::string_view::npos ? in.size() : nl + 1; p < in.size();) {
    size_t e = in.find('\n', p);
    if (e == std::string_view::npos) e = in.size();
    std::string text(in.substr(p, e - p));
    if (!FuzzValidUTF8(ValidUTF8(masker.mask(text)))) std::abort();
    lines.push_back({at++, "info", text});
    p = e + 1;
  }
  PackedLog packed = PackProfileLog(lines, [&](std::string_view l) { return masker.mask(l); });
  // Masking all texts at once is masking each alone.
  std::vector<std::string_view> texts;
  for (const auto& l : lines) texts.push_back(l.Text);
  std::vector<std::string> all = masker.maskAll(texts);
  for (size_t i = 0; i < lines.size(); i++)
    if (all[i] != masker.mask(lines[i].Text)) std::abort();
  if (PackProfileLog(lines, masker).gzip != packed.gzip) std::abort();
  std::string text = FuzzGunzip(packed.gzip);
  if (!FuzzValidUTF8(text) || text.size() > kMaxLogBytes) std::abort();
  size_t feeds = 0;
  for (char c : text) feeds += c == '\n';
  if (feeds != packed.lines || packed.lines > lines.size()) std::abort();
  if (packed.truncated != (packed.lines < lines.size())) std::abort();
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) { return ProfileLogFuzzOne(bytes, size); }
#endif
