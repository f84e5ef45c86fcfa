// A read buffer in front of a stream, for the proxy handshakes that read a
// request byte by byte. Bytes read ahead stay in the reader: whoever takes
// over the stream afterwards drains them first (Buffered, TakeBuffered).
#pragma once

#include <memory>

#include "common/buf/buffer.h"
#include "common/upstream.h"

namespace velkor::common::bufio {

class BufferedReader final : public io::Reader, public WithUpstream {
 public:
  explicit BufferedReader(std::shared_ptr<io::Reader> reader, size_t size = 4096);

  // Buffered bytes first; an empty buffer and a read at least its size go
  // straight to the stream.
  io::IoResult Read(io::Bytes p) override;
  Result<uint8_t> ReadByte();
  // Bytes already read ahead.
  size_t Buffered() const { return buffer_->Len(); }
  size_t Size() const { return buffer_->Cap(); }
  // The read-ahead bytes in a buffer of their own; null when none.
  buf::BufferPtr TakeBuffered();

  Object* Upstream() const override { return reader_.get(); }

 private:
  io::IoResult Fill();

  const std::shared_ptr<io::Reader> reader_;
  buf::BufferPtr buffer_;
};

// The reader itself when it is a BufferedReader of at least size bytes,
// else a new one over it.
std::shared_ptr<BufferedReader> NewBufferedReader(std::shared_ptr<io::Reader> reader, size_t size = 4096);

}  // namespace velkor::common::bufio
