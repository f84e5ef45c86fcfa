// Client and server configurations from the TLS option records, and the
// bounded handshakes.
//
// A configuration keeps the settings it was made from next to its SSL_CTX, so
// Clone builds a fresh context from them: OpenSSL cannot copy one. The server
// name and protocol list live on the configuration and are applied to each
// connection, so changing them never touches a context in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "adapter/adapter.h"
#include "common/exceptions/exceptions.h"
#include "tls/internal.h"
#include "tls/tls.h"
#include "tls/watcher.h"

namespace velkor::tls {

using common::exceptions::Cause;
using common::exceptions::New;

Result<std::shared_ptr<common::tls::Conn>> ClientHandshake(const runtime::Context& ctx,
                                                           std::shared_ptr<common::network::Conn> conn, Config& config) {
  // The bound covers the handshake alone. cancel runs once the result is held in r, on success and
  // failure alike, so the limit does not follow the connection into its later reads and writes.
  auto [bounded, cancel] = runtime::WithTimeout(ctx, kHandshakeTimeout);
  auto r = common::tls::ClientHandshake(bounded, std::move(conn), config);
  cancel();
  return r;
}

Result<std::shared_ptr<common::tls::Conn>> ServerHandshake(const runtime::Context& ctx,
                                                           std::shared_ptr<common::network::Conn> conn,
                                                           ServerConfig& config) {
  auto [bounded, cancel] = runtime::WithTimeout(ctx, kHandshakeTimeout);
  auto r = common::tls::ServerHandshake(bounded, std::move(conn), config);
  cancel();
  return r;
}

// The match is exact, so "1.2" gives 0x0303 while "TLS1.2" or an empty text is an error;
// ReadCommon skips empty options before calling. The results are the protocol's own version
// numbers, which OpenSSL takes unchanged as its bounds in ApplyCommon.
Result<uint16_t> ParseTLSVersion(std::string_view text) {
  if (text == "1.0") return uint16_t{0x0301};
  if (text == "1.1") return uint16_t{0x0302};
  if (text == "1.2") return uint16_t{0x0303};
  if (text == "1.3") return uint16_t{0x0304};
  return New("unknown tls version:", text);
}

namespace {

using CtxPtr = std::shared_ptr<SSL_CTX>;

// Takes over the caller's one reference. A null context is accepted too, since SSL_CTX_free
// ignores null, so callers test the result afterwards.
CtxPtr Adopt(SSL_CTX* c) { return CtxPtr(c, SSL_CTX_free); }

// A suite the library offers by default (so not one it counts as weak), by
// its IANA name.
struct Suite {
  std::string iana;
  std::string openssl;
  bool tls13;
};

// Built on first use from a throwaway context and left unchanged from then on. Common keeps raw
// pointers into this vector, so it must not grow or be rebuilt later.
const std::vector<Suite>& Suites() {
  static const std::vector<Suite> suites = [] {
    std::vector<Suite> out;
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(c);
    for (int i = 0; list && i < sk_SSL_CIPHER_num(list); i++) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(list, i);
      const char* iana = SSL_CIPHER_standard_name(cipher);
      if (!iana) continue;
      // The high byte of the two-byte suite id tells the families apart: TLS_AES_128_GCM_SHA256 is
      // 0x1301, giving 0x13, while TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 is 0xC02F, giving 0xC0.
      out.push_back({iana, SSL_CIPHER_get_name(cipher), (SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13});
    }
    SSL_CTX_free(c);
    return out;
  }();
  return suites;
}

// Replaces out with the whole file. When a read fails midway, out holds the part read so far, so
// callers must not use it after an error; ReloadFrom reads into a local text for that reason.
Error ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Cause(common::exceptions::Errno(errno), "open ", path);
  out.clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Cause(common::exceptions::Errno(e), "read ", path);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return Error();
}

// Lets a PEM text be given as a list of its lines: "a", "b" becomes "a\nb", with no newline after
// the last. An empty list gives an empty text.
std::string JoinLines(const json::badoption::Listable<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.Values().size(); i++) {
    if (i > 0) out += '\n';
    out += lines.Values()[i];
  }
  return out;
}

// The wire form of an ALPN list: each name behind its length byte. Names of
// 0 or more than 255 bytes cannot be sent and are skipped.
std::string ALPNWire(const std::vector<std::string>& protos) {
  // "h2" and "http/1.1" become 02 h2 08 http/1.1, 3 + 9 = 12 bytes. If every name is skipped the
  // result is empty, and the client then offers no ALPN at all.
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

bool IsAddressLiteral(const std::string& name) {
  // Sixteen bytes hold the longer of the two forms, an IPv6 address; the parsed bytes are dropped.
  // A bracketed form such as "[::1]" does not count as a literal.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// What both sides read of the options: version bounds and suites.
struct Common {
  // Zero in either bound means the option was empty, and ApplyCommon then leaves the library's own
  // bound in place.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // Points into the static list from Suites(), so copies of this struct stay valid without owning
  // anything.
  std::vector<const Suite*> suites;
  std::vector<std::string> alpn;
};

// Fills out step by step, so after an error it may be half set; both callers give up at that
// point. Suite names must match the IANA spelling exactly, and a single unknown one fails the
// whole configuration instead of being dropped.
Error ReadCommon(const std::string& min, const std::string& max, const json::badoption::Listable<std::string>& suites,
                 const json::badoption::Listable<std::string>& alpn, Common& out) {
  if (!min.empty()) {
    auto v = ParseTLSVersion(min);
    if (!v.Ok()) return Cause(v.Err(), "parse min_version");
    out.min_version = *v;
  }
  if (!max.empty()) {
    auto v = ParseTLSVersion(max);
    if (!v.Ok()) return Cause(v.Err(), "parse max_version");
    out.max_version = *v;
  }
  for (const auto& name : suites.Values()) {
    const Suite* found = nullptr;
    for (const auto& s : Suites()) {
      if (s.iana == name) found = &s;
    }
    if (!found) return New("unknown cipher_suite: ", name);
    out.suites.push_back(found);
  }
  out.alpn = alpn.Values();
  return Error();
}

Error ApplyCommon(SSL_CTX* c, const Common& common) {
  if (common.min_version != 0 && SSL_CTX_set_min_proto_version(c, common.min_version) != 1) {
    return internal::SSLError("set min_version");
  }
  if (common.max_version != 0 && SSL_CTX_set_max_proto_version(c, common.max_version) != 1) {
    return internal::SSLError("set max_version");
  }
  // TLS 1.3 suites and the older ones are two lists in OpenSSL; a list the
  // options do not touch keeps the library's default.
  std::string v13, v12;
  // Each list keeps the order of the options. TLS_AES_128_GCM_SHA256 followed by
  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 leaves the first name in v13 and
  // "ECDHE-RSA-AES128-GCM-SHA256" in v12, because the older list is set by OpenSSL's own names.
  for (const Suite* s : common.suites) {
    std::string& list = s->tls13 ? v13 : v12;
    if (!list.empty()) list += ':';
    list += s->openssl;
  }
  if (!v13.empty() && SSL_CTX_set_ciphersuites(c, v13.c_str()) != 1) return internal::SSLError("set cipher_suites");
  if (!v12.empty() && SSL_CTX_set_cipher_list(c, v12.c_str()) != 1) return internal::SSLError("set cipher_suites");
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  return Error();
}

// The result can always be called: a time function carried by the context wins, otherwise wall
// time from the system clock is used.
common::ntp::TimeFunc ClockOf(const runtime::Context& ctx) {
  if (auto f = common::ntp::TimeFuncFromContext(ctx)) return f;
  return [] { return runtime::SystemClock().Wall(); };
}

// ---- client ----

struct ClientSettings {
  Common common;
  bool insecure = false;
  std::string verify_name;  // the name the peer's certificate must carry
  std::shared_ptr<X509_STORE> roots;  // none: the system's
  common::ntp::TimeFunc time;
};

// Depends on nothing but the settings, which is what lets Clone repeat the construction later.
// Server name and ALPN are left out because Client sets them on each connection.
Result<CtxPtr> BuildClientContext(const ClientSettings& s) {
  CtxPtr c = Adopt(SSL_CTX_new(TLS_client_method()));
  if (!c) return internal::SSLError("new client configuration");
  if (Error err = ApplyCommon(c.get(), s.common)) return err;
  if (s.roots) {
    // The set1 form takes a reference of its own, so the settings keep theirs and can hand the
    // same store to a clone's context.
    SSL_CTX_set1_cert_store(c.get(), s.roots.get());
  } else if (SSL_CTX_set_default_verify_paths(c.get()) != 1) {
    ERR_clear_error();  // no system roots: every verification fails, as it should
  }
  SSL_CTX_set_verify(c.get(), s.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return c;
}

std::shared_ptr<X509_STORE> ShareStore(X509_STORE* store) {
  // The pointer is borrowed from whoever owns the pool. Without the extra reference, the
  // X509_STORE_free in the deleter would give up the owner's.
  X509_STORE_up_ref(store);
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

class STDClientConfig final : public Config {
 public:
  STDClientConfig(CtxPtr ctx, ClientSettings settings, std::string server_name)
      : ctx_(std::move(ctx)), settings_(std::move(settings)), server_name_(std::move(server_name)),
        next_protos_(settings_.common.alpn) {}

  Result<std::shared_ptr<common::tls::Conn>> Client(std::shared_ptr<common::network::Conn> conn) override {
    std::string name, verify;
    std::string alpn;
    {
      // Takes one consistent copy of the values the setters can change. ctx_ and settings_ are
      // const and are read below without the lock.
      std::lock_guard lock(mu_);
      name = server_name_;
      // verify_name is set when SNI is disabled. It then wins over server_name_, so a later
      // SetServerName does not change which name the certificate must carry.
      verify = settings_.verify_name.empty() ? server_name_ : settings_.verify_name;
      alpn = ALPNWire(next_protos_);
    }
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return internal::SSLError("new connection");
    SSL_set_connect_state(ssl);
    bool ok = true;
    // An address literal is never sent as a server name (RFC 6066).
    if (!name.empty() && !IsAddressLiteral(name)) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    if (ok && !alpn.empty()) {
      // This call returns 0 on success, unlike the OpenSSL setters around it, which return 1.
      ok = SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                               static_cast<unsigned>(alpn.size())) == 0;
    }
    if (ok && !settings_.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // Addresses and host names sit in different kinds of certificate entries, so each needs its
      // own setter to be matched against the right kind.
      if (IsAddressLiteral(verify)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, verify.c_str()) == 1;
      } else {
        ok = SSL_set1_host(ssl, verify.c_str()) == 1;
      }
      // Certificate dates are judged at this moment instead of the time OpenSSL would take from
      // the system. It is read anew for each connection, so a corrected clock takes effect at
      // once.
      if (settings_.time) {
        auto t = std::chrono::duration_cast<std::chrono::seconds>(settings_.time().time_since_epoch()).count();
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(t));
      }
    }
    // ssl is still owned here, so every failed step above falls through to this single release.
    // The error queue belongs to the thread and not to ssl, so SSLError can still read the reason.
    if (!ok) {
      SSL_free(ssl);
      return internal::SSLError("set up connection");
    }
    // Passes ssl to the connection, whose destructor frees it. Nothing has been sent yet: the
    // handshake runs on the first read, write or explicit handshake call.
    return internal::NewConn(ssl, std::move(conn));
  }

  // The clone starts from the current protocol list and server name, not those first configured,
  // and later changes on either side stay separate. The result is null if the context cannot be
  // built, so callers must check it.
  std::shared_ptr<Config> Clone() override {
    std::lock_guard lock(mu_);
    ClientSettings s = settings_;
    s.common.alpn = next_protos_;
    auto c = BuildClientContext(s);
    if (!c.Ok()) return nullptr;
    return std::make_shared<STDClientConfig>(std::move(c).Value(), std::move(s), server_name_);
  }
  std::vector<std::string> NextProtos() override {
    std::lock_guard lock(mu_);
    return next_protos_;
  }
  // The pointer is borrowed and does not keep the context alive. A connection made from it
  // directly lacks the server name, ALPN list, name check and clock, since Client adds those per
  // connection.
  Result<ssl_ctx_st*> STDConfig() override { return ctx_.get(); }
  std::string ServerName() override {
    std::lock_guard lock(mu_);
    return server_name_;
  }
  void SetNextProtos(std::vector<std::string> protos) override {
    std::lock_guard lock(mu_);
    next_protos_ = std::move(protos);
  }
  void SetServerName(std::string name) override {
    std::lock_guard lock(mu_);
    server_name_ = std::move(name);
  }

 private:
  const CtxPtr ctx_;
  const ClientSettings settings_;
  // Guards server_name_ and next_protos_, the two members that change after construction.
  std::mutex mu_;
  std::string server_name_;
  std::vector<std::string> next_protos_;
};

// ---- server ----

struct ServerSettings {
  Common common;
  bool self_signed = false;
  common::ntp::TimeFunc time;
};

class STDServerConfig;

// What the library's callbacks reach through the SSL_CTX's extra data.
struct ServerShared {
  // Guards every field below, and also the server_name_ of the STDServerConfig that owns this
  // object.
  std::mutex mu;
  std::shared_ptr<const KeyPair> pair;  // replaced whole by a reload
  std::vector<std::string> next_protos;
  bool self_signed = false;
  common::ntp::TimeFunc time;
};

// The context holds a reference of its own: connections keep the context
// alive after the configuration is gone.
void FreeShared(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Drops the context's reference, not necessarily the object. OpenSSL also calls this for
  // contexts that never filled the slot, where ptr is null and delete does nothing.
  delete static_cast<std::shared_ptr<ServerShared>*>(ptr);
}

int ServerDataIndex() {
  // One slot number serves the whole process, registered on first use. Asking for a new one per
  // context would leave SharedOf looking in the wrong place.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeShared);
  return index;
}

// Works for connections whose context came from BuildServerContext; with any other the slot is
// empty and the dereference below would crash. The pointer stays valid as long as the connection
// holds its context.
ServerShared* SharedOf(SSL* ssl) {
  auto* p = static_cast<std::shared_ptr<ServerShared>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerDataIndex()));
  return p->get();
}

// Certificate selection, once per handshake: the served pair as it is now,
// or in self-signed mode a fresh one for the name the client asked for.
int SelectCertificate(SSL* ssl, void*) {
  ServerShared* shared = SharedOf(ssl);
  std::shared_ptr<const KeyPair> pair;
  bool self_signed;
  common::ntp::TimeFunc time;
  {
    // Copies under the lock and works outside it, so generating a key does not hold up other
    // handshakes or a reload. The copied pointer keeps the old pair alive if a reload replaces it
    // meanwhile.
    std::lock_guard lock(shared->mu);
    pair = shared->pair;
    self_signed = shared->self_signed;
    time = shared->time;
  }
  if (self_signed) {
    // Null when the client sent no server name; the pair is then generated for an empty name.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto made = GenerateKeyPair(nullptr, nullptr, time, name ? name : "");
    // Zero from this callback makes OpenSSL abort the handshake, here and below; 1 lets it go on.
    if (!made.Ok()) return 0;
    pair = std::move(made).Value();
  }
  if (!pair) return 0;
  // Both calls take references of their own, so pair may be released on return.
  if (SSL_use_certificate(ssl, pair->Leaf()) != 1 || SSL_use_PrivateKey(ssl, pair->Key()) != 1) return 0;
  return 1;
}

// The server's protocols in its own order of preference; no common one
// means no ALPN rather than a failed handshake.
int SelectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  ServerShared* shared = SharedOf(ssl);
  std::vector<std::string> protos;
  {
    std::lock_guard lock(shared->mu);
    protos = shared->next_protos;
  }
  // Walking our list on the outside is what gives the server's order priority: with "h2",
  // "http/1.1" here and a client offering "http/1.1" first, the result is still "h2".
  for (const auto& want : protos) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // An entry whose length byte runs past the end stops the scan before anything beyond inlen
      // is read.
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        // out points into the client's bytes, not into protos, because that local copy is gone
        // once this returns.
        return SSL_TLSEXT_ERR_OK;
      }
      // Steps over the length byte and the name: for 02 h2 08 http/1.1, i goes from 0 to 3 and
      // then to 12, the end.
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<CtxPtr> BuildServerContext(const Common& common, const std::shared_ptr<ServerShared>& shared) {
  CtxPtr c = Adopt(SSL_CTX_new(TLS_server_method()));
  if (!c) return internal::SSLError("new server configuration");
  if (Error err = ApplyCommon(c.get(), common)) return err;
  // Stores a heap copy of the shared pointer, which FreeShared deletes with the context. The
  // context and the configuration thus see the same ServerShared, so a reload or new protocol list
  // reaches later handshakes without a new context.
  SSL_CTX_set_ex_data(c.get(), ServerDataIndex(), new std::shared_ptr<ServerShared>(shared));
  SSL_CTX_set_cert_cb(c.get(), SelectCertificate, nullptr);
  SSL_CTX_set_alpn_select_cb(c.get(), SelectALPN, nullptr);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
  // Our clients keep no sessions, and a ticket sent after the handshake
  // would wait on a peer that reads nothing yet (an unbuffered pipe).
  SSL_CTX_set_num_tickets(c.get(), 0);
  return c;
}

class STDServerConfig final : public ServerConfig {
 public:
  STDServerConfig(CtxPtr ctx, std::shared_ptr<ServerShared> shared, Common common, std::string server_name,
                  std::shared_ptr<common::logger::Logger> logger, std::string certificate, std::string key,
                  std::string certificate_path, std::string key_path, runtime::Clock& clock)
      : clock_(&clock), ctx_(std::move(ctx)), shared_(std::move(shared)), common_(std::move(common)),
        server_name_(std::move(server_name)), logger_(std::move(logger)), certificate_(std::move(certificate)),
        key_(std::move(key)), certificate_path_(std::move(certificate_path)), key_path_(std::move(key_path)) {}
  // The watcher's callback holds a plain this, so it is closed while the members are still there.
  ~STDServerConfig() override { (void)Close(); }

  Result<std::shared_ptr<common::tls::Conn>> Client(std::shared_ptr<common::network::Conn> conn) override {
    return Wrap(std::move(conn), false);
  }
  Result<std::shared_ptr<common::tls::Conn>> Server(std::shared_ptr<common::network::Conn> conn) override {
    return Wrap(std::move(conn), true);
  }

  // A clone carries the library configuration only: the served certificate
  // as it is now, but no logger, files or watcher.
  std::shared_ptr<Config> Clone() override {
    auto shared = std::make_shared<ServerShared>();
    {
      // This lock must end before ServerName() is called below, which takes the same non-recursive
      // mutex and would otherwise deadlock.
      std::lock_guard lock(shared_->mu);
      shared->pair = shared_->pair;
      shared->next_protos = shared_->next_protos;
      shared->self_signed = shared_->self_signed;
      shared->time = shared_->time;
    }
    auto c = BuildServerContext(common_, shared);
    if (!c.Ok()) return nullptr;
    return std::make_shared<STDServerConfig>(std::move(c).Value(), std::move(shared), common_, ServerName(), nullptr,
                                             "", "", "", "", *clock_);
  }
  std::vector<std::string> NextProtos() override {
    std::lock_guard lock(shared_->mu);
    return shared_->next_protos;
  }
  Result<ssl_ctx_st*> STDConfig() override { return ctx_.get(); }
  std::string ServerName() override {
    std::lock_guard lock(shared_->mu);
    return server_name_;
  }
  void SetNextProtos(std::vector<std::string> protos) override {
    std::lock_guard lock(shared_->mu);
    // Read by SelectALPN during the handshake, so this also reaches connections already made that
    // have not yet shaken hands.
    shared_->next_protos = std::move(protos);
  }
  void SetServerName(std::string name) override {
    std::lock_guard lock(shared_->mu);
    server_name_ = std::move(name);
  }

  Error Start() override {
    std::vector<std::string> paths;
    if (!certificate_path_.empty()) paths.push_back(certificate_path_);
    if (!key_path_.empty()) paths.push_back(key_path_);
    // Without file paths there is nothing to watch, which is also the case for clones and
    // self-signed mode.
    if (paths.empty()) return Error();
    auto w = internal::FileWatcher::Start(paths, [this](const std::string& path) { Reload(path); }, *clock_);
    // A watcher that cannot start is no reason to refuse service: the pair already loaded stays in
    // use, just without reloads, and Start still reports success.
    if (!w.Ok()) {
      if (logger_) logger_->Warn("create fsnotify watcher: ", w.Err());
      return Error();
    }
    std::lock_guard lock(watch_mu_);
    watcher_ = std::move(w).Value();
    return Error();
  }

  Error Close() override {
    std::unique_ptr<internal::FileWatcher> w;
    {
      std::lock_guard lock(watch_mu_);
      // Moved out under the lock and closed outside it, so watch_mu_ is not held while the watcher
      // winds down. A second call finds null and does nothing. Connections and the context are not
      // touched.
      w = std::move(watcher_);
    }
    if (w) w->Close();
    return Error();
  }

 private:
  Result<std::shared_ptr<common::tls::Conn>> Wrap(std::shared_ptr<common::network::Conn> conn, bool server) {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return internal::SSLError("new connection");
    if (server) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
    }
    return internal::NewConn(ssl, std::move(conn));
  }

  // On the watcher's task; the texts kept are always the last ones read.
  void Reload(const std::string& path) {
    Error err = ReloadFrom(path);
    if (err && logger_) logger_->Error(Cause(err, "reload certificate"));
  }
  Error ReloadFrom(const std::string& path) {
    // Keeps reloads one at a time and guards certificate_ and key_, which are read and written
    // nowhere else after construction.
    std::lock_guard lock(reload_mu_);
    std::string text;
    if (path == certificate_path_) {
      if (Error err = ReadFile(path, text)) return Cause(err, "reload certificate from ", path);
      // Stored before the pair is parsed, on purpose for files that change one after the other: if
      // the new certificate with the old key is refused, the old pair keeps serving, and the key's
      // own event then parses both new texts.
      certificate_ = std::move(text);
    } else if (path == key_path_) {
      if (Error err = ReadFile(path, text)) return Cause(err, "reload key from ", path);
      key_ = std::move(text);
    }
    auto pair = ParseKeyPair(certificate_, key_);
    if (!pair.Ok()) return Cause(pair.Err(), "reload key pair");
    {
      // Parsing is finished by now, so handshakes wait just for a pointer to be replaced.
      std::lock_guard shared_lock(shared_->mu);
      shared_->pair = std::move(pair).Value();
    }
    if (logger_) logger_->Info("reloaded TLS certificate");
    return Error();
  }

  // Not owned: the clock must outlive this configuration.
  runtime::Clock* const clock_;  // the watcher's settle time runs on it
  const CtxPtr ctx_;
  const std::shared_ptr<ServerShared> shared_;
  // Kept so that Clone can build another context with the same bounds and suites.
  const Common common_;
  // Stored and handed back only; certificate selection goes by the name the client sends.
  std::string server_name_;  // under shared_->mu
  const std::shared_ptr<common::logger::Logger> logger_;
  std::mutex reload_mu_;
  std::string certificate_;
  std::string key_;
  const std::string certificate_path_;
  const std::string key_path_;
  std::mutex watch_mu_;
  std::unique_ptr<internal::FileWatcher> watcher_;
};

}  // namespace

Result<std::shared_ptr<Config>> NewSTDClient(const runtime::Context& ctx, std::string_view server_address,
                                             const option::OutboundTLSOptions& options) {
  std::string server_name = options.ServerName.empty() ? std::string(server_address) : options.ServerName;
  // Without a name there would be nothing to compare the peer's certificate with, so that is
  // accepted only when verification is off.
  if (server_name.empty() && !options.Insecure) return New("missing server_name or insecure=true");

  ClientSettings s;
  s.time = ClockOf(ctx);
  if (x509_store_st* pool = adapter::RootPoolFromContext(ctx)) s.roots = ShareStore(pool);
  s.insecure = options.Insecure;
  std::string sent = server_name;
  if (options.DisableSNI) {
    // An address literal: no server name goes out, the real one is checked.
    sent = "127.0.0.1";
    s.verify_name = server_name;
  }
  if (Error err = ReadCommon(options.MinVersion, options.MaxVersion, options.CipherSuites, options.ALPN, s.common)) {
    return err;
  }

  std::string roots_text;
  // Inline text wins over the path, and the file is not read at all then.
  if (!options.Certificate.Empty()) {
    roots_text = JoinLines(options.Certificate);
  } else if (!options.CertificatePath.empty()) {
    if (Error err = ReadFile(options.CertificatePath, roots_text)) return Cause(err, "read certificate");
  }
  if (!roots_text.empty()) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    int added = 0;
    auto bio = std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(roots_text.data(), static_cast<int>(roots_text.size())), BIO_free);
    // Takes one certificate per turn until no further block can be read. The store holds its own
    // reference to what it accepts, so x is freed either way.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store.get(), x) == 1) added++;
      X509_free(x);
    }
    // The loop ends through a failed read, which leaves an error on the thread's queue; a later
    // SSLError would report it as its own.
    ERR_clear_error();
    if (added == 0) return New("failed to parse certificate:\n\n", roots_text);
    // Replaces a pool taken from the context. The given certificates are then the sole roots, not
    // an addition to the system's.
    s.roots = std::move(store);
  }

  auto c = BuildClientContext(s);
  if (!c.Ok()) return c.Err();
  return std::shared_ptr<Config>(std::make_shared<STDClientConfig>(std::move(c).Value(), std::move(s), sent));
}

Result<std::shared_ptr<ServerConfig>> NewSTDServer(const runtime::Context& ctx,
                                                   std::shared_ptr<common::logger::Logger> logger,
                                                   const option::InboundTLSOptions& options) {
  // Disabled TLS is a success that holds a null pointer, so callers must check the value as well
  // as the error.
  if (!options.Enabled) return std::shared_ptr<ServerConfig>();
  auto shared = std::make_shared<ServerShared>();
  shared->time = ClockOf(ctx);
  shared->next_protos = options.ALPN.Values();
  Common common;
  if (Error err = ReadCommon(options.MinVersion, options.MaxVersion, options.CipherSuites, options.ALPN, common)) {
    return err;
  }

  std::string certificate, key;
  // Judged by the options and not by the texts read, so an empty file counts as given and goes on
  // to the parser.
  bool has_certificate = !options.Certificate.Empty() || !options.CertificatePath.empty();
  bool has_key = !options.Key.Empty() || !options.KeyPath.empty();
  if (!options.Certificate.Empty()) {
    certificate = JoinLines(options.Certificate);
  } else if (!options.CertificatePath.empty()) {
    if (Error err = ReadFile(options.CertificatePath, certificate)) return Cause(err, "read certificate");
  }
  if (!options.Key.Empty()) {
    key = JoinLines(options.Key);
  } else if (!options.KeyPath.empty()) {
    if (Error err = ReadFile(options.KeyPath, key)) return Cause(err, "read key");
  }

  // Self-signed mode needs both certificate and key to be absent. Giving just one is an error even
  // with Insecure set, as the checks below show.
  if (!has_certificate && !has_key && options.Insecure) {
    shared->self_signed = true;
  } else {
    if (!has_certificate) return New("missing certificate");
    if (!has_key) return New("missing key");
    auto pair = ParseKeyPair(certificate, key);
    if (!pair.Ok()) return Cause(pair.Err(), "parse x509 key pair");
    shared->pair = std::move(pair).Value();
  }

  auto c = BuildServerContext(common, shared);
  if (!c.Ok()) return c.Err();
  // Moving shared is fine because the context already holds its own copy. The texts go along too,
  // since a reload of one file has to be paired with the last text of the other.
  return std::shared_ptr<ServerConfig>(std::make_shared<STDServerConfig>(
      std::move(c).Value(), std::move(shared), std::move(common), options.ServerName, std::move(logger),
      std::move(certificate), std::move(key), options.CertificatePath, options.KeyPath,
      runtime::ClockFrom(ctx)));
}

}  // namespace velkor::tls
