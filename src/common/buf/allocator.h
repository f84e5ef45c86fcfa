// The process-wide size-class allocator behind every pooled Buffer: eleven
// power-of-two classes from 64 to 65,536 bytes. Storage is recycled, never
// cleared on reuse, and the free lists are safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/exceptions/error.h"

namespace velkor::common::buf {

inline constexpr size_t kClassCount = 11;
inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;

// Class of a request of 1..65536 bytes: 0 for up to 64, else ceil(log2) - 6.
int ClassIndex(size_t size);
inline constexpr size_t ClassSize(int index) { return kMinClassSize << index; }

// The storage source contract.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // A view of the first size bytes of a class array; empty outside 1..65536.
  // The block behind the view is the whole array of ClassSize(ClassIndex(size)).
  virtual std::span<uint8_t> Get(size_t size) = 0;
  // Takes back a whole storage block: its start and its block length (not the
  // view length). A length that is no class size is refused.
  virtual Error Put(std::span<uint8_t> block) = 0;
};

// The one allocator of the process.
Allocator& DefaultAllocator();

inline std::span<uint8_t> Get(size_t size) { return DefaultAllocator().Get(size); }
inline Error Put(std::span<uint8_t> block) { return DefaultAllocator().Put(block); }

}  // namespace velkor::common::buf
