// The stream UDP-over-stream frames datagrams over. Each frame must reach the
// stream in one write call, so the stream offers a gathered write; streams
// without one join the parts into a single pooled buffer first.
#pragma once

#include <memory>
#include <span>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/socket/socket.h"

namespace velkor::common::uot {

class Stream : public io::Reader, public io::Writer {
 public:
  virtual Error Close() = 0;
  // One write of all parts in order.
  virtual io::IoResult WriteVectorised(std::span<const io::ConstBytes> parts);
};

// A socket stream: gathered writes through writev.
std::shared_ptr<Stream> NewSocketStream(std::shared_ptr<socket::StreamConn> conn);

}  // namespace velkor::common::uot
