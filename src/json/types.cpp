/*
 * Provides readable type names, ownership of type-erased values, conversion of number text and
 * storage of raw JSON. The number conversions parse the stored text on each call and accept it
 * only if all of it is used.
 */
#include "json/types.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/exceptions/exceptions.h"

namespace velkor::json {

namespace detail {

// The demangler allocates the name with malloc, so it is copied and then freed. If demangling
// fails, the mangled name is returned.
std::string Demangle(const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : info.name();
  std::free(name);
  return out;
}

std::string NumberName(Kind kind, int bits) {
  switch (kind) {
    case Kind::kInt:
      return "int" + std::to_string(bits);
    case Kind::kUint:
      return "uint" + std::to_string(bits);
    default:
      return "float" + std::to_string(bits);
  }
}

}  // namespace detail

// Takes ownership of value, which must be something type->delete_value can destroy. The deleter
// keeps the type pointer, so the TypeInfo has to outlive the last holder of the value.
void Any::Adopt(const TypeInfo* type, void* value) {
  type_ = type;
  value_ = std::shared_ptr<const void>(value, [type](const void* p) { type->delete_value(const_cast<void*>(p)); });
}

Result<double> Number::Float64() const {
  double v = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc::invalid_argument || end != text_.data() + text_.size()) {
    return common::exceptions::New("strconv.ParseFloat: parsing \"", text_, "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike and leaves v unset. strtod tells them apart:
    // 1e400 gives infinity and is an error, 1e-400 gives zero and is accepted.
    v = std::strtod(text_.c_str(), nullptr);
    if (v == HUGE_VAL || v == -HUGE_VAL) {
      return common::exceptions::New("strconv.ParseFloat: parsing \"", text_, "\": value out of range");
    }
  }
  return v;
}

Result<int64_t> Number::Int64() const {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return common::exceptions::New("strconv.ParseInt: parsing \"", text_, "\": value out of range");
  }
  if (ec != std::errc() || end != text_.data() + text_.size() || text_.empty()) {
    return common::exceptions::New("strconv.ParseInt: parsing \"", text_, "\": invalid syntax");
  }
  return v;
}

Error RawMessage::UnmarshalJSON(std::string_view raw) {
  // The text is copied, so the caller's buffer may be reused afterwards.
  raw_.assign(raw);
  null_ = false;
  return Error();
}

Result<std::string> RawMessage::MarshalJSON() const {
  if (null_) return std::string("null");
  return raw_;
}

}  // namespace velkor::json
