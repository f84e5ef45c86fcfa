/*
 * Holds back the reply to a SOCKS CONNECT until the outbound's result is reported or data must
 * flow. The two report methods write it under mu_, and written_ records that it is out; Read and
 * Write pass through EnsureReply first, so no data overtakes the reply.
 */
#include "common/socks/lazy_conn.h"

#include <cerrno>

#include "common/exceptions/exceptions.h"
#include "common/socks/socks4/socks4.h"
#include "common/socks/socks5/socks5.h"

namespace velkor::common::socks {

LazyConn::LazyConn(std::shared_ptr<network::Conn> conn, uint8_t version) : conn_(std::move(conn)), version_(version) {
  if (version_ != socks4::kVersion && version_ != socks5::kVersion) Panic("socks: lazy connection of unknown version");
}

std::shared_ptr<LazyConn> NewLazyConn(std::shared_ptr<network::Conn> conn, uint8_t version) {
  return std::make_shared<LazyConn>(std::move(conn), version);
}

Error LazyConn::ConnHandshakeSuccess(network::Conn* outbound) {
  std::lock_guard lock(mu_);
  if (written_.load(std::memory_order_relaxed)) return Error();
  metadata::Socksaddr bind = outbound ? outbound->LocalAddr() : metadata::Socksaddr{};
  Error err = version_ == socks4::kVersion
                  ? socks4::WriteResponse(*conn_, {socks4::kReplyCodeGranted, bind})
                  : socks5::WriteResponse(*conn_, {socks5::kReplyCodeSuccess, bind});
  // Set even when the write failed: part of the reply may be out, and a second one would garble
  // the stream.
  written_.store(true, std::memory_order_release);
  return err;
}

Error LazyConn::HandshakeFailure(const Error& cause) {
  std::lock_guard lock(mu_);
  if (written_.load(std::memory_order_relaxed)) return exceptions::Errno(EINVAL);
  Error err = version_ == socks4::kVersion
                  ? socks4::WriteResponse(*conn_, {socks4::kReplyCodeRejectedOrFailed, {}})
                  : socks5::WriteResponse(*conn_, {socks5::ReplyCodeForError(cause), {}});
  written_.store(true, std::memory_order_release);
  return err;
}

Error LazyConn::EnsureReply() {
  // Skips the lock once a reply is out. Two callers may both get past this line; the second then
  // finds written_ set under the lock.
  if (written_.load(std::memory_order_acquire)) return Error();
  return ConnHandshakeSuccess(conn_.get());
}

io::IoResult LazyConn::Read(io::Bytes p) {
  // Reading needs the reply too, as a client normally sends nothing before it arrives.
  if (Error err = EnsureReply()) return {0, err};
  return conn_->Read(p);
}

io::IoResult LazyConn::Write(io::ConstBytes p) {
  if (Error err = EnsureReply()) return {0, err};
  return conn_->Write(p);
}

}  // namespace velkor::common::socks
