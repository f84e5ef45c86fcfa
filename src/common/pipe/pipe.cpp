// Data path: a writer offers its remaining byte range on the data queue; one
// reader takes it, copies what fits and sends the count back on the count
// queue; the writer advances and offers the rest. All four queues are
// rendezvous queues, so nothing is buffered and no copy is made but the
// reader's. wr_mu_ keeps one end's writes whole.
#include "common/pipe/pipe.h"

#include <algorithm>
#include <cstring>

#include "common/exceptions/exceptions.h"

namespace velkor::common::pipe {

using exceptions::ErrClosedPipe;
using exceptions::ErrEOF;
using exceptions::ErrIOTimeout;

namespace {

// Adds the operation and network to the text without hiding the cause: Unwrap exposes it to
// exceptions::Is and Timeout asks it, so a wrapped ErrIOTimeout still counts as a time-out.
class OpErrorImpl final : public exceptions::ErrorImpl, public exceptions::TimeoutError {
 public:
  OpErrorImpl(std::string op, std::string net, Error cause)
      : op_(std::move(op)), net_(std::move(net)), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + " " + net_ + ": " + cause_.Text(); }
  // Points into this object, so the result is valid only while the error lives.
  const Error* Unwrap() const override { return &cause_; }
  bool Timeout() const override { return exceptions::IsTimeout(cause_); }

 private:
  std::string op_, net_;
  Error cause_;
};

// End of stream and closed pipe pass through bare because callers compare them with SameAs; what
// remains from WaitRange is the time-out, which gets wrapped.
Error WrapRead(const Error& err) {
  if (!err || err.SameAs(ErrEOF()) || err.SameAs(ErrClosedPipe())) return err;
  return OpError("read", "pipe", err);
}

Error WrapWrite(const Error& err) {
  if (!err || err.SameAs(ErrClosedPipe())) return err;
  return OpError("write", "pipe", err);
}

}  // namespace

Error OpError(std::string_view op, std::string_view net, const Error& cause) {
  return Error(std::make_shared<OpErrorImpl>(std::string(op), std::string(net), cause));
}

namespace detail {
// Each direction has a data queue for offers and a count queue for answers. Both ends own this
// object, which keeps the references inside a Conn valid even after the other end is gone.
struct Shared {
  runtime::Chan<io::ConstBytes> data_ab, data_ba;
  runtime::Chan<size_t> count_ab, count_ba;
  runtime::Signal done_a, done_b;
};
}  // namespace detail

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(runtime::Clock& clock) {
  auto shared = std::make_shared<detail::Shared>();
  std::shared_ptr<Conn> a(new Conn(shared, true, clock));
  std::shared_ptr<Conn> b(new Conn(shared, false, clock));
  return {a, b};
}

// Crosswise: A's writer offers on data_ab and B's reader answers on count_ab.
Conn::Conn(std::shared_ptr<detail::Shared> shared, bool side_a, runtime::Clock& clock)
    : shared_(shared),
      rd_rx_(side_a ? shared->data_ba : shared->data_ab),
      rd_tx_(side_a ? shared->count_ba : shared->count_ab),
      wr_tx_(side_a ? shared->data_ab : shared->data_ba),
      wr_rx_(side_a ? shared->count_ab : shared->count_ba),
      local_done_(side_a ? shared->done_a : shared->done_b),
      remote_done_(side_a ? shared->done_b : shared->done_a),
      read_deadline_(clock),
      write_deadline_(clock) {}

// Dropping an end closes it, so the other end's reads and writes fail instead of waiting for good.
Conn::~Conn() { (void)Close(); }

// The checks up front set the precedence: own close, then the other end's, then an expired
// deadline, all before an offer is taken. After success the caller must send exactly one count on
// rd_tx_, since the writer is blocked until it comes.
Error Conn::WaitRange(io::ConstBytes& range) {
  if (local_done_.Fired()) return ErrClosedPipe();
  if (remote_done_.Fired()) return ErrEOF();
  // The local pointer keeps this signal alive for Select even if Set replaces it meanwhile.
  auto deadline = read_deadline_.Wait();
  if (deadline->Fired()) return ErrIOTimeout();
  std::optional<io::ConstBytes> got;
  runtime::RecvCase<io::ConstBytes> data(rd_rx_, got);
  runtime::SignalCase local(local_done_), remote(remote_done_), timeout(*deadline);
  switch (runtime::Select({&data, &local, &remote, &timeout})) {
    case 0:
      if (!got) return ErrEOF();
      range = *got;
      return {};
    case 1:
      return ErrClosedPipe();
    case 2:
      return ErrEOF();
    default:
      return ErrIOTimeout();
  }
}

io::IoResult Conn::Read(io::Bytes p) {
  io::ConstBytes range;
  if (Error err = WaitRange(range)) return {0, WrapRead(err)};
  size_t n = std::min(p.size(), range.size());
  // The range is the writer's own memory, so the copy must be finished before the count is sent:
  // that count may let Write return and the caller reuse its bytes.
  if (n > 0) std::memcpy(p.data(), range.data(), n);
  // Sent even when n is 0, for an empty write or an empty p; the writer waits for it either way.
  rd_tx_.Send(n);
  return {n, {}};
}

Result<buf::BufferPtr> Conn::WaitReadBuffer() {
  io::ConstBytes range;
  if (Error err = WaitRange(range)) return WrapRead(err);
  ReadWaitOptions opts;
  {
    std::lock_guard lock(opts_mu_);
    opts = read_wait_options_;
  }
  // Allocated only once a range has arrived, so an idle waiting reader holds no buffer.
  buf::BufferPtr b = opts.NewBuffer();
  // Whatever exceeds the free room stays with the writer, which offers it again: 150 bytes against
  // 100 free leave 50 for the next call.
  size_t n = std::min(range.size(), b->FreeLen());
  if (n > 0) std::memcpy(b->Extend(n).data(), range.data(), n);
  rd_tx_.Send(n);
  opts.PostReturn(*b);
  return b;
}

io::IoResult Conn::Write(io::ConstBytes p) {
  // Tested ahead of wr_mu_, so a write on a closed or expired end fails without queueing behind
  // another writer.
  if (local_done_.Fired() || remote_done_.Fired()) return {0, ErrClosedPipe()};
  if (write_deadline_.Wait()->Fired()) return {0, WrapWrite(ErrIOTimeout())};
  std::lock_guard lock(wr_mu_);
  size_t total = 0;
  io::ConstBytes rest = p;
  // The body runs before the test so that an empty p is still offered once and wakes a reader with
  // zero bytes.
  do {
    // Fetched again each round, since Set may have replaced a fired signal in between.
    auto deadline = write_deadline_.Wait();
    io::ConstBytes offer = rest;
    runtime::SendCase<io::ConstBytes> data(wr_tx_, offer);
    runtime::SignalCase local(local_done_), remote(remote_done_), timeout(*deadline);
    switch (runtime::Select({&data, &local, &remote, &timeout})) {
      case 0: {
        // The reader always answers a range it took.
        size_t n = wr_rx_.Recv().value_or(0);
        // The reader's min keeps n within rest, as subspan requires. Ten bytes read through 4-byte
        // buffers give n = 4, 4 and 2, and the loop ends.
        rest = rest.subspan(n);
        total += n;
        break;
      }
      case 1:
      case 2:
        // A failed write still reports the bytes that readers took before the end.
        return {total, ErrClosedPipe()};
      default:
        return {total, WrapWrite(ErrIOTimeout())};
    }
  } while (!rest.empty());
  return {total, {}};
}

Error Conn::Close() {
  // This signal is the other end's remote_done_, so one firing wakes blocked calls on both sides.
  // The queues themselves are not closed.
  std::call_once(once_, [this] { local_done_.Fire(); });
  return {};
}

Error Conn::CheckOpen() const {
  if (local_done_.Fired() || remote_done_.Fired()) return ErrClosedPipe();
  return {};
}

Error Conn::SetDeadline(runtime::MonoTime t) {
  if (Error err = CheckOpen()) return err;
  read_deadline_.Set(t);
  write_deadline_.Set(t);
  return {};
}

Error Conn::SetReadDeadline(runtime::MonoTime t) {
  if (Error err = CheckOpen()) return err;
  read_deadline_.Set(t);
  return {};
}

Error Conn::SetWriteDeadline(runtime::MonoTime t) {
  if (Error err = CheckOpen()) return err;
  write_deadline_.Set(t);
  return {};
}

bool Conn::InitializeReadWaiter(const ReadWaitOptions& options) {
  std::lock_guard lock(opts_mu_);
  read_wait_options_ = options;
  return false;
}

}  // namespace velkor::common::pipe
