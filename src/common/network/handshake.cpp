/*
 * Reports handshake results to an inbound connection, ends it on failure, and composes the close
 * handlers that carry the final error. Each report looks down the chain with Cast for a layer that
 * implements the contract. A missing contract is no error: a success report or half-close then
 * returns none, and a failure comes back as it was given.
 */
#include "common/network/handshake.h"

#include <atomic>

#include "common/exceptions/exceptions.h"
#include "common/upstream.h"

namespace velkor::common::network {

using exceptions::Cause;

namespace {

// Joins without adding text of its own, since the callers have already wrapped the second error
// with Cause.
Error AppendError(const Error& err, const Error& other) {
  return exceptions::Append(err, other, [](const Error& e) { return e; });
}

}  // namespace

Error CloseWrite(Object* value) {
  // The guard is asked before the writer is looked up, since one chain may hold both. A refusal
  // counts as success, so callers can't tell it from a completed half-close.
  if (auto* guard = Cast<CloseGuard>(value); guard != nullptr && guard->GuardClose()) return Error();
  if (auto* wc = Cast<WriteCloser>(value)) return wc->CloseWrite();
  return Error();
}

Error ReportHandshakeFailure(Object* value, const Error& err) {
  auto* h = Cast<WithHandshakeFailure>(value);
  if (h == nullptr) return err;
  return exceptions::Append(err, h->HandshakeFailure(err),
                            [](const Error& e) { return Cause(e, "write handshake failure"); });
}

Error CloseOnHandshakeFailure(Object* value, const CloseHandler& on_close, const Error& err) {
  Error result = err;
  if (err) {
    // Linger 0 is set only when no layer answers the failure: a reset could discard an answer
    // still waiting to be sent.
    if (auto* h = Cast<WithHandshakeFailure>(value)) {
      if (Error report = h->HandshakeFailure(err)) {
        Error joined = report;
        if (Error close_err = common::Close(value)) {
          joined = exceptions::Errors(report, Cause(close_err, "close"));
        }
        result = AppendError(result, Cause(joined, "write handshake failure"));
      }
    } else if (auto* l = Cast<LingerSetter>(value)) {
      (void)l->SetLinger(0);
    }
    if (Error close_err = common::Close(value)) result = AppendError(result, Cause(close_err, "close"));
  }
  if (on_close) on_close(result);
  return result;
}

Error ReportConnHandshakeSuccess(Object* value, Conn* outbound) {
  // The contract that takes the outbound connection has precedence, and only one of the two is
  // called even when the chain offers both.
  if (auto* h = Cast<WithConnHandshakeSuccess>(value)) return h->ConnHandshakeSuccess(outbound);
  if (auto* h = Cast<WithHandshakeSuccess>(value)) return h->HandshakeSuccess();
  return Error();
}

Error ReportPacketConnHandshakeSuccess(Object* value, DatagramConn* outbound) {
  if (auto* h = Cast<WithPacketConnHandshakeSuccess>(value)) return h->PacketConnHandshakeSuccess(outbound);
  if (auto* h = Cast<WithHandshakeSuccess>(value)) return h->HandshakeSuccess();
  return Error();
}

CloseHandler AppendClose(CloseHandler own, CloseHandler given) {
  // Fails here, at composition, rather than later when the connection ends and the empty function
  // is called.
  if (!own) Panic("nil onClose");
  if (!given) return own;
  return [own = std::move(own), given = std::move(given)](const Error& err) {
    own(err);
    given(err);
  };
}

CloseHandler OnceClose(CloseHandler handler) {
  // Copies of a std::function must share one flag, hence the shared_ptr. exchange returns the old
  // value, so among concurrent callers just one sees false and goes on.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, handler = std::move(handler)](const Error& err) {
    if (done->exchange(true)) return;
    if (handler) handler(err);
  };
}

}  // namespace velkor::common::network
