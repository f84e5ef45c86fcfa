// The committed tables must match Debian's unicode-data files they were
// generated from (scripts/gen_json_unicode.py).
#include "json/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "json/fields.h"

namespace velkor::json {
namespace {

// Empty fields between separators are kept, so indexes match the file's columns; a trailing
// separator adds no field.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Unicode, FoldTableMatchesCaseFolding) {
  std::ifstream in(std::string(VELKOR_UNICODE_DIR) + "/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  // Keyed by folding target, with the target itself in the set. U+004B and U+212A both fold to
  // U+006B, so that class is {004B, 006B, 212A}.
  std::map<char32_t, std::set<char32_t>> classes;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and the whole line stays. Blank and comment-only lines are
    // dropped by the field count below.
    line = line.substr(0, line.find('#'));
    auto f = Split(line, ';');
    if (f.size() < 3) continue;
    std::string status = Trim(f[1]);
    // C and S together make up simple case folding; F maps to several characters and T is for
    // Turkic languages.
    if (status != "C" && status != "S") continue;
    char32_t a = std::stoul(Trim(f[0]), nullptr, 16), b = std::stoul(Trim(f[2]), nullptr, 16);
    classes[b].insert(a);
    classes[b].insert(b);
  }
  std::vector<std::pair<char32_t, char32_t>> want;
  for (const auto& [_, members] : classes) {
    char32_t low = *members.begin();
    for (char32_t cp : members) {
      // FoldRune handles ASCII without the table, so the class {004B, 006B, 212A} leaves just the
      // pair 212A to 004B.
      if (cp != low && cp >= 0x80) want.emplace_back(cp, low);
    }
  }
  // The pairs were collected in target order, while FoldRune's search needs them ordered by
  // source.
  std::sort(want.begin(), want.end());
  auto table = FoldTable();
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(table[i].from, want[i].first);
    EXPECT_EQ(table[i].to, want[i].second);
  }
}

TEST(Unicode, LetterDigitTableMatchesUnicodeData) {
  std::ifstream in(std::string(VELKOR_UNICODE_DIR) + "/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::string line;
  char32_t first = 0;
  while (std::getline(in, line)) {
    auto f = Split(line, ';');
    char32_t cp = std::stoul(f[0], nullptr, 16);
    bool ok = f[2][0] == 'L' || f[2] == "Nd";
    // Large blocks are given as a First and a Last line, so the start is held until the Last line
    // closes the range.
    if (f[1].ends_with(", First>")) {
      first = cp;
      continue;
    }
    if (f[1].ends_with(", Last>")) {
      if (ok) ranges.emplace_back(first, cp);
      continue;
    }
    if (ok) ranges.emplace_back(cp, cp);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<char32_t, char32_t>> merged;
  for (auto r : ranges) {
    // 41..41 followed by 42..42 becomes 41..42; a gap starts a new range.
    if (!merged.empty() && r.first == merged.back().second + 1) {
      merged.back().second = r.second;
    } else {
      merged.push_back(r);
    }
  }
  // IsLetterOrDigit answers ASCII before it reaches the table, so ranges wholly below 0x80 are not
  // expected there.
  std::erase_if(merged, [](auto r) { return r.second < 0x80; });
  auto table = LetterDigitTable();
  ASSERT_EQ(table.size(), merged.size());
  for (size_t i = 0; i < merged.size(); i++) {
    EXPECT_EQ(table[i].lo, merged[i].first);
    EXPECT_EQ(table[i].hi, merged[i].second);
  }
}

TEST(Unicode, FoldedKeys) {
  auto fold = [](std::string_view s) {
    std::string out;
    AppendFoldedName(out, s);
    return out;
  };
  EXPECT_EQ(fold("Name"), "NAME");
  EXPECT_EQ(fold("name"), fold("NAME"));
  EXPECT_EQ(fold("\xe2\x84\xaa"), "K");       // Kelvin sign
  EXPECT_EQ(fold("\xc5\xbf"), "S");           // long s
  // U+00E9 and U+00C9 share an orbit, so both spellings must give the same key.
  EXPECT_EQ(fold("\xc3\xa9t\xc3\xa9"), fold("\xc3\x89T\xc3\x89"));
  EXPECT_EQ(fold("a\xff"), "A\xef\xbf\xbd");  // an invalid byte counts as U+FFFD
}

}  // namespace
}  // namespace velkor::json
