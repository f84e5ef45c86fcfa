/*
 * Walks documents through the stream decoder by token, by value and with both mixed, and checks
 * the errors and offsets it reports. The parameterised tests repeat each walk with different read
 * sizes, so that values and separators fall across refills. The plain tests cover misplaced
 * characters and which errors last: a syntax error repeats on the next decode, a type mismatch
 * does not.
 */
#include "json/stream.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::json::stream_test {

using common::exceptions::Cast;
using common::exceptions::ErrEOF;
using common::exceptions::ErrUnexpectedEOF;
using common::exceptions::Is;

// A failed read is recorded but does not stop the test; the null token returned then usually fails
// the caller's comparison as well.
Token Tok(Decoder& d) {
  Result<Token> t = d.Token();
  EXPECT_TRUE(t.Ok()) << t.Err().Text();
  return t.Ok() ? *t : Token(nullptr);
}

std::string TokErr(Decoder& d) {
  Result<Token> t = d.Token();
  return t.Ok() ? "no error" : t.Err().Text();
}

// One byte per read, so every refill and look-ahead path runs.
class Streams : public ::testing::TestWithParam<size_t> {};

TEST_P(Streams, ObjectWalkWithTrailingComma) {
  StringReader r(R"({"a":1,})", GetParam());
  Decoder d(&r);
  EXPECT_EQ(Tok(d), Token(Delim{'{'}));
  EXPECT_TRUE(d.More());
  EXPECT_EQ(Tok(d), Token(std::string("a")));
  int v = 0;
  ASSERT_FALSE(d.Decode(&v));  // consumes the colon itself
  EXPECT_EQ(v, 1);
  // The next byte is a comma, but the brace behind it makes it a trailing one, so no member is
  // left.
  EXPECT_FALSE(d.More());
  // Token takes the trailing comma and the brace in a single call.
  EXPECT_EQ(Tok(d), Token(Delim{'}'}));
}

TEST_P(Streams, ArrayWalkWithTrailingComma) {
  StringReader r("[1, ]", GetParam());
  Decoder d(&r);
  EXPECT_EQ(Tok(d), Token(Delim{'['}));
  EXPECT_TRUE(d.More());
  // Numbers come out of Token as double, so comparing with an int alternative would not work.
  EXPECT_EQ(Tok(d), Token(1.0));
  EXPECT_FALSE(d.More());
  EXPECT_EQ(Tok(d), Token(Delim{']'}));
}

TEST_P(Streams, ScalarTokens) {
  StringReader r(R"([ "s", -2.5, true, null, {"k": [ ] } ])", GetParam());
  Decoder d(&r);
  // Commas and colons are consumed on the way and never show up as tokens.
  std::vector<Token> want = {Delim{'['},         std::string("s"), -2.5, true, nullptr, Delim{'{'},
                             std::string("k"), Delim{'['},       Delim{']'}, Delim{'}'}, Delim{']'}};
  for (const Token& t : want) EXPECT_EQ(Tok(d), t);
  EXPECT_TRUE(Is(d.Token().Err(), ErrEOF()));
}

TEST_P(Streams, ValuesOneAfterAnother) {
  StringReader r(R"({"a":1} {"a":2})", GetParam());
  Decoder d(&r);
  std::map<std::string, int> m;
  ASSERT_FALSE(d.Decode(&m));
  EXPECT_EQ(m["a"], 1);
  ASSERT_FALSE(d.Decode(&m));
  EXPECT_EQ(m["a"], 2);
  // Only the end of input is left after the second object, so this is plain EOF and not the
  // unexpected kind.
  Error err = d.Decode(&m);
  EXPECT_TRUE(Is(err, ErrEOF()));
  EXPECT_EQ(err.Text(), "EOF");
}

TEST_P(Streams, UnexpectedEOFIsSticky) {
  StringReader r(R"({"a":)", GetParam());
  Decoder d(&r);
  std::map<std::string, int> m;
  EXPECT_TRUE(Is(d.Decode(&m), ErrUnexpectedEOF()));
  // The second call returns the stored error without reading again.
  EXPECT_TRUE(Is(d.Decode(&m), ErrUnexpectedEOF()));
}

// 0 hands over the whole text in one read, 1 splits it at every byte, and 3 makes the cuts fall
// inside values.
INSTANTIATE_TEST_SUITE_P(Chunks, Streams, ::testing::Values(0, 1, 3));

TEST(Stream, TokenErrors) {
  {
    StringReader r("[,]");
    Decoder d(&r);
    Tok(d);
    // More sees a comma followed by a closing bracket and says no, while Token still refuses a
    // comma that has no element before it.
    EXPECT_FALSE(d.More());
    EXPECT_EQ(TokErr(d), "invalid character ',' looking for beginning of value");
  }
  {
    StringReader r("{,}");
    Decoder d(&r);
    Tok(d);
    EXPECT_FALSE(d.More());
    Result<Token> t = d.Token();
    ASSERT_FALSE(t.Ok());
    EXPECT_EQ(t.Err().Text(), "invalid character ','");
    // Only '{' has been consumed. The scanner's own check of the same text gives 2, because it
    // counts the comma as well.
    EXPECT_EQ(Cast<SyntaxError>(t.Err())->Offset(), 1);
  }
  {
    StringReader r("{1");
    Decoder d(&r);
    Tok(d);
    EXPECT_EQ(TokErr(d), "invalid character '1'");
  }
  {
    StringReader r(R"({"a":1,"b":2})");
    Decoder d(&r);
    Tok(d);
    Tok(d);
    int v;
    ASSERT_FALSE(d.Decode(&v));
    // One call takes the comma and then returns the key; the Decode below takes the colon.
    ASSERT_EQ(TokErr(d), "no error");  // "b"
    ASSERT_FALSE(d.Decode(&v));
    EXPECT_EQ(v, 2);
  }
}

TEST(Stream, DecodeStates) {
  {
    StringReader r("[1,2,]");
    Decoder d(&r);
    std::vector<int> v;
    ASSERT_FALSE(d.Decode(&v));
    // The trailing comma adds no element.
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
  }
  {
    StringReader r(R"({"a" 1})");
    Decoder d(&r);
    Tok(d);
    Tok(d);
    int v;
    // The second Tok left the decoder waiting for a colon, and Decode finds the 1 in its place.
    EXPECT_EQ(d.Decode(&v).Text(), "expected colon after object key");
  }
  {
    StringReader r("[1 2]");
    Decoder d(&r);
    Tok(d);
    int v;
    ASSERT_FALSE(d.Decode(&v));
    EXPECT_EQ(d.Decode(&v).Text(), "expected comma after array element");
  }
}

TEST(Stream, DecodeAfterCommaInObject) {
  StringReader r(R"({"a":1,2})");
  Decoder d(&r);
  Tok(d);
  Tok(d);
  int v;
  ASSERT_FALSE(d.Decode(&v));
  // Token takes the comma (state "object key") and then refuses the 2.
  EXPECT_EQ(TokErr(d), "invalid character '2' looking for beginning of object key string");
  Error err = d.Decode(&v);
  EXPECT_EQ(err.Text(), "not at beginning of value");
  // The seven bytes up to and including the second comma are consumed; the refused 2 is not.
  EXPECT_EQ(Cast<SyntaxError>(err)->Offset(), 7);
}

TEST(Stream, SyntaxErrorOffsetsRunAcrossValues) {
  StringReader r("[1] [2 3]");
  Decoder d(&r);
  std::vector<int> v;
  ASSERT_FALSE(d.Decode(&v));
  Error err = d.Decode(&v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character '3' after array element");
  // The first value takes 3 bytes, the space is the fourth, and the '3' is the eighth byte of the
  // whole stream. The count therefore runs on from one value to the next.
  EXPECT_EQ(Cast<SyntaxError>(err)->Offset(), 8);
  EXPECT_EQ(d.Decode(&v).Text(), err.Text());  // sticky
}

TEST(Stream, DecodingErrorsAreNotSticky) {
  StringReader r(R"("x" 5)");
  Decoder d(&r);
  int v = 0;
  // The string does not fit an int, but it was consumed before the conversion, so the next call
  // reads the 5.
  EXPECT_TRUE(d.Decode(&v));
  ASSERT_FALSE(d.Decode(&v));
  EXPECT_EQ(v, 5);
}

}  // namespace velkor::json::stream_test
