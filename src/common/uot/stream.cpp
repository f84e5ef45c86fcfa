/*
 * Gives frames a single write call whatever stream lies beneath. The base class copies the parts
 * into one buffer and calls Write once, while the socket stream overrides this and hands the parts
 * to writev without joining them.
 */
#include "common/uot/stream.h"

#include <cstring>
#include <vector>

#include "common/buf/buffer.h"

namespace velkor::common::uot {

io::IoResult Stream::WriteVectorised(std::span<const io::ConstBytes> parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  buf::BufferPtr joined = buf::NewSize(total);
  for (const auto& p : parts) {
    // Empty parts are skipped because memcpy must not be given a null pointer, even for zero
    // bytes.
    if (!p.empty()) std::memcpy(joined->Extend(p.size()).data(), p.data(), p.size());
  }
  return Write(joined->Bytes());
}

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(std::shared_ptr<socket::StreamConn> conn) : conn_(std::move(conn)) {}
  io::IoResult Read(io::Bytes p) override {
    auto r = conn_->Read(p);
    return {r.n, r.err};
  }
  io::IoResult Write(io::ConstBytes p) override {
    auto r = conn_->Write(p);
    return {r.n, r.err};
  }
  Error Close() override { return conn_->Close(); }
  io::IoResult WriteVectorised(std::span<const io::ConstBytes> parts) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    // iovec has no const form; writev only reads the memory, so the cast is sound.
    for (const auto& p : parts) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    auto r = conn_->Writev(iov);
    return {r.n, r.err};
  }

 private:
  std::shared_ptr<socket::StreamConn> conn_;
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(std::shared_ptr<socket::StreamConn> conn) {
  return std::make_shared<SocketStream>(std::move(conn));
}

}  // namespace velkor::common::uot
