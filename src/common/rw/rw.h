// The discard writer, which accepts and drops everything, and SkipN, which
// skips bytes of a stream through it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/exceptions/error.h"
#include "common/io/io.h"

namespace velkor::common::rw {

class DiscardWriter final : public io::Writer {
 public:
  io::IoResult Write(io::ConstBytes src) override { return {src.size(), {}}; }
  io::IoResult WriteString(std::string_view text) { return {text.size(), {}}; }
  // Reads r to its end through a pooled 32 KiB array; the count, with no
  // error at the end of the stream, else with the reader's error.
  io::IoResult ReadFrom(io::Reader& r);
};

// The one shared discard writer; it keeps no state.
DiscardWriter& Discard();

// Consumes exactly n bytes of r; a stream that ends first gives its
// end-of-stream error.
Error SkipN(io::Reader& r, uint64_t n);

}  // namespace velkor::common::rw
