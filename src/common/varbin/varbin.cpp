/*
 * Writes integers seven bits at a time, gives plain readers a single-byte read, and collects small
 * writes into blocks for a plain writer.
 */
#include "common/varbin/varbin.h"

namespace velkor::common::varbin {

io::IoResult WriteUvarint(Writer& w, uint64_t v) {
  size_t n = 0;
  // The high bit says another group follows: 300 goes out as 0xAC (0x2C plus the bit), then 300 >>
  // 7 = 2 as 0x02.
  while (v >= 0x80) {
    if (Error err = w.WriteByte(uint8_t(v) | 0x80)) return {n, err};
    n++;
    v >>= 7;
  }
  if (Error err = w.WriteByte(uint8_t(v))) return {n, err};
  return {n + 1, {}};
}

namespace {

class StubReaderImpl final : public Reader {
 public:
  explicit StubReaderImpl(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  io::IoResult Read(io::Bytes dst) override { return r_->Read(dst); }
  ByteResult ReadByte() override {
    uint8_t b[1] = {0};
    io::IoResult r = r_->Read(io::Bytes(b, 1));
    // An error is passed on even when a byte arrived with it.
    return {r.n > 0 ? b[0] : uint8_t(0), r.err};
  }

 private:
  std::shared_ptr<io::Reader> r_;
};

}  // namespace

std::shared_ptr<Reader> StubReader(std::shared_ptr<io::Reader> r) {
  if (auto br = std::dynamic_pointer_cast<Reader>(r)) return br;
  return std::make_shared<StubReaderImpl>(std::move(r));
}

namespace detail {

io::IoResult BufferedWriter::Write(io::ConstBytes src) {
  if (buf_.size() + src.size() <= kSize) {
    buf_.insert(buf_.end(), src.begin(), src.end());
    return {src.size(), {}};
  }
  // Older bytes must leave before src, or the output order would break.
  if (Error err = Fallthrough()) return {0, err};
  if (src.size() >= kSize) return io::WriteAll(w_, src);
  buf_.insert(buf_.end(), src.begin(), src.end());
  return {src.size(), {}};
}

Error BufferedWriter::WriteByte(uint8_t b) {
  if (buf_.size() == kSize) {
    if (Error err = Fallthrough()) return err;
  }
  buf_.push_back(b);
  return {};
}

Error BufferedWriter::Fallthrough() {
  if (buf_.empty()) return {};
  io::IoResult r = io::WriteAll(w_, buf_);
  // Cleared on failure too, so a failed block is not sent again.
  buf_.clear();
  return r.err;
}

}  // namespace detail
}  // namespace velkor::common::varbin
