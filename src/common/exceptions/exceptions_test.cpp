/*
 * Checks how errors are built, joined, expanded and classified: the text of each builder, which
 * object survives a merge, the panic on an empty cause, and what the predicates and Cast find
 * along a chain. Two small ErrorImpl subclasses supply the capabilities that Cast looks for by
 * dynamic_cast. The tests share no state, so their order does not matter.
 */
#include "common/exceptions/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velkor::common::exceptions {
namespace {

// Timeout and Temporary are set apart, so a test can build a timeout that is not temporary.
class FlagError : public ErrorImpl, public NetError {
 public:
  FlagError(bool timeout, bool temporary) : timeout_(timeout), temporary_(temporary) {}
  std::string Text() const override { return "net"; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return temporary_; }

 private:
  bool timeout_, temporary_;
};

// Answers Timeout but has no Temporary, the contrast to FlagError in the IsTimeout checks.
class OnlyTimeout : public ErrorImpl, public TimeoutError {
 public:
  std::string Text() const override { return "slow"; }
  bool Timeout() const override { return true; }
};

// The nested list must come out flat as "a | b | c", and "a" with "A" shows that repeated texts
// are compared case-sensitively.
TEST(Errors, Texts) {
  Error x = New("x");
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {New("initialize outbound[", 2, "]"), "initialize outbound[2]"},
      {Cause(x, "y"), "y: x"},
      {Extend(x, "y"), "x: y"},
      {Cause(Cause(ErrEOF(), "raw read"), "upload"), "upload: raw read: EOF"},
      {Errors(New("a"), Errors(New("b"), New("c"))), "a | b | c"},
      {Errors(New("a"), New("A")), "a | A"},
      {Errors(New("a"), Error(), New("a"), New("b")), "a | b"},
      {Errno(EPIPE), "broken pipe"},
      {SyscallError("write", ECONNRESET), "write: connection reset by peer"},
      {New("last error: ", Error()), "last error: nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(Errors, EmptyAndSingle) {
  EXPECT_FALSE(Errors({}));
  EXPECT_FALSE(Errors(Error(), Error()));
  Error a = New("a");
  EXPECT_TRUE(Errors(Error(), a).SameAs(a)) << "one error comes back as itself";
  // Two separate objects with one text: only SameAs can tell which of them was kept.
  Error first = New("same"), second = New("same");
  EXPECT_TRUE(Errors(first, second).SameAs(first)) << "first of each text wins";
}

// Expand opens an error only when it is a list itself. Here the list sits under a Cause, so the
// wrapper comes back as one element, while a list joined with "c" gives 3.
TEST(Errors, ExpandKeepsSingleUnwrapChainsClosed) {
  Error list = Errors(New("a"), New("b"));
  Error wrapped = Cause(list, "outer");
  auto expanded = Expand(wrapped);
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_TRUE(expanded[0].SameAs(wrapped));
  EXPECT_EQ(Expand(Errors(list, New("c"))).size(), 3u);
  EXPECT_TRUE(Expand(Error()).empty());
}

// The mapping applies to the second error only, and the counter proves it is not called when that
// error is empty.
TEST(Errors, Append) {
  Error a = New("a"), b = New("b");
  int calls = 0;
  auto f = [&](const Error& e) {
    calls++;
    return Cause(e, "close");
  };
  EXPECT_TRUE(Append(a, Error(), f).SameAs(a));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Append(Error(), b, f).Text(), "close: b");
  EXPECT_EQ(Append(a, b, f).Text(), "a | close: b");
}

TEST(Errors, ProgrammingErrorsStop) {
  try {
    (void)Cause(Error(), "x");
    // Reached only if the call returned without a panic. Another exception type would leave the
    // handler and fail the test too.
    FAIL();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "cause on an nil error");
  }
  try {
    (void)Extend(Error(), "x");
    FAIL();
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "extend on an nil error");
  }
}

TEST(Predicates, Closed) {
  EXPECT_TRUE(IsClosed(Cause(Cause(ErrEOF(), "a"), "b")));
  EXPECT_TRUE(IsClosed(Errors(New("x"), ErrNetClosed())));
  EXPECT_TRUE(IsClosed(SyscallError("read", ECONNRESET)));
  EXPECT_TRUE(IsClosed(Errno(ENOTCONN)));
  EXPECT_TRUE(IsClosed(ErrClosedPipe()));
  EXPECT_FALSE(IsClosed(Errno(ECONNREFUSED)));
  EXPECT_FALSE(IsClosed(New("EOF"))) << "matching is by identity, never by text";
  EXPECT_FALSE(IsClosed(Error()));
}

// A deadline counts as canceled. For an error with both flags, Timeout alone is not enough: (true,
// false) is refused and (true, true) accepted.
TEST(Predicates, CanceledAndTimeout) {
  EXPECT_TRUE(IsCanceled(Cause(ErrCanceled(), "dial")));
  EXPECT_TRUE(IsCanceled(ErrDeadlineExceeded()));
  EXPECT_TRUE(IsClosedOrCanceled(Cause(ErrDeadlineExceeded(), "x")));
  EXPECT_TRUE(IsTimeout(ErrIOTimeout()));
  EXPECT_FALSE(IsTimeout(Error(std::make_shared<FlagError>(true, false))));
  EXPECT_TRUE(IsTimeout(Error(std::make_shared<FlagError>(true, true))));
  EXPECT_TRUE(IsTimeout(Cause(Error(std::make_shared<OnlyTimeout>()), "x")));
  EXPECT_FALSE(IsTimeout(New("timeout")));
  EXPECT_TRUE(IsClosedOrCanceled(ErrIOTimeout()));
}

// A wrapped error is reached through Unwrap and a list member through UnwrapList, where "a" fails
// before t matches. An empty error has no Impl, so Cast gives nullptr.
TEST(Cast, SingleUnwrapBeforeListAndStopsAfterList) {
  Error t(std::make_shared<OnlyTimeout>());
  EXPECT_NE(Cast<TimeoutError>(Cause(t, "x")), nullptr);
  EXPECT_NE(Cast<TimeoutError>(Errors(New("a"), t)), nullptr);
  EXPECT_EQ(Cast<TimeoutError>(New("a")), nullptr);
  EXPECT_EQ(Cast<TimeoutError>(Error()), nullptr);
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = New("bad");
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Text(), "bad");
  EXPECT_THROW((void)bad.Value(), PanicException);
}

TEST(Errno, CachedCodesDoNotAllocateNewObjects) {
  EXPECT_TRUE(Errno(EAGAIN).SameAs(Errno(EAGAIN)));
  EXPECT_TRUE(Is(SyscallError("read", EAGAIN), Errno(EAGAIN)));
  EXPECT_TRUE(Is(Errno(9999), Errno(9999))) << "equal codes match even when not cached";
}

}  // namespace
}  // namespace velkor::common::exceptions
