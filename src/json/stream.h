// Reading JSON values one after another from a byte source, and walking a
// document token by token. Like the scanner, the walk accepts one trailing
// comma before a closing bracket or brace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/decode.h"
#include "json/scanner.h"

namespace velkor::json {

// A byte source. Read may return fewer bytes than asked for, together with
// an error; ErrEOF marks the end of input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, Error> Read(char* p, size_t n) = 0;
};

// Reads from a text, at most chunk bytes per call (0: no limit).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
  std::pair<size_t, Error> Read(char* p, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

struct Delim {
  char c;
  std::string String() const { return std::string(1, c); }
  bool operator==(const Delim&) const = default;
};

// A delimiter, an object key or string value, a number, a boolean, or null.
using Token = std::variant<std::nullptr_t, Delim, std::string, double, bool>;

class Decoder {
 public:
  explicit Decoder(Reader* r) : Decoder(Context(), r) {}
  Decoder(const Context& ctx, Reader* r);

  template <class T>
  Error Decode(T* v) {
    return DecodeValue(TypeOf<T>(), v);
  }
  Error DecodeValue(const TypeInfo* type, void* v);
  Result<json::Token> Token();
  bool More();
  int64_t InputOffset() const { return scanned_ + static_cast<int64_t>(scanp_); }

 private:
  enum TokenState {
    kTokenTopValue,
    kTokenArrayStart,
    kTokenArrayValue,
    kTokenArrayComma,
    kTokenObjectStart,
    kTokenObjectKey,
    kTokenObjectColon,
    kTokenObjectValue,
    kTokenObjectComma,
  };

  Result<size_t> ReadValue();
  Error Refill();
  Error GrowRead();
  Result<unsigned char> Peek();
  Error TokenPrepareForDecode();
  bool TokenValueAllowed() const;
  void TokenValueEnd();
  Error TokenError(unsigned char c) const;

  Reader* r_;
  std::vector<char> buf_;
  size_t len_ = 0;  // filled part of buf_
  DecodeState d_;
  size_t scanp_ = 0;
  int64_t scanned_ = 0;
  Scanner scan_;
  Error err_;
  int token_state_ = kTokenTopValue;
  std::vector<int> token_stack_;
};

inline Decoder NewDecoder(Reader* r) { return Decoder(r); }
inline Decoder NewDecoderContext(const Context& ctx, Reader* r) { return Decoder(ctx, r); }

}  // namespace velkor::json
