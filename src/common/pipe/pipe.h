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
#include "common/network/conn.h"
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

class Conn final : public network::Conn, public network::ReadWaiter {
 public:
  ~Conn() override;

  io::IoResult Read(io::Bytes p) override;
  io::IoResult Write(io::ConstBytes p) override;
  // The first call ends this side; later calls do nothing. Never fails.
  Error Close() override;

  Error SetDeadline(runtime::MonoTime t) override;
  Error SetReadDeadline(runtime::MonoTime t) override;
  Error SetWriteDeadline(runtime::MonoTime t) override;
  // A pipe end has no system address: both are empty. Its address by name
  // is NetAddr.
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  PipeAddr NetAddr() const { return {}; }

  // Stores the options; false tells the caller to use WaitReadBuffer.
  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  // The next bytes in a new buffer the caller owns.
  Result<buf::BufferPtr> WaitReadBuffer() override;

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
