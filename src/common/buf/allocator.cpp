/*
 * Hands out storage by rounding a request up to a power-of-two class and taking a block from that
 * class's free list. Put finds the same list again from the block length alone, so callers must
 * give back the full class length.
 */
#include "common/buf/allocator.h"

#include <bit>

#include "common/buf/free_list.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::buf {

int ClassIndex(size_t size) {
  if (size <= kMinClassSize) return 0;
  // Using size - 1 keeps exact powers in their own class: 128 gives 7 - 6 = 1, and 129 gives 8 - 6
  // = 2.
  return static_cast<int>(std::bit_width(size - 1)) - 6;
}

namespace {

class defaultAllocator final : public Allocator {
 public:
  defaultAllocator() {
    for (int i = 0; i < static_cast<int>(kClassCount); i++) {
      buffers_[i] = new detail::FreeList(i, ClassSize(i));
    }
  }

  std::span<uint8_t> Get(size_t size) override {
    if (size == 0 || size > kMaxClassSize) return {};
    int index = ClassIndex(size);
    return {static_cast<uint8_t*>(Pool(index).Take()), size};
  }

  Error Put(std::span<uint8_t> block) override {
    size_t size = block.size();
    // The bit test lets only powers of two and zero through, and the minimum then rejects zero. A
    // 100-byte view from Get is refused.
    if (block.data() == nullptr || (size & (size - 1)) != 0 || size < kMinClassSize ||
        size > kMaxClassSize) {
      return exceptions::New("allocator Put() incorrect buffer size");
    }
    Pool(ClassIndex(size)).Give(block.data());
    return Error();
  }

 private:
  detail::FreeList& Pool(int index) {
    if (index < 0 || index >= static_cast<int>(kClassCount)) Panic("invalid pool index");
    return *buffers_[index];
  }

  // Never freed: tasks may still return storage while the process exits.
  detail::FreeList* buffers_[kClassCount];
};

}  // namespace

Allocator& DefaultAllocator() {
  static Allocator* a = new defaultAllocator();
  return *a;
}

}  // namespace velkor::common::buf
