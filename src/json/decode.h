// Reading JSON text into typed values. Every call carries a context that is
// handed to UnmarshalJSONContext hooks; errors inside a document carry the
// JSON path of the failing value ("route.rules[2].action: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/types.h"

namespace velkor::json {

// A value of the wrong kind for its destination.
class UnmarshalTypeError : public common::exceptions::ErrorImpl {
 public:
  UnmarshalTypeError(std::string value, const TypeInfo* type, int64_t offset, std::string strct = "",
                     std::string field = "")
      : value_(std::move(value)), type_(type), offset_(offset), struct_(std::move(strct)), field_(std::move(field)) {}
  std::string Text() const override;
  const std::string& Value() const { return value_; }
  const TypeInfo* Type() const { return type_; }
  int64_t Offset() const { return offset_; }
  const std::string& Struct() const { return struct_; }
  const std::string& FieldPath() const { return field_; }

 private:
  std::string value_;
  const TypeInfo* type_;
  int64_t offset_;
  std::string struct_;
  std::string field_;
};

// No destination, or a null one.
class InvalidUnmarshalError : public common::exceptions::ErrorImpl {
 public:
  explicit InvalidUnmarshalError(const TypeInfo* type) : type_(type) {}
  std::string Text() const override;
  const TypeInfo* Type() const { return type_; }

 private:
  const TypeInfo* type_;  // of the reference; nullptr when none was given
};

// A recorded error with the JSON path where it happened.
class ContextError : public common::exceptions::ErrorImpl {
 public:
  ContextError(std::string path, Error cause) : path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Text() const override;
  const Error* Unwrap() const override { return &cause_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  Error cause_;
};

struct PathElem {
  PathElem* parent = nullptr;
  int64_t index = 0;
  std::string_view key;
  std::string owned;  // storage for keys that needed unescaping
};

// One decode. The stream decoder keeps one for its whole life.
class DecodeState {
 public:
  void Init(std::string_view data) {
    data_ = data;
    off_ = 0;
    saved_ = Error();
    ec_struct_ = nullptr;
    ec_fields_.clear();
    path_ = nullptr;
  }
  // Decodes the value at the read position into p (of type t); p may be
  // null, which skips the value. Returns the error that stopped decoding,
  // or the first recorded one.
  Error DecodeTop(const TypeInfo* t, void* p);

  Context ctx;
  bool disallow_unknown = false;

 private:
  friend struct DecodeAccess;
  Error Value(const TypeInfo* t, void* p);
  Error ArrayValue(const TypeInfo* t, void* p);
  Error ObjectValue(const TypeInfo* t, void* p);
  Error LiteralStore(std::string_view item, const TypeInfo* t, void* p, bool from_quoted);
  Error ArrayAny(Any* out);
  Error ObjectAny(Any* out);
  void SaveError(const Error& err);
  Error AddErrorContext(const Error& err) const;
  std::string PathText() const;
  void SkipSpace();
  void Skip();
  size_t LiteralEnd(size_t start) const;
  Error TypeError(std::string value, const TypeInfo* t, size_t offset);

  std::string_view data_;
  size_t off_ = 0;
  Error saved_;
  const TypeInfo* ec_struct_ = nullptr;
  std::vector<std::string_view> ec_fields_;
  PathElem* path_ = nullptr;
};

// Unescapes a JSON string literal (with its quotes). Invalid UTF-8 and lone
// surrogates become U+FFFD. Returns false when item is not a string literal.
// *out is a view of item when nothing needed changing, else of scratch.
bool Unquote(std::string_view item, std::string& scratch, std::string_view* out);
bool UnquoteBytes(std::string_view item, std::string* out);
// Go-style %q of a text: double quotes and backslash escapes.
std::string QuoteText(std::string_view s);
// Decodes on a stack sized for the document's nesting depth.
Error RunDecode(DecodeState& d, const TypeInfo* t, void* p, size_t depth);
bool IsValidNumber(std::string_view s);

Error UnmarshalValue(const Context& ctx, std::string_view data, const TypeInfo* type, void* v, bool disallow_unknown);

template <class T>
Error Unmarshal(std::string_view data, T* v) {
  return UnmarshalValue(Context(), data, TypeOf<T>(), v, false);
}
template <class T>
Error UnmarshalContext(const Context& ctx, std::string_view data, T* v) {
  return UnmarshalValue(ctx, data, TypeOf<T>(), v, false);
}
template <class T>
Error UnmarshalDisallowUnknownFields(std::string_view data, T* v) {
  return UnmarshalValue(Context(), data, TypeOf<T>(), v, true);
}
template <class T>
Error UnmarshalContextDisallowUnknownFields(const Context& ctx, std::string_view data, T* v) {
  return UnmarshalValue(ctx, data, TypeOf<T>(), v, true);
}
// No destination at all.
Error Unmarshal(std::string_view data, std::nullptr_t);

}  // namespace velkor::json
