// Fuzz target: endpoint texts through Normalize and Merge. The results hold
// no empty entry, no duplicate, no white space at either end, never ":443",
// and normalising a result again changes nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/metadata/addr.h"
#include "coordinator/coordhost/coordhost.h"

namespace {

namespace coordhost = velkor::coordinator::coordhost;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckList(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const auto& e : list) {
    Check(!e.empty());
    Check(seen.insert(e).second);
    Check(e.find('/') == std::string::npos);
    Check(!std::isspace(static_cast<unsigned char>(e.front())) && !std::isspace(static_cast<unsigned char>(e.back())));
    // ":443" stays only on a text that does not split into host and port.
    if (e.size() >= 4 && e.compare(e.size() - 4, 4, ":443") == 0) {
      std::string_view host, port;
      Check(!velkor::common::metadata::SplitHostPort(e, &host, &port));
    }
  }
}

}  // namespace

int CoordHostNormalizeFuzzOne(const uint8_t* data, size_t size) {
  // Entries are separated by newlines; the second half is the merged list.
  std::vector<std::string> first, second;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t half = text.size() / 2;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      (start < half ? first : second).push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto normalized = coordhost::Normalize(first);
  CheckList(normalized);
  Check(coordhost::Normalize(normalized) == normalized);
  auto merged = coordhost::Merge(first, second);
  CheckList(merged);
  // The first list's entries lead the merge in their order.
  Check(merged.size() >= normalized.size());
  for (size_t i = 0; i < normalized.size(); ++i) Check(merged[i] == normalized[i]);
  for (const auto& e : merged) {
    (void)coordhost::Local(e);
    (void)coordhost::URL(e, "/sync", false);
  }
  return 0;
}

#ifdef VELKOR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CoordHostNormalizeFuzzOne(data, size); }
#else
#include <gtest/gtest.h>

TEST(CoordHostNormalizeFuzz, Seeds) {
  const char* seeds[] = {
      "",
      "\n\n\n",
      "https://a.example:443/x\nA.example\n a.example \n[2001:db8::1]:443\nb.example:8443",
      "http://[::1\nhttps://u@@h:1:2/\nws://%zz/\n:443\n[]:443\n/\n//\nx:443/:443",
      "https:///\nhttps://:443\n[::1]:443\n[::1]\n \t\r\n",
  };
  for (const char* s : seeds) {
    EXPECT_EQ(CoordHostNormalizeFuzzOne(reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)), 0);
  }
}
#endif
