/*
 * Sends a list of buffers as one write and picks the writer that can do so. The factories look
 * first for a socket with gathered writes, then for a writer that takes buffer lists itself; only
 * NewVectorisedWriter falls back to joining. When there are bytes to send, both writers make one
 * upstream call and release the buffers after it, because that call still reads their memory. The
 * free WriteVectorised wraps caller ranges as buffers and feeds them through the same path.
 */
#include "common/bufio/vectorised.h"

#include <cerrno>

#include "common/bufio/read_waiter.h"
#include "common/exceptions/exceptions.h"

namespace velkor::common::bufio {

Error BufferedVectorisedWriter::WriteVectorised(std::vector<network::BufferPtr> buffers) {
  size_t total = buf::LenMulti(buffers);
  Error err;
  if (total == 0) {
    err = upstream_->Write({}).err;
  } else if (buffers.size() == 1) {
    err = upstream_->Write(buffers[0]->Bytes()).err;
  } else if (total <= buf::kMaxPooledSize) {
    network::BufferPtr joined = buf::NewSize(total);
    size_t n = buf::CopyMulti(joined->FreeBytes(), buffers);
    // Extend was not called, so the copied bytes still lie at the start of the free range; lengths
    // 10, 0 and 20 go out as one 30-byte write.
    err = upstream_->Write(joined->FreeBytes().first(n)).err;
  } else {
    std::vector<uint8_t> joined(total);
    size_t n = buf::CopyMulti(joined, buffers);
    err = upstream_->Write({joined.data(), n}).err;
  }
  buf::ReleaseMulti(buffers);
  return err;
}

NetVectorisedWriterWrapper::NetVectorisedWriterWrapper(std::shared_ptr<socket::Socket> upstream)
    : upstream_(std::move(upstream)), gather_(dynamic_cast<socket::GatherWriter*>(upstream_.get())) {
  if (gather_ == nullptr) Panic("vectorised writer over a socket without gathered writes");
}

Error NetVectorisedWriterWrapper::WriteVectorised(std::vector<network::BufferPtr> buffers) {
  size_t total = buf::LenMulti(buffers);
  if (total == 0) return exceptions::Errno(EINVAL);
  iovec small[16];
  std::vector<iovec> large;
  iovec* iov = small;
  if (buffers.size() > std::size(small)) {
    large.resize(buffers.size());
    iov = large.data();
  }
  // The entries point into the buffers, which must stay alive until Writev returns; up to 16 of
  // them need no heap allocation.
  for (size_t i = 0; i < buffers.size(); i++) iov[i] = buffers[i]->Iovec(buffers[i]->Len());
  Error err = gather_->Writev({iov, buffers.size()}).err;
  buf::ReleaseMulti(buffers);
  return err;
}

std::shared_ptr<network::VectorisedWriter> CreateVectorisedWriter(Object* writer) {
  if (writer == nullptr) return nullptr;
  if (auto* s = dynamic_cast<socket::Socket*>(writer); s != nullptr && dynamic_cast<socket::GatherWriter*>(s)) {
    return std::make_shared<NetVectorisedWriterWrapper>(Borrowed(s));
  }
  if (auto* v = dynamic_cast<network::VectorisedWriter*>(writer)) return Borrowed(v);
  return nullptr;
}

std::shared_ptr<network::VectorisedWriter> NewVectorisedWriter(std::shared_ptr<io::Writer> writer) {
  if (auto* s = dynamic_cast<socket::Socket*>(writer.get()); s != nullptr && dynamic_cast<socket::GatherWriter*>(s)) {
    // Shares ownership with writer while pointing at its Socket part, so the wrapper keeps the
    // whole object alive.
    return std::make_shared<NetVectorisedWriterWrapper>(std::shared_ptr<socket::Socket>(writer, s));
  }
  if (auto* v = dynamic_cast<network::VectorisedWriter*>(writer.get())) {
    return std::shared_ptr<network::VectorisedWriter>(writer, v);
  }
  return std::make_shared<BufferedVectorisedWriter>(std::move(writer));
}

io::IoResult WriteVectorised(network::VectorisedWriter& writer, const std::vector<io::ConstBytes>& data) {
  std::vector<network::BufferPtr> buffers;
  buffers.reserve(data.size());
  size_t total = 0;
  for (const auto& d : data) {
    buffers.push_back(buf::As(d));
    total += d.size();
  }
  Error err = writer.WriteVectorised(std::move(buffers));
  if (err) return {0, err};
  return {total, Error()};
}

}  // namespace velkor::common::bufio
