// Vectorised writers turn a list of buffers into one write: one gathered
// system send on a plain socket (NetVectorisedWriterWrapper), or joining the
// bytes first for any other writer (BufferedVectorisedWriter). The writer
// owns the buffers it is given and releases them, success or failure.
#pragma once

#include <memory>
#include <vector>

#include "common/network/upstream.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {

class BufferedVectorisedWriter final : public network::VectorisedWriter, public WithUpstream, public virtual Object {
 public:
  explicit BufferedVectorisedWriter(std::shared_ptr<io::Writer> upstream) : upstream_(std::move(upstream)) {}
  Error WriteVectorised(std::vector<network::BufferPtr> buffers) override;
  Object* Upstream() const override { return upstream_.get(); }

 private:
  const std::shared_ptr<io::Writer> upstream_;
};

class NetVectorisedWriterWrapper final : public network::VectorisedWriter,
                                         public WithUpstream,
                                         public network::WriterWithUpstream,
                                         public virtual Object {
 public:
  // upstream is a system socket (a stream, or a connected datagram socket).
  explicit NetVectorisedWriterWrapper(std::shared_ptr<socket::Socket> upstream);
  // An empty total fails with EINVAL.
  Error WriteVectorised(std::vector<network::BufferPtr> buffers) override;
  Object* Upstream() const override { return upstream_.get(); }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<socket::Socket> upstream_;
  socket::GatherWriter* const gather_;
};

// The system sockets get a new NetVectorisedWriterWrapper, a VectorisedWriter
// is returned itself (not owned), anything else has none (null). A socket is
// borrowed: the caller keeps it alive while it uses the writer.
std::shared_ptr<network::VectorisedWriter> CreateVectorisedWriter(Object* writer);
// CreateVectorisedWriter, else a BufferedVectorisedWriter over the writer.
std::shared_ptr<network::VectorisedWriter> NewVectorisedWriter(std::shared_ptr<io::Writer> writer);
// One vectorised write of caller ranges; the sum on success, else 0 and the error.
io::IoResult WriteVectorised(network::VectorisedWriter& writer, const std::vector<io::ConstBytes>& data);

}  // namespace velkor::common::bufio
