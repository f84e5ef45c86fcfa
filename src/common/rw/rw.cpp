#include "common/rw/rw.h"

#include <algorithm>

#include "common/buf/allocator.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::rw {

namespace {

constexpr size_t kDrainSize = 32768;

class LimitedReader final : public io::Reader {
 public:
  LimitedReader(io::Reader& r, uint64_t n) : r_(r), left_(n) {}
  io::IoResult Read(io::Bytes dst) override {
    if (left_ == 0) return {0, exceptions::ErrEOF()};
    if (dst.size() > left_) dst = dst.first(left_);
    io::IoResult res = r_.Read(dst);
    left_ -= res.n;
    return res;
  }

 private:
  io::Reader& r_;
  uint64_t left_;
};

}  // namespace

io::IoResult DiscardWriter::ReadFrom(io::Reader& r) {
  std::span<uint8_t> block = buf::Get(kDrainSize);
  size_t total = 0;
  Error err;
  while (!err) {
    io::IoResult res = r.Read(block);
    total += res.n;
    err = res.err;
  }
  (void)buf::Put(block);
  if (exceptions::Is(err, exceptions::ErrEOF())) err = Error();
  return {total, err};
}

DiscardWriter& Discard() {
  static DiscardWriter discard;
  return discard;
}

Error SkipN(io::Reader& r, uint64_t n) {
  LimitedReader limited(r, n);
  io::IoResult res = Discard().ReadFrom(limited);
  if (res.err) return res.err;
  if (res.n < n) return exceptions::ErrEOF();
  return {};
}

}  // namespace velkor::common::rw
