/*
 * Checks Matcher with hand-written names that must match or miss, with exact expectations for
 * reversal, dumps and serialised bytes, and with generated lists compared against a plain
 * set-based matcher. The generators start from fixed seeds, so a failing run can be repeated. The
 * loops stream the name into each message, as the line alone would not tell which one failed.
 */
#include "common/domain/matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "reference_matcher.h"

namespace velkor::common::domain {
namespace {

struct Case {
  std::vector<std::string> domains, suffixes;
  std::vector<std::string> match, miss;
};

// Misses sit close to matches: for the suffix a.b, the name ca.b ends in the same bytes but has no
// dot before them, so it must fail.
TEST(Matcher, Semantics) {
  const Case cases[] = {
      {{}, {"a.b"}, {"a.b", "c.a.b", "d.c.a.b"}, {"ca.b", "a.bc", "a", "b", "", ".b", "A.B"}},
      {{}, {".a.b"}, {"c.a.b", "d.c.a.b", ".a.b"}, {"a.b", "xa.b", "b"}},
      {{"a.b"}, {}, {"a.b"}, {"c.a.b", "b", "a", "a.b."}},
      {{"a.b"}, {"a.b"}, {"a.b", "c.a.b"}, {"xa.b"}},
      {{}, {"a.b", "ca.b"}, {"d.ca.b", "ca.b", "a.b"}, {"xa.b"}},
      {{"Example.COM"}, {}, {"Example.COM"}, {"example.com"}},
      {{"bücher.de"}, {"ü"}, {"bücher.de", "ü", "x.ü"}, {"bucher.de", "xü"}},
      {{}, {""}, {"", "x."}, {"x"}},  // an empty suffix must not break the build
      {{}, {}, {}, {"", "a"}},
  };
  for (const Case& c : cases) {
    Matcher m(c.domains, c.suffixes);
    for (const auto& name : c.match) EXPECT_TRUE(m.Match(name)) << name;
    for (const auto& name : c.miss) EXPECT_FALSE(m.Match(name)) << name;
  }
}

TEST(Matcher, LegacyFormMatchesLikeSuffix) {
  Matcher m({}, {"a.b"}, /*legacy=*/true);
  for (const char* name : {"a.b", "c.a.b"}) EXPECT_TRUE(m.Match(name)) << name;
  for (const char* name : {"ca.b", "b"}) EXPECT_FALSE(m.Match(name)) << name;
}

TEST(Matcher, ReverseKeepsCodePointBytes) {
  EXPECT_EQ(ReverseDomain("a.b.com"), "moc.b.a");
  EXPECT_EQ(ReverseDomain("üa"), "aü");
  EXPECT_EQ(ReverseDomain("a€"), "€a");
  EXPECT_EQ(ReverseDomain(""), "");
  // The literal is split because a hex escape swallows every hex digit after it, and "a" is one.
  EXPECT_EQ(ReverseDomain("\xC3" "a"), "a\xC3");  // a stray lead byte stays one unit
}

TEST(Matcher, Dump) {
  using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;
  EXPECT_EQ(Matcher({}, {"a.b"}, true).Dump(), (Lists{{}, {"a.b"}}));
  // A full domain beside its dotted twin is stored just like a legacy suffix, so the dump cannot
  // tell them apart and gives the plain suffix.
  EXPECT_EQ(Matcher({"a.b"}, {".a.b"}).Dump(), (Lists{{}, {"a.b"}}));
  EXPECT_EQ(Matcher({"z.y", "c.d"}, {"x", ".w.v", "a.b"}).Dump(),
            (Lists{{"c.d", "z.y"}, {".w.v", "a.b", "x"}}));
  EXPECT_EQ(Matcher({}, {}).Dump(), (Lists{{}, {}}));
}

class Sink final : public io::Writer {
 public:
  // Takes all bytes and reports an empty error, so the test sees the whole output in one vector.
  io::IoResult Write(io::ConstBytes src) override {
    bytes.insert(bytes.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  std::vector<uint8_t> bytes;
};

TEST(Matcher, SerialisedForm) {
  // One key "a": root --a--> node 1 (a leaf). Bitmap 0 1 1, leaves bit 1.
  Sink s;
  EXPECT_FALSE(Matcher({"a"}, {}).Write(s));
  // The reserved byte, a count of one and the big-endian word 2 (bit 1), a count of one and the
  // word 6 (bits 1 and 2), then one label with its count.
  std::vector<uint8_t> want = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x01, 'a'};
  EXPECT_EQ(s.bytes, want);
}

TEST(Matcher, AgreesWithSetReferenceOnGeneratedLists) {
  std::mt19937 rng(20260107);
  auto lists = GenerateLists(rng, 100000, RandomName);
  Matcher m(lists.domains, lists.suffixes);
  Matcher legacy(lists.domains, lists.suffixes, true);
  ReferenceMatcher ref(lists.domains, lists.suffixes);
  size_t matched = 0, checked = 0;
  // ASSERT_EQ returns from the lambda only, so after a mismatch the loops go on and that name is
  // not counted.
  auto check = [&](const std::string& name) {
    bool want = ref.Match(name);
    ASSERT_EQ(m.Match(name), want) << name;
    ASSERT_EQ(legacy.Match(name), want) << name;
    matched += want;
    checked++;
  };
  for (const auto& d : lists.domains) check(d);
  // For the suffix a.b this tries a.b, q.a.b, qa.b and .b, so names on both sides of the label
  // boundary are compared.
  for (const auto& s : lists.suffixes) {
    check(s);
    check("q." + s);
    check("q" + s);
    if (s.size() > 1) check(s.substr(1));
  }
  for (int i = 0; i < 200000; i++) check(RandomName(rng));
  // Both answers must be well represented for the comparison to mean much.
  EXPECT_GT(matched, checked / 10);
  EXPECT_LT(matched, checked - checked / 10);
}

TEST(Matcher, DumpRoundTripsGeneratedLists) {
  std::mt19937 rng(7);
  auto lists = GenerateLists(rng, 5000, RandomName);
  Matcher m(lists.domains, lists.suffixes);
  auto [domains, suffixes] = m.Dump();
  Matcher again(domains, suffixes);
  // Dump may fold a domain and a dotted suffix into one entry, so dumps are compared with each
  // other and not with the generated lists.
  EXPECT_EQ(again.Dump(), m.Dump());
  for (int i = 0; i < 20000; i++) {
    std::string name = RandomName(rng);
    ASSERT_EQ(again.Match(name), m.Match(name)) << name;
  }
}

}  // namespace
}  // namespace velkor::common::domain
