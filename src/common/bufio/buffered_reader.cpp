/*
 * Serves small reads from a buffer that one upstream read refills whenever it runs dry. Read and
 * ReadByte both refill through Fill, which discards what the buffer holds, so it may run only on
 * an empty one.
 */
#include "common/bufio/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace velkor::common::bufio {

BufferedReader::BufferedReader(std::shared_ptr<io::Reader> reader, size_t size)
    : reader_(std::move(reader)), buffer_(buf::NewSize(size)) {}

io::IoResult BufferedReader::Fill() {
  buffer_->Reset();
  return buffer_->ReadOnceFrom(*reader_);
}

io::IoResult BufferedReader::Read(io::Bytes p) {
  if (p.empty()) return {};
  if (buffer_->IsEmpty()) {
    if (p.size() >= buffer_->Cap()) return reader_->Read(p);
    auto res = Fill();
    if (buffer_->IsEmpty()) return {0, res.err};
  }
  // With 3 bytes buffered, a read of 8 returns 3 and leaves the stream alone.
  size_t n = std::min(p.size(), buffer_->Len());
  std::memcpy(p.data(), buffer_->Bytes().data(), n);
  buffer_->Advance(n);
  return {n, Error()};
}

Result<uint8_t> BufferedReader::ReadByte() {
  // A fill without bytes or error is tried again.
  while (buffer_->IsEmpty()) {
    auto res = Fill();
    if (buffer_->IsEmpty() && res.err) return res.err;
  }
  return buffer_->ReadByte();
}

buf::BufferPtr BufferedReader::TakeBuffered() {
  if (buffer_->IsEmpty()) return nullptr;
  auto out = buf::NewSize(buffer_->Len());
  (void)out->Write(buffer_->Bytes());
  buffer_->Reset();
  return out;
}

std::shared_ptr<BufferedReader> NewBufferedReader(std::shared_ptr<io::Reader> reader, size_t size) {
  // A smaller BufferedReader is wrapped, so its read-ahead bytes still come first.
  if (auto b = std::dynamic_pointer_cast<BufferedReader>(reader); b && b->Size() >= size) return b;
  return std::make_shared<BufferedReader>(std::move(reader), size);
}

}  // namespace velkor::common::bufio
