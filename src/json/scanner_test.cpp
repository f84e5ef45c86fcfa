/*
 * Checks which documents pass validation, the message and byte offset reported for bad ones, and
 * the exact output of the rewriters. The table test borrows a pooled scanner per case and gives it
 * back before looking at the result. The rewriter tests preload the destination where they check
 * that output is appended or that a failure leaves it alone. The last test checks that a scanner
 * taken after a deep document carries neither a large stack nor an old byte count.
 */
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::json {
namespace {

using common::exceptions::Cast;

struct SyntaxCase {
  std::string doc;
  std::string msg;  // empty: valid
  // Counts the offending byte itself, so "1 2" fails at 3, not 2. Not compared for valid
  // documents.
  int64_t offset;
};

// Input cut off inside a number or a bare literal is reported as an invalid ' ' although the text
// holds no space. Input cut off inside a string or a container gives "unexpected end of JSON
// input".
TEST(Scanner, CheckValidTable) {
  std::string deep_ok = std::string(10000, '[') + std::string(10000, ']');
  // One level past kMaxNestingDepth: the 10001st '[' is refused, so the offset is 10001 and the
  // closing brackets are never reached.
  std::string deep_bad = std::string(10001, '[') + std::string(10001, ']');
  std::vector<SyntaxCase> cases = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"[1,", "unexpected end of JSON input", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"[1,]", "", 0},
      {"[[],]", "", 0},
      {"{\"a\":1,}", "", 0},
      {"[,]", "invalid character ',' looking for beginning of value", 2},
      {"[1,,]", "invalid character ',' looking for beginning of value", 4},
      {"{,}", "invalid character ',' looking for beginning of object key string", 2},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"1,", "invalid character ',' after top-level value", 2},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 1},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", 1},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value", 1},
      {deep_ok, "", 0},
      {deep_bad, "invalid character '[' exceeded max depth", 10001},
  };
  for (const auto& c : cases) {
    Scanner* s = NewScanner();
    Error err = CheckValid(c.doc, *s);
    FreeScanner(s);
    // Keeps failure output short for the two documents of more than 20000 bytes.
    std::string shown = c.doc.substr(0, 20);
    if (c.msg.empty()) {
      EXPECT_FALSE(err) << shown << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << shown;
    EXPECT_EQ(err.Text(), c.msg) << shown;
    const SyntaxError* se = Cast<SyntaxError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Offset(), c.offset) << shown;
  }
}

TEST(Scanner, Compact) {
  std::string out = "x";
  ASSERT_FALSE(AppendCompact(out, " { \"a\" : [ 1 , 2 ] , \"b\" : \"<x y>\" } \n", false));
  EXPECT_EQ(out, "x{\"a\":[1,2],\"b\":\"<x y>\"}");
  out.clear();
  // Only whitespace goes; the accepted trailing comma stays in the output.
  ASSERT_FALSE(AppendCompact(out, "[1, ]", false));
  EXPECT_EQ(out, "[1,]");
  out.clear();
  ASSERT_FALSE(AppendCompact(out, "\"<&>\xe2\x80\xa8\"", true));
  EXPECT_EQ(out, "\"\\u003c\\u0026\\u003e\\u2028\"");
  out = "keep";
  Error err = AppendCompact(out, "{", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unexpected end of JSON input");
  EXPECT_EQ(out, "keep");
}

TEST(Scanner, Indent) {
  std::string out;
  ASSERT_FALSE(AppendIndent(out, "{\"a\":[],\"b\":{}}", "", "  "));
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": {}\n}");
  out.clear();
  // The prefix starts each line except the first, and the newline after the value is kept.
  ASSERT_FALSE(AppendIndent(out, "{\"a\":[1,2]}\n", ">", "\t"));
  EXPECT_EQ(out, "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t]\n>}\n");
  out.clear();
  ASSERT_FALSE(AppendIndent(out, "1\n", "", "  "));
  EXPECT_EQ(out, "1\n");
  out = "keep";
  // The '2' is the fourth byte, after '[', '1' and the space.
  Error err = AppendIndent(out, "[1 2]", "", " ");
  ASSERT_TRUE(err);
  EXPECT_EQ(Cast<SyntaxError>(err)->Offset(), 4);
  EXPECT_EQ(out, "keep");
}

TEST(Scanner, HTMLEscape) {
  std::string out;
  // The input is not JSON, which shows that this rewriter works on plain bytes without validating
  // them. The double quotes pass through unchanged.
  AppendHTMLEscape(out, "<a href=\"x\">&\xe2\x80\xa9</a>");
  EXPECT_EQ(out, "\\u003ca href=\"x\"\\u003e\\u0026\\u2029\\u003c/a\\u003e");
}

TEST(Scanner, PooledScannerDropsDeepStack) {
  Scanner* s = NewScanner();
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(CheckValid(deep, *s));
  EXPECT_EQ(s->maxDepth, 5000u);
  FreeScanner(s);
  Scanner* again = NewScanner();
  // The 5000 levels above need more than 1024 entries, so a scanner that comes back with that
  // stack intact would fail here.
  EXPECT_LE(again->parseState.capacity(), 1024u);
  EXPECT_EQ(again->bytes, 0);
  FreeScanner(again);
}

}  // namespace
}  // namespace velkor::json
