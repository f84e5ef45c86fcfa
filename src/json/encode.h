// Writing typed values as JSON text. Every call carries a context that is
// handed to MarshalJSONContext hooks. Any failure ends the whole encoding and
// no partial output is returned or written.
#pragma once

#include <string>
#include <string_view>

#include "json/types.h"

namespace velkor::json {

class UnsupportedTypeError : public common::exceptions::ErrorImpl {
 public:
  explicit UnsupportedTypeError(const TypeInfo* type) : type_(type) {}
  std::string Text() const override { return "json: unsupported type: " + type_->name; }
  const TypeInfo* Type() const { return type_; }

 private:
  const TypeInfo* type_;
};

class UnsupportedValueError : public common::exceptions::ErrorImpl {
 public:
  explicit UnsupportedValueError(std::string str) : str_(std::move(str)) {}
  std::string Text() const override { return "json: unsupported value: " + str_; }
  const std::string& Str() const { return str_; }

 private:
  std::string str_;
};

// A writing hook failed or wrote invalid JSON.
class MarshalerError : public common::exceptions::ErrorImpl {
 public:
  MarshalerError(const TypeInfo* type, Error err, std::string source_func)
      : type_(type), err_(std::move(err)), source_func_(std::move(source_func)) {}
  std::string Text() const override;
  const Error* Unwrap() const override { return &err_; }
  const TypeInfo* Type() const { return type_; }
  const Error& Err() const { return err_; }

 private:
  const TypeInfo* type_;
  Error err_;
  std::string source_func_;
};

// addressable: the value sits in modifiable storage, so reference-only
// (non-const) hooks apply to it.
Result<std::string> MarshalValue(const Context& ctx, const TypeInfo* type, const void* v, bool addressable);

template <class T>
Result<std::string> MarshalContext(const Context& ctx, const T& v) {
  return MarshalValue(ctx, TypeOf<T>(), &v, false);
}
template <class T>
Result<std::string> Marshal(const T& v) {
  return MarshalValue(Context(), TypeOf<T>(), &v, false);
}
// Through a reference: the target is in modifiable storage; null gives null.
template <class T>
Result<std::string> MarshalContext(const Context& ctx, T* v) {
  if (v == nullptr) return std::string("null");
  return MarshalValue(ctx, TypeOf<T>(), v, true);
}
template <class T>
Result<std::string> Marshal(T* v) {
  return MarshalContext(Context(), v);
}

// The encoder's string and float writers, for hooks that build their own output.
void AppendJSONString(std::string& dst, std::string_view s, bool escape_html);
void AppendJSONFloat(std::string& dst, double v, int bits);

// A byte sink for Encoder.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return Error();
  }
  std::string out;
};

class Encoder {
 public:
  explicit Encoder(Writer* w) : w_(w) {}
  Encoder(const Context& ctx, Writer* w) : ctx_(ctx), w_(w) {}
  void SetIndent(std::string prefix, std::string indent) {
    indent_prefix_ = std::move(prefix);
    indent_value_ = std::move(indent);
  }
  template <class T>
  Error Encode(const T& v) {
    return EncodeValue(TypeOf<T>(), &v, false);
  }
  template <class T>
  Error Encode(T* v) {
    return EncodeValue(TypeOf<T>(), v, true);
  }
  Error EncodeValue(const TypeInfo* type, const void* v, bool addressable);

 private:
  Context ctx_;
  Writer* w_;
  Error err_;
  std::string indent_buf_;
  std::string indent_prefix_;
  std::string indent_value_;
};

inline Encoder NewEncoder(Writer* w) { return Encoder(w); }
inline Encoder NewEncoderContext(const Context& ctx, Writer* w) { return Encoder(ctx, w); }

}  // namespace velkor::json
