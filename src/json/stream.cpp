/*
 * Cuts a byte stream into JSON values or tokens. Bytes go from the reader into buf_, where scanp_
 * marks the first unconsumed byte and len_ the end of the filled part; ReadValue finds where a
 * value ends and DecodeValue hands that slice to the decode state. Token and Decode share
 * token_state_, so the two can be mixed inside one container, with the outer states kept on
 * token_stack_. Errors met by ReadValue stay in err_ and fail every later decode, while conversion
 * and token errors are not stored.
 */
#include "json/stream.h"

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"

// GCC 12 reports a false maybe-uninitialized on moving a std::variant into
// Result under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velkor::json {

using common::exceptions::ErrEOF;
using common::exceptions::ErrUnexpectedEOF;

namespace {
constexpr size_t kMinRead = 512;
inline bool IsStreamSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// The end of input is reported by a separate call that returns no bytes, never together with the
// last ones.
std::pair<size_t, Error> StringReader::Read(char* p, size_t n) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t take = std::min(n, data_.size() - pos_);
  if (chunk_ && take > chunk_) take = chunk_;
  std::memcpy(p, data_.data() + pos_, take);
  pos_ += take;
  return {take, Error()};
}

Decoder::Decoder(const Context& ctx, Reader* r) : r_(r) {
  d_.ctx = ctx;
  scan_.bytes = 0;
}

// Leaves at least kMinRead bytes free for each read: an empty buffer grows to 512, and one of 512
// holding a single byte grows to 1536. Existing bytes keep their index, which More relies on.
// Bytes that arrive together with an error are counted in len_ before the error is returned.
Error Decoder::GrowRead() {
  if (buf_.size() - len_ < kMinRead) {
    std::vector<char> grown(2 * buf_.size() + kMinRead);
    if (len_) std::memcpy(grown.data(), buf_.data(), len_);
    buf_.swap(grown);
  }
  auto [n, err] = r_->Read(buf_.data() + len_, buf_.size() - len_);
  len_ += n;
  return err;
}

Error Decoder::Refill() {
  // Slide consumed bytes out so a long stream keeps no old input.
  if (scanp_ > 0) {
    // InputOffset adds scanned_ and scanp_, so moving the count from one to the other keeps the
    // reported position unchanged.
    scanned_ += static_cast<int64_t>(scanp_);
    std::memmove(buf_.data(), buf_.data() + scanp_, len_ - scanp_);
    len_ -= scanp_;
    scanp_ = 0;
  }
  return GrowRead();
}

// Returns the length of the next value from scanp_, including leading whitespace, and leaves
// scanp_ for the caller to advance. The position in the stream does not move even when Refill
// slides the buffer.
Result<size_t> Decoder::ReadValue() {
  scan_.Reset();
  size_t scanp = scanp_;
  Error err;
  for (;;) {
    for (; scanp < len_; scanp++) {
      unsigned char c = static_cast<unsigned char>(buf_[scanp]);
      scan_.bytes++;
      switch (scan_.Feed(c)) {
        case kScanEnd:
          // Reported one byte late: that byte belongs to what follows.
          scan_.bytes--;
          return scanp - scanp_;
        case kScanEndObject:
        // The extra space makes the scanner report the end now if this bracket closed the
        // top-level value. For an inner one it is only insignificant whitespace and scanning goes
        // on.
        case kScanEndArray:
          // Never wait for input after a complete container.
          if (scan_.Feed(' ') == kScanEnd) return scanp + 1 - scanp_;
          break;
        case kScanError:
          err_ = scan_.Err();
          return err_;
        default:
          break;
      }
    }
    // Checked only after the loop above has used up the bytes that came with the error.
    if (err) {
      if (common::exceptions::Is(err, ErrEOF())) {
        // A number such as 5 has no closing byte, so at the end of input a space is fed to finish
        // it.
        if (scan_.Feed(' ') == kScanEnd) return scanp - scanp_;
        bool non_space = false;
        for (size_t i = 0; i < len_; i++) {
          if (!IsStreamSpace(static_cast<unsigned char>(buf_[i]))) {
            non_space = true;
            break;
          }
        }
        // Plain EOF means that nothing but whitespace was left. With {"a": in the buffer the value
        // was cut short, which is a different error.
        if (non_space) err = ErrUnexpectedEOF();
      }
      err_ = err;
      return err;
    }
    // Refill may move the unconsumed bytes to the front, so the scan position is carried over as a
    // distance from scanp_.
    size_t n = scanp - scanp_;
    err = Refill();
    scanp = scanp_ + n;
  }
}

// First takes a pending comma or colon, then checks that a value may stand here, and only then
// reads one.
Error Decoder::DecodeValue(const TypeInfo* type, void* v) {
  if (err_) return err_;
  if (Error err = TokenPrepareForDecode()) return err;
  if (!TokenValueAllowed()) return NewSyntaxError("not at beginning of value", InputOffset());
  Result<size_t> n = ReadValue();
  if (!n.Ok()) return n.Err();
  // The decode state gets a view into buf_, so decoding has to finish before the next refill moves
  // or replaces those bytes.
  d_.Init(std::string_view(buf_.data() + scanp_, *n));
  // Advanced before decoding, so a value that does not fit the target type is still consumed and
  // the next call starts after it.
  scanp_ += *n;
  Error err = RunDecode(d_, type, v, scan_.maxDepth);
  TokenValueEnd();
  return err;
}

// Skips whitespace and returns the next byte without consuming it; scanp_ then points at that
// byte.
Result<unsigned char> Decoder::Peek() {
  Error err;
  for (;;) {
    for (size_t i = scanp_; i < len_; i++) {
      unsigned char c = static_cast<unsigned char>(buf_[i]);
      if (IsStreamSpace(c)) continue;
      scanp_ = i;
      return c;
    }
    if (err) return err;
    err = Refill();
  }
}

// Lets Decode follow Token or another Decode without the caller reading the separator. A comma
// between object members is not taken here, because a key has to come next.
Error Decoder::TokenPrepareForDecode() {
  if (token_state_ == kTokenArrayComma) {
    Result<unsigned char> c = Peek();
    if (!c.Ok()) return c.Err();
    if (*c != ',') return NewSyntaxError("expected comma after array element", InputOffset());
    scanp_++;
    token_state_ = kTokenArrayValue;
  } else if (token_state_ == kTokenObjectColon) {
    Result<unsigned char> c = Peek();
    if (!c.Ok()) return c.Err();
    if (*c != ':') return NewSyntaxError("expected colon after object key", InputOffset());
    scanp_++;
    token_state_ = kTokenObjectValue;
  }
  return Error();
}

bool Decoder::TokenValueAllowed() const {
  return token_state_ == kTokenTopValue || token_state_ == kTokenArrayStart || token_state_ == kTokenArrayValue ||
         token_state_ == kTokenObjectValue;
}

// A top-level state stays as it is, so any number of values may follow one another.
void Decoder::TokenValueEnd() {
  if (token_state_ == kTokenArrayStart || token_state_ == kTokenArrayValue) {
    token_state_ = kTokenArrayComma;
  } else if (token_state_ == kTokenObjectValue) {
    token_state_ = kTokenObjectComma;
  }
}

// The offset does not count the refused byte, since Peek left it unconsumed. Right after '{' no
// case applies and the message has no context.
Error Decoder::TokenError(unsigned char c) const {
  const char* context = "";
  switch (token_state_) {
    case kTokenTopValue:
    case kTokenArrayStart:
    case kTokenArrayValue:
    case kTokenObjectValue:
      context = " looking for beginning of value";
      break;
    case kTokenArrayComma:
      context = " after array element";
      break;
    case kTokenObjectKey:
      context = " looking for beginning of object key string";
      break;
    case kTokenObjectColon:
      context = " after object key";
      break;
    case kTokenObjectComma:
      context = " after object key:value pair";
      break;
  }
  return NewSyntaxError("invalid character " + QuoteChar(c) + context, InputOffset());
}

Result<Token> Decoder::Token() {
  for (;;) {
    Result<unsigned char> pc = Peek();
    if (!pc.Ok()) return pc.Err();
    unsigned char c = *pc;
    switch (c) {
      case '[':
      case '{':
        if (!TokenValueAllowed()) return TokenError(c);
        scanp_++;
        token_stack_.push_back(token_state_);
        token_state_ = c == '[' ? kTokenArrayStart : kTokenObjectStart;
        return json::Token(Delim{static_cast<char>(c)});
      case ']':
      case '}': {
        // The value and key states are the ones right after a comma, so accepting them here is
        // what allows a trailing comma.
        bool ok = c == ']' ? (token_state_ == kTokenArrayStart || token_state_ == kTokenArrayComma ||
                              token_state_ == kTokenArrayValue)
                           : (token_state_ == kTokenObjectStart || token_state_ == kTokenObjectComma ||
                              token_state_ == kTokenObjectKey);
        if (!ok) return TokenError(c);
        scanp_++;
        // These states are entered only after an opening bracket pushed its outer state, so the
        // stack is not empty. The closed container then counts as a finished value of the outer
        // one.
        token_state_ = token_stack_.back();
        token_stack_.pop_back();
        TokenValueEnd();
        return json::Token(Delim{static_cast<char>(c)});
      }
      case ':':
        if (token_state_ != kTokenObjectColon) return TokenError(c);
        scanp_++;
        token_state_ = kTokenObjectValue;
        continue;
      case ',':
        if (token_state_ == kTokenArrayComma) {
          scanp_++;
          token_state_ = kTokenArrayValue;
          continue;
        }
        if (token_state_ == kTokenObjectComma) {
          scanp_++;
          token_state_ = kTokenObjectKey;
          continue;
        }
        return TokenError(c);
      case '"':
        if (token_state_ == kTokenObjectStart || token_state_ == kTokenObjectKey) {
          std::string key;
          int old = token_state_;
          // Decode refuses a value where a key is due, so the key is read as if it stood at the
          // top level. On failure the old state is put back.
          token_state_ = kTokenTopValue;
          Error err = Decode(&key);
          token_state_ = old;
          if (err) return err;
          token_state_ = kTokenObjectColon;
          return json::Token(std::move(key));
        }
        [[fallthrough]];
      default: {
        if (!TokenValueAllowed()) return TokenError(c);
        Any x;
        if (Error err = Decode(&x)) return err;
        // Opening brackets were handled above, so what decodes here is a scalar, and an empty Any
        // stands for null.
        if (x.Empty()) return json::Token(nullptr);
        if (const auto* s = x.Get<std::string>()) return json::Token(*s);
        if (const auto* d = x.Get<double>()) return json::Token(*d);
        if (const auto* b = x.Get<bool>()) return json::Token(*b);
        return json::Token(nullptr);
      }
    }
  }
}

bool Decoder::More() {
  Result<unsigned char> c = Peek();
  if (!c.Ok() || *c == ']' || *c == '}') return false;
  if (*c != ',') return true;
  // Look past the comma without consuming it: a closing bracket right after
  // it is a trailing comma.
  size_t i = scanp_ + 1;
  for (;;) {
    for (; i < len_; i++) {
      unsigned char b = static_cast<unsigned char>(buf_[i]);
      if (IsStreamSpace(b)) continue;
      return b != ']' && b != '}';
    }
    // Refill would slide the buffer and leave i pointing at the wrong byte, so this only appends.
    // The comma stays unconsumed at scanp_.
    if (GrowRead()) {
      for (; i < len_; i++) {
        unsigned char b = static_cast<unsigned char>(buf_[i]);
        if (!IsStreamSpace(b)) return b != ']' && b != '}';
      }
      return false;
    }
  }
}

}  // namespace velkor::json
