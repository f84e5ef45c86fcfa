// The plain stream contracts every reader and writer of the system offers, and
// the read-at-least helpers built on them. A read or write reports how many
// bytes it moved together with its error: a short write says how far it got,
// and a read may hand over bytes and an error at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "common/object.h"

namespace velkor::common::io {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// Count and error of one read or write. An empty err means success.
struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
  bool Ok() const { return !err; }
};

class Reader : public virtual Object {
 public:
  virtual ~Reader() = default;
  // Reads up to dst.size() bytes. Returns 0 and an error at the end of the
  // stream (ErrEOF) or on failure; may return bytes and an error together.
  virtual IoResult Read(Bytes dst) = 0;
};

class Writer : public virtual Object {
 public:
  virtual ~Writer() = default;
  // Writes all of src or reports, with an error, how many bytes it wrote.
  virtual IoResult Write(ConstBytes src) = 0;
};

inline ConstBytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads into dst until at least min bytes arrived. Free space below min gives
// ErrShortBuffer without reading; the stream ending after some but fewer than
// min bytes gives ErrUnexpectedEOF, ending before any byte ErrEOF. Errors that
// arrive once min bytes are in are dropped.
IoResult ReadAtLeast(Reader& r, Bytes dst, size_t min);
// ReadAtLeast with min = dst.size().
IoResult ReadFull(Reader& r, Bytes dst);
// Writes all of src, one write call; a short count without error becomes ErrShortWrite.
IoResult WriteAll(Writer& w, ConstBytes src);

// data to path: path + ".tmp" (mode) written and flushed, renamed over
// path, the folder flushed. A failure leaves path as it was.
Error WriteFileDurably(const std::string& path, std::span<const uint8_t> data, unsigned mode);

}  // namespace velkor::common::io
