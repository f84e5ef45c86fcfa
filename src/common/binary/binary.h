// The fixed-size encoder: booleans, fixed-width integers, floats, arrays and
// sequences of those, in a byte order chosen by the caller, with no lengths
// or tags. One buffer of exactly the encoded size, one write per value.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/exceptions/error.h"
#include "common/io/io.h"

namespace velkor::common::binary {

class ByteOrder {
 public:
  virtual ~ByteOrder() = default;
  virtual void PutUint16(uint8_t* b, uint16_t v) const = 0;
  virtual void PutUint32(uint8_t* b, uint32_t v) const = 0;
  virtual void PutUint64(uint8_t* b, uint64_t v) const = 0;
  virtual uint16_t Uint16(const uint8_t* b) const = 0;
  virtual uint32_t Uint32(const uint8_t* b) const = 0;
  virtual uint64_t Uint64(const uint8_t* b) const = 0;
  virtual std::string String() const = 0;
};

const ByteOrder& BigEndian();
const ByteOrder& LittleEndian();

// The base kinds: booleans, 8- to 64-bit integers and 32- and 64-bit floats.
template <class T>
concept BaseKind =
    std::is_same_v<T, bool> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
    std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <BaseKind T>
void Put(const ByteOrder& order, uint8_t* out, T v) {
  if constexpr (sizeof(T) == 1) {
    std::memcpy(out, &v, 1);
    if constexpr (std::is_same_v<T, bool>) *out = v ? 1 : 0;
  } else if constexpr (sizeof(T) == 2) {
    order.PutUint16(out, std::bit_cast<uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    order.PutUint32(out, std::bit_cast<uint32_t>(v));
  } else {
    order.PutUint64(out, std::bit_cast<uint64_t>(v));
  }
}

// A sequence of base kinds, elements in index order, no count. Bytes are
// written as they are, without a copy.
template <BaseKind T>
Error Write(io::Writer& w, const ByteOrder& order, std::span<const T> values) {
  if constexpr (sizeof(T) == 1 && !std::is_same_v<T, bool>) {
    return w.Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(values.data()), values.size())).err;
  } else {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); i++) Put(order, out.data() + i * sizeof(T), values[i]);
    return w.Write(out).err;
  }
}

template <BaseKind T>
Error Write(io::Writer& w, const ByteOrder& order, T value) {
  uint8_t out[sizeof(T)];
  Put(order, out, value);
  return w.Write(io::ConstBytes(out, sizeof(T))).err;
}

template <BaseKind T>
Error Write(io::Writer& w, const ByteOrder& order, const std::vector<T>& values) {
  return Write(w, order, std::span<const T>(values));
}

template <BaseKind T, size_t N>
Error Write(io::Writer& w, const ByteOrder& order, const std::array<T, N>& values) {
  return Write(w, order, std::span<const T>(values));
}

}  // namespace velkor::common::binary
