// The framing library's synchronous stream over one of our connections,
// shared by the HTTP client, transport and server (.cpp files only: it
// pulls in the framing headers).
#pragma once

#include <utility>

#include <boost/beast/core.hpp>

#include "common/exceptions/exceptions.h"
#include "common/io/io.h"
#include "common/network/conn.h"

namespace velkor::common::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The framing's synchronous stream over ours; keeps the stream's own error.
class SyncStream {
 public:
  explicit SyncStream(network::Conn& stream) : stream_(stream) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    asio::mutable_buffer b = beast::buffers_front(buffers);
    if (b.size() == 0) return 0;
    auto r = stream_.Read(io::Bytes(static_cast<uint8_t*>(b.data()), b.size()));
    if (r.n > 0) return r.n;  // an error with bytes shows again on the next read
    if (r.err) {
      err_ = r.err;
      ec = r.err.SameAs(common::exceptions::ErrEOF()) ? beast::error_code(asio::error::eof)
                                      : beast::error_code(asio::error::connection_reset);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      auto r = io::WriteAll(stream_, io::ConstBytes(static_cast<const uint8_t*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        err_ = r.err;
        ec = asio::error::broken_pipe;
        break;
      }
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  Error StreamError() const { return err_; }

 private:
  network::Conn& stream_;
  Error err_;
};

}  // namespace velkor::common::http::internal
