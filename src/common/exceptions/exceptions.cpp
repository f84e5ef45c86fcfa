/*
 * Builds composite errors and answers questions about what lies inside them. Wrappers link to a
 * cause through Unwrap and lists branch through UnwrapList, so an error is a tree that Matches
 * searches depth-first. Errors flattens its input and drops repeated texts first, so a list it
 * makes has at least two members, none of them itself a list.
 */
#include "common/exceptions/exceptions.h"

#include <cerrno>

namespace velkor::common::exceptions {

namespace {

class PlainError : public ErrorImpl {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class CauseError : public ErrorImpl {
 public:
  CauseError(Error cause, std::string message) : cause_(std::move(cause)), message_(std::move(message)) {}
  std::string Text() const override { return message_ + ": " + cause_.Text(); }
  const Error* Unwrap() const override { return &cause_; }

 private:
  Error cause_;
  std::string message_;
};

// The text runs the other way round from CauseError: cause first, then message. An empty cause is
// allowed and leaves just the message.
class ExtendedError : public ErrorImpl {
 public:
  ExtendedError(Error cause, std::string message) : cause_(std::move(cause)), message_(std::move(message)) {}
  std::string Text() const override {
    return cause_ ? cause_.Text() + ": " + message_ : message_;
  }
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  Error cause_;
  std::string message_;
};

class MultiError : public ErrorImpl {
 public:
  explicit MultiError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); i++) {
      if (i > 0) out += " | ";
      out += errors_[i].Text();
    }
    return out;
  }
  const std::vector<Error>* UnwrapList() const override { return &errors_; }

 private:
  std::vector<Error> errors_;
};

// target must be non-empty, as its Impl is dereferenced; Is checks that before calling.
bool Matches(const Error& err, const Error& target) {
  const ErrorImpl* impl = err.Impl();
  // Also reached below the top when a CauseError wraps an empty error.
  if (impl == nullptr) return false;
  if (impl == target.Impl() || impl->Is(*target.Impl())) return true;
  if (const Error* next = impl->Unwrap()) return Matches(*next, target);
  if (const auto* list = impl->UnwrapList()) {
    for (const auto& member : *list) {
      if (Matches(member, target)) return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {
Error MakePlain(std::string text) { return Error(std::make_shared<const PlainError>(std::move(text))); }
Error MakeCause(const Error& cause, std::string message) {
  return Error(std::make_shared<const CauseError>(cause, std::move(message)));
}
Error MakeExtend(const Error& cause, std::string message) {
  return Error(std::make_shared<const ExtendedError>(cause, std::move(message)));
}
}  // namespace detail

std::vector<Error> Expand(const Error& err) {
  if (!err) return {};
  // Only a list at the top is opened. A list beneath a wrapper stays one entry, which keeps the
  // wrapper's message.
  if (const auto* list = err.Impl()->UnwrapList()) return ExpandAll(*list);
  return {err};
}

std::vector<Error> ExpandAll(const std::vector<Error>& errors) {
  std::vector<Error> out;
  for (const auto& e : errors) {
    if (!e) continue;
    auto expanded = Expand(e);
    out.insert(out.end(), expanded.begin(), expanded.end());
  }
  return out;
}

Error Errors(const std::vector<Error>& errors) {
  std::vector<Error> flat = ExpandAll(errors);
  std::vector<Error> kept;
  std::vector<std::string> texts;
  for (auto& e : flat) {
    // Errors count as equal when their texts are, whatever their types, and the first one stays. A
    // followed by a list of B and A reads "A | B".
    std::string text = e.Text();
    bool seen = false;
    for (const auto& t : texts) {
      if (t == text) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    texts.push_back(std::move(text));
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single survivor is returned as it is, so a sentinel keeps its identity.
  if (kept.size() == 1) return kept[0];
  return Error(std::make_shared<const MultiError>(std::move(kept)));
}

// mapping runs only when other holds an error; if it returns an empty one, Errors drops it.
Error Append(const Error& err, const Error& other, const std::function<Error(const Error&)>& mapping) {
  if (!other) return err;
  return Errors({err, mapping(other)});
}

bool Is(const Error& err, const Error& target) {
  // An empty target asks for success, which only an empty err meets.
  if (!target) return !err;
  return Matches(err, target);
}

bool IsMulti(const Error& err, std::initializer_list<Error> targets) {
  for (const auto& t : targets) {
    if (Is(err, t)) return true;
  }
  return false;
}

bool IsClosed(const Error& err) {
  if (!err) return false;
  // The errno targets match by code, so a SyscallError around EPIPE counts as closed.
  return IsMulti(err, {ErrEOF(), ErrNetClosed(), ErrClosedPipe(), ErrFileClosed(), Errno(EPIPE),
                       Errno(ECONNRESET), Errno(ENOTCONN)});
}

bool IsCanceled(const Error& err) {
  if (!err) return false;
  return IsMulti(err, {ErrCanceled(), ErrDeadlineExceeded()});
}

bool IsTimeout(const Error& err) {
  if (!err) return false;
  // NetError is asked first because it is a TimeoutError too, and here both flags must hold:
  // ECONNRESET is temporary but not a time-out, so the answer is false.
  if (const auto* net = Cast<NetError>(err)) return net->Temporary() && net->Timeout();
  if (const auto* t = Cast<TimeoutError>(err)) return t->Timeout();
  return false;
}

bool IsClosedOrCanceled(const Error& err) { return IsClosed(err) || IsCanceled(err) || IsTimeout(err); }

}  // namespace velkor::common::exceptions
