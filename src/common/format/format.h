// ToString joins values into one text with nothing between them; it builds
// every error message and many log texts, so its rendering rules are fixed.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkor::common::format {

// A value that renders itself.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// An error value (it renders its error text, even when it is also a Stringer;
// "nil" when it holds no error).
template <class T>
concept ErrorValue = requires(const T& v) {
  typename T::IsErrorValue;
  { v.Text() } -> std::convertible_to<std::string>;
};

namespace detail {

template <class T>
void AppendOne(std::string& out, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "nil";
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out += v;  // a lone character is text
  } else if constexpr (std::is_integral_v<D>) {
    out += std::to_string(v);
  } else if constexpr (std::is_enum_v<D>) {
    out += std::to_string(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (ErrorValue<D>) {
    // No error is an absent value, like nullptr, not an empty text.
    if constexpr (requires { { v.IsNil() } -> std::convertible_to<bool>; }) {
      if (v.IsNil()) {
        out += "nil";
        return;
      }
    }
    out += v.Text();
  } else if constexpr (Stringer<D>) {
    out += v.String();
  } else {
    // Floating-point numbers and anything else have no agreed text; refusing
    // them at compile time is the static form of the "unknown value" stop.
    static_assert(!sizeof(D), "ToString: unknown value");
  }
}

}  // namespace detail

template <class... Args>
std::string ToString(const Args&... args) {
  std::string out;
  (detail::AppendOne(out, args), ...);
  return out;
}

// Seconds renders an elapsed time with two decimals, truncated: 2.999 -> "2.99".
std::string Seconds(double seconds);

// Appends an ASCII byte (below 0x80) as quoted texts show it: the C escapes,
// \xHH for other control bytes, the byte itself otherwise. Quotes are the
// caller's, since string and character quoting treat them differently.
void AppendAsciiEscaped(std::string& out, unsigned char c);

}  // namespace velkor::common::format
