// An in-memory stream pipe: two connected ends, no buffer between them. A
// write completes only as readers on the other end take its bytes; both ends
// carry read and write deadlines and serve waited reads into pooled buffers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/pipe/deadline.h"
#include "common/network/read_wait.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace velkor::common::pipe {

using network::ReadWaitOptions;

// The address both ends report: network "pipe", text "pipe".
struct PipeAddr {
  std::string Network() const { return "pipe"; }
  std::string String() const { return "pipe"; }
};

// Operation error around a failed pipe read or write: "read pipe: i/o
// timeout"; a time-out when its cause is one.
Error OpError(std::string_view op, std::string_view net, const Error& cause);

namespace detail {
struct Shared;
}

class Conn final : public io::Reader, public io::Writer {
 public:
  ~Conn() override;

  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;
  // The first call ends this side; later calls do nothing. Never fails.
  Error Close();

  Error SetDeadline(runtime::MonoTime t);
  Error SetReadDeadline(runtime::MonoTime t);
  Error SetWriteDeadline(runtime::MonoTime t);
  PipeAddr LocalAddr() const { return {}; }
  PipeAddr RemoteAddr() const { return {}; }

  // Stores the options; false tells the caller to use WaitReadBuffer.
  bool InitializeReadWaiter(const ReadWaitOptions& options);
  // The next bytes in a new buffer the caller owns.
  Result<buf::BufferPtr> WaitReadBuffer();

 private:
  friend std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(runtime::Clock&);
  Conn(std::shared_ptr<detail::Shared> shared, bool side_a, runtime::Clock& clock);
  // Waits for the other end's next offered range; empty err on success.
  Error WaitRange(io::ConstBytes& range);
  Error CheckOpen() const;

  std::shared_ptr<detail::Shared> shared_;
  std::mutex wr_mu_;
  runtime::Chan<io::ConstBytes>& rd_rx_;
  runtime::Chan<size_t>& rd_tx_;
  runtime::Chan<io::ConstBytes>& wr_tx_;
  runtime::Chan<size_t>& wr_rx_;
  std::once_flag once_;
  runtime::Signal& local_done_;
  runtime::Signal& remote_done_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::mutex opts_mu_;
  ReadWaitOptions read_wait_options_;
};

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(runtime::Clock& clock = runtime::SystemClock());

}  // namespace velkor::common::pipe
