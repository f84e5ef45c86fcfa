// The decoder's error texts.
#include "json/decode.h"

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::json {

namespace {

// What the input should have held, in the words a configuration's author
// uses: the JSON form of the destination type.
std::string_view ExpectedJSON(const TypeInfo* t) {
  // Looks through pointers to the type that receives the value, stopping at one that has its own
  // hook. The limit of 64 ends the walk for a pointer type that leads back to itself.
  for (int hops = 0; t && t->kind == Kind::kPointer && !t->HasUnmarshalHook() && hops < 64; hops++) {
    t = t->elem ? t->elem() : nullptr;
  }
  if (t == nullptr) return "a value";
  if (t->unmarshal_text && !t->unmarshal_json && !t->unmarshal_json_ctx) return "a string";
  if (t->is_number) return "a number";
  switch (t->kind) {
    case Kind::kBool: return "true or false";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "a number";
    case Kind::kString: return "a string";
    case Kind::kList: {
      // A list of 8-bit unsigned integers is read from base64 text, so the message asks for that
      // and not for an array.
      const TypeInfo* et = t->is_raw ? nullptr : t->elem();
      if (et && et->kind == Kind::kUint && et->bits == 8) return "a base64 string";
      return "an array";
    }
    case Kind::kArray: return "an array";
    case Kind::kMap:
    case Kind::kRecord: return "an object";
    default: return "a value";
  }
}

}  // namespace

std::string UnmarshalTypeError::Text() const {
  std::string_view expected = ExpectedJSON(type_);
  // "number 300" for a uint8: the right kind of value that does not fit.
  std::string_view kind = std::string_view(value_).substr(0, value_.find(' '));
  // Compares the first word of the value with the end of the expectation. "number 300" for a uint8
  // matches "a number" and reads "cannot unmarshal number 300 into type uint8", while "object" for
  // a string takes the longer form that names what was expected.
  bool same_kind = expected.ends_with(kind) || (kind == "bool" && expected == "true or false");
  std::string target;
  if (!struct_.empty() || !field_.empty()) target = "field " + struct_ + "." + field_ + " of ";
  target += "type " + (type_ ? type_->name : std::string("<nil>"));
  if (same_kind) return "json: cannot unmarshal " + value_ + " into " + target;
  return "json: cannot unmarshal " + value_ + " where " + std::string(expected) + " is expected (" + target + ")";
}

std::string InvalidUnmarshalError::Text() const {
  if (type_ == nullptr) return "json: Unmarshal(nil)";
  return "json: Unmarshal(nil *" + type_->name + ")";
}

std::string ContextError::Text() const {
  // Only the innermost context is followed by a colon: path "a" around path "b" prints "a.b: " and
  // then the cause.
  bool nested = dynamic_cast<const ContextError*>(cause_.Impl()) != nullptr;
  return path_ + (nested ? "." : ": ") + cause_.Text();
}

}  // namespace velkor::json
