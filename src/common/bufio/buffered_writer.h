// BufferedWriter gathers small writes in a buffer and passes them on in large
// writes until Fallthrough flushes it and switches it to pass-through.
// access_ guards buffer_ in every operation; WriterReplaceable reads it
// without the lock (a relaxed atomic flag), as walkers only ask.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/buf/buffer.h"
#include "common/io/io.h"

namespace velkor::common::bufio {

class BufferedWriter final : public io::Writer {
 public:
  // buffer may be empty (pass-through from the start); otherwise it needs room
  // for at least one byte.
  BufferedWriter(std::shared_ptr<io::Writer> upstream, buf::BufferPtr buffer);

  io::IoResult Write(io::ConstBytes p) override;
  Error WriteByte(uint8_t b);
  // Sends what is buffered and passes every later write straight on. On a
  // failed send the writer keeps buffering.
  Error Fallthrough();

  const std::shared_ptr<io::Writer>& Upstream() const { return upstream_; }
  bool WriterReplaceable() const { return passthrough_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<io::Writer> upstream_;
  std::mutex access_;
  buf::BufferPtr buffer_;
  std::atomic<bool> passthrough_;
};

}  // namespace velkor::common::bufio
