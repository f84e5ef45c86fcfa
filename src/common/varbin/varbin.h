// The variable-size encoder on top of the fixed-size one: uvarint lengths for
// strings and sequences, and records written field by field (no names). A
// record describes itself with
//   template <class V> void Fields(V&& visit) const { visit("Name", member); ... }
// Also the single-byte reader adapter StubReader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/binary/binary.h"
#include "common/exceptions/exceptions.h"
#include "common/io/io.h"

namespace velkor::common::varbin {

struct [[nodiscard]] ByteResult {
  uint8_t b = 0;
  Error err;
};

// A reader that also reads one byte at a time.
class Reader : public io::Reader {
 public:
  virtual ByteResult ReadByte() = 0;
};

// A writer that also writes one byte at a time.
class Writer : public io::Writer {
 public:
  virtual Error WriteByte(uint8_t b) = 0;
};

// 7 bits at a time, least significant group first. n counts the bytes
// written before a failure.
io::IoResult WriteUvarint(Writer& w, uint64_t v);

// r itself when it already reads single bytes, else an adapter around it.
std::shared_ptr<Reader> StubReader(std::shared_ptr<io::Reader> r);

namespace detail {

// Buffers in front of a writer without single-byte writes, for one call.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(io::Writer& w) : w_(w) { buf_.reserve(kSize); }
  io::IoResult Write(io::ConstBytes src) override;
  Error WriteByte(uint8_t b) override;
  // Writes the buffered bytes through.
  Error Fallthrough();

 private:
  static constexpr size_t kSize = 1024;
  io::Writer& w_;
  std::vector<uint8_t> buf_;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
concept Record = requires(const T& t) { t.Fields([](std::string_view, const auto&) {}); };

template <class T>
Error Walk(Writer& w, const binary::ByteOrder& order, const T& v);

template <class E>
Error WriteSequence(Writer& w, const binary::ByteOrder& order, const std::vector<E>& v) {
  if (io::IoResult r = WriteUvarint(w, v.size()); r.err) return exceptions::Cause(r.err, "slice length");
  if (v.empty()) return {};
  if constexpr (binary::BaseKind<E>) {
    return binary::Write(w, order, std::span<const E>(v));
  } else {
    for (size_t i = 0; i < v.size(); i++) {
      if (Error err = Walk(w, order, v[i])) return exceptions::Cause(err, "[", i, "]");
    }
    return {};
  }
}

template <class T>
Error Walk(Writer& w, const binary::ByteOrder& order, const T& v) {
  if constexpr (binary::BaseKind<T>) {
    return binary::Write(w, order, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s(v);
    if (io::IoResult r = WriteUvarint(w, s.size()); r.err) return exceptions::Cause(r.err, "string length");
    if (s.empty()) return {};
    if (Error err = w.Write(io::AsBytes(s)).err) return exceptions::Cause(err, "string value");
    return {};
  } else if constexpr (IsVector<T>::value) {
    return WriteSequence(w, order, v);
  } else if constexpr (Record<T>) {
    Error out;
    v.Fields([&](std::string_view name, const auto& field) {
      if (out || name == "_") return;
      if (Error err = Walk(w, order, field)) out = exceptions::Cause(err, name);
    });
    return out;
  } else {
    static_assert(!sizeof(T), "varbin: value kind not supported");
  }
}

}  // namespace detail

// Writes the variable-size encoding of value. A writer without single-byte
// writes gets a 1,024-byte buffer in front for the duration of the call.
template <class T>
Error Write(io::Writer& w, const binary::ByteOrder& order, const T& value) {
  if constexpr (binary::BaseKind<T>) {
    return binary::Write(w, order, value);
  } else {
    if (auto* bw = dynamic_cast<Writer*>(&w)) return detail::Walk(*bw, order, value);
    detail::BufferedWriter buffered(w);
    Error err = detail::Walk(buffered, order, value);
    Error flush = buffered.Fallthrough();
    return err ? err : flush;
  }
}

}  // namespace velkor::common::varbin
