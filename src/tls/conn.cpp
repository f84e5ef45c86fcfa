// A TLS connection over any network::Conn. OpenSSL never does I/O itself: its
// BIO reads from an input buffer that the reading task fills from the stream
// outside every lock, and writes into an output buffer that is sent after the
// SSL lock is released. So a writer blocked on a full stream never keeps the
// reader from taking records, which would otherwise deadlock two peers that
// both write more than their buffers hold.
//
// Locks: ssl_mu_ guards the SSL object and both buffers and is never held
// across stream I/O. write_mu_ is held while the output buffer is sent, so
// records leave in the order OpenSSL made them; a task that queued output and
// finds write_mu_ taken leaves it to the holder, who re-checks the buffer and
// releases write_mu_ only while holding ssl_mu_, so nothing queued is left.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <atomic>
#include <mutex>

#include "common/exceptions/exceptions.h"
#include "runtime/context.h"
#include "tls/internal.h"

namespace velkor::tls::internal {

namespace io = common::io;
namespace metadata = common::metadata;

using common::exceptions::ErrEOF;
using common::exceptions::ErrUnexpectedEOF;
using common::exceptions::New;

Error SSLError(std::string_view what) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  }
  if (text.empty()) return New("tls: ", what);
  return New("tls: ", what, ": ", text);
}

namespace {

constexpr size_t kReadChunk = 16 * 1024 + 512;  // one record with its overhead

class STDConn;

struct Buffers {
  std::string in;
  size_t in_pos = 0;
  bool in_eof = false;
  std::string out;
};

int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* bufs = static_cast<Buffers*>(BIO_get_data(b));
  bufs->out.append(data, len);
  *written = len;
  return 1;
}

int BioRead(BIO* b, char* data, size_t len, size_t* read) {
  auto* bufs = static_cast<Buffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t have = bufs->in.size() - bufs->in_pos;
  if (have == 0) {
    if (!bufs->in_eof) BIO_set_retry_read(b);
    *read = 0;
    return 0;
  }
  size_t n = std::min(have, len);
  std::memcpy(data, bufs->in.data() + bufs->in_pos, n);
  bufs->in_pos += n;
  if (bufs->in_pos == bufs->in.size()) {
    bufs->in.clear();
    bufs->in_pos = 0;
  }
  *read = n;
  return 1;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      auto* bufs = static_cast<Buffers*>(BIO_get_data(b));
      return bufs->in_eof && bufs->in_pos == bufs->in.size() ? 1 : 0;
    }
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkor stream");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

class STDConn final : public common::tls::Conn {
 public:
  STDConn(SSL* ssl, std::shared_ptr<common::network::Conn> conn) : ssl_(ssl), conn_(std::move(conn)) {
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, &bufs_);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~STDConn() override { SSL_free(ssl_); }

  io::IoResult Read(io::Bytes p) override {
    if (Error err = Handshake(runtime::Background())) return {0, err};
    if (p.empty()) return {0, Error()};
    std::unique_lock ssl(ssl_mu_);
    for (;;) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, p.data(), p.size(), &n);
      int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Reading may answer the peer (a key update, an alert).
      Error flushed = Flush(ssl, false);
      if (code == SSL_ERROR_NONE) return {n, Error()};
      if (code != SSL_ERROR_WANT_READ) return {0, Failure(code, false)};
      if (flushed) return {0, flushed};
      ssl.unlock();
      Error err = Fill();
      ssl.lock();
      if (err) return {0, err};
    }
  }

  io::IoResult Write(io::ConstBytes p) override {
    if (Error err = Handshake(runtime::Background())) return {0, err};
    std::unique_lock ssl(ssl_mu_);
    if (write_err_) return {0, write_err_};
    if (p.empty()) return {0, Error()};
    size_t n = 0;
    if (SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1) {
      int code = SSL_get_error(ssl_, 0);
      return {0, Failure(code, false)};
    }
    if (Error err = Flush(ssl, true)) return {0, err};
    return {n, Error()};
  }

  Error Close() override {
    if (closed_.exchange(true)) return conn_->Close();
    {
      std::unique_lock ssl(ssl_mu_);
      if (handshake_done_.load() && !write_err_) {
        // A peer that reads nothing may not hold up the close for long.
        (void)conn_->SetWriteDeadline(runtime::SystemClock().Now() + std::chrono::seconds(5));
        SSL_shutdown(ssl_);
        (void)Flush(ssl, false);
      }
    }
    return conn_->Close();
  }

  metadata::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  metadata::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::MonoTime t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::MonoTime t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::MonoTime t) override { return conn_->SetWriteDeadline(t); }
  Object* NetConn() const override { return conn_.get(); }

  common::tls::ConnState ConnectionState() override {
    std::lock_guard ssl(ssl_mu_);
    common::tls::ConnState st;
    st.HandshakeComplete = handshake_done_.load() && !handshake_err_;
    if (!st.HandshakeComplete) return st;
    st.Version = static_cast<uint16_t>(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.ServerName = name;
    auto der = [&](X509* x) {
      unsigned char* out = nullptr;
      int len = i2d_X509(x, &out);
      if (len <= 0) return;
      st.PeerCertificates.emplace_back(out, out + len);
      OPENSSL_free(out);
    };
    // A client's chain starts with the leaf; a server's leaves it out.
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    if (leaf && SSL_is_server(ssl_)) der(leaf);
    for (int i = 0; chain && i < sk_X509_num(chain); i++) der(sk_X509_value(chain, i));
    if (leaf && !chain && !SSL_is_server(ssl_)) der(leaf);
    return st;
  }

  // Bounded by ctx: when it ends first, the stream's deadline is moved to the
  // past, which stops the blocked read or write, and the context's error is
  // the result. Deadlines are left alone otherwise.
  Error HandshakeContext(const runtime::Context& ctx) override { return Handshake(ctx); }

 private:
  Error Handshake(const runtime::Context& ctx) {
    if (handshake_done_.load(std::memory_order_acquire)) return handshake_err_;
    std::lock_guard once(handshake_mu_);
    if (handshake_done_.load(std::memory_order_relaxed)) return handshake_err_;
    if (Error err = ctx.Err()) return err;

    struct Interrupt {
      std::mutex mu;
      bool finished = false;
      bool fired = false;
    };
    auto interrupt = std::make_shared<Interrupt>();
    auto stop = runtime::AfterFunc(ctx, [interrupt, conn = conn_] {
      std::lock_guard lock(interrupt->mu);
      if (interrupt->finished) return;
      interrupt->fired = true;
      (void)conn->SetDeadline(runtime::MonoTime(std::chrono::nanoseconds(1)));
    });
    Error err = RunHandshake();
    stop();
    bool fired;
    {
      std::lock_guard lock(interrupt->mu);
      interrupt->finished = true;
      fired = interrupt->fired;
    }
    if (fired) err = ctx.Err() ? ctx.Err() : common::exceptions::ErrDeadlineExceeded();
    handshake_err_ = err;
    handshake_done_.store(true, std::memory_order_release);
    return err;
  }

  Error RunHandshake() {
    std::unique_lock ssl(ssl_mu_);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Our flight goes out before we wait for the peer's.
      Error flushed = Flush(ssl, true);
      if (code == SSL_ERROR_NONE) return flushed;
      if (code != SSL_ERROR_WANT_READ) return flushed ? flushed : Failure(code, true);
      if (flushed) return flushed;
      ssl.unlock();
      Error err = Fill();
      ssl.lock();
      if (err) return err;
    }
  }

  // Reads once from the stream into the input buffer; called without ssl_mu_
  // by the one reading task (or the handshake).
  Error Fill() {
    std::array<uint8_t, kReadChunk> chunk;
    auto [n, err] = conn_->Read(io::Bytes(chunk.data(), chunk.size()));
    std::lock_guard ssl(ssl_mu_);
    if (n > 0) bufs_.in.append(reinterpret_cast<const char*>(chunk.data()), n);
    if (err && common::exceptions::Is(err, ErrEOF())) {
      bufs_.in_eof = true;
      return Error();
    }
    if (n > 0) return Error();
    return err;
  }

  // Sends the output buffer. ssl is held on entry and on return. With wait,
  // it waits its turn to send; without, it leaves the output to a task that
  // is sending already.
  Error Flush(std::unique_lock<std::mutex>& ssl, bool wait) {
    if (bufs_.out.empty()) return Error();
    std::unique_lock w(write_mu_, std::defer_lock);
    if (!w.try_lock()) {
      if (!wait) return Error();
      ssl.unlock();
      w.lock();
      ssl.lock();
    }
    while (!bufs_.out.empty() && !write_err_) {
      std::string chunk;
      chunk.swap(bufs_.out);
      ssl.unlock();
      auto [n, err] = conn_->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
      ssl.lock();
      // Part of a record may have left: the stream can carry no more.
      if (err) write_err_ = err;
    }
    if (write_err_) bufs_.out.clear();
    return write_err_;
  }

  // The error for a failed SSL call; ssl_mu_ held.
  Error Failure(int code, bool handshaking) {
    if (write_err_) return write_err_;
    unsigned long first = ERR_peek_error();
    if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF();
    bool eof = bufs_.in_eof && bufs_.in_pos == bufs_.in.size();
    if ((code == SSL_ERROR_SYSCALL && eof) ||
        (code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      // A stream that ends without the peer's close alert may have been cut.
      return handshaking ? ErrEOF() : ErrUnexpectedEOF();
    }
    long verify = SSL_get_verify_result(ssl_);
    if (handshaking && verify != X509_V_OK) {
      ERR_clear_error();
      return New("tls: failed to verify certificate: ", X509_verify_cert_error_string(verify));
    }
    return SSLError(handshaking ? "handshake" : "connection");
  }

  SSL* const ssl_;
  const std::shared_ptr<common::network::Conn> conn_;
  std::mutex ssl_mu_;
  std::mutex write_mu_;
  std::mutex handshake_mu_;
  Buffers bufs_;
  Error write_err_;
  std::atomic<bool> handshake_done_{false};
  Error handshake_err_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<common::tls::Conn> NewConn(SSL* ssl, std::shared_ptr<common::network::Conn> conn) {
  return std::make_shared<STDConn>(ssl, std::move(conn));
}

}  // namespace velkor::tls::internal
