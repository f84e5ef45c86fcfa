#include "tls/tls.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"
#include "common/pipe/pipe.h"
#include "common/socket/socket.h"
#include "runtime/context.h"
#include "tls/watcher.h"

extern char** environ;

namespace velkor::tls {
namespace {

namespace io = common::io;

using common::exceptions::ErrDeadlineExceeded;
using common::exceptions::Is;

std::string Text(const Error& e) { return e ? e.Text() : ""; }

std::string Write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p.string();
}

// A per-process scratch folder, removed at the end.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("velkor-tls-" + std::to_string(getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

CertificatePEM MakeCert(const std::string& name) {
  auto pem = GenerateCertificate(nullptr, nullptr, nullptr, name, runtime::SystemClock().Wall() + std::chrono::hours(1));
  EXPECT_TRUE(pem.Ok()) << Text(pem.Err());
  return *pem;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

option::InboundTLSOptions ServerOptions(const CertificatePEM& cert, std::vector<std::string> alpn = {}) {
  option::InboundTLSOptions o;
  o.Enabled = true;
  o.Certificate = Lines(cert.certificate);
  o.Key = Lines(cert.key);
  if (!alpn.empty()) o.ALPN = alpn;
  return o;
}

option::OutboundTLSOptions ClientOptions(const std::string& name, const CertificatePEM* root,
                                         std::vector<std::string> alpn = {}) {
  option::OutboundTLSOptions o;
  o.Enabled = true;
  o.ServerName = name;
  if (root) o.Certificate = Lines(root->certificate);
  if (!alpn.empty()) o.ALPN = alpn;
  return o;
}

std::string CommonName(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return "?";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return buf;
}

struct Session {
  Result<std::shared_ptr<common::tls::Conn>> client = common::exceptions::New("not run");
  Result<std::shared_ptr<common::tls::Conn>> server = common::exceptions::New("not run");
  std::shared_ptr<common::pipe::Conn> raw_client, raw_server;
  // Ends both streams without close alerts, which an unbuffered pipe would
  // hold until the other side reads.
  void Drop() {
    (void)raw_client->Close();
    (void)raw_server->Close();
  }
};

// Both handshakes over the in-memory pipe, each on its own thread.
Session Handshake(Config& client, ServerConfig& server) {
  auto [a, b] = common::pipe::Pipe();
  Session s;
  s.raw_client = a;
  s.raw_server = b;
  std::thread t([&, b = b] {
    s.server = tls::ServerHandshake(runtime::Background(), b, server);
    // A failed server leaves the stream to us: closing ends the client's wait.
    if (!s.server.Ok()) (void)b->Close();
  });
  s.client = tls::ClientHandshake(runtime::Background(), a, client);
  if (!s.client.Ok()) (void)a->Close();
  t.join();
  return s;
}

TEST(ParseTLSVersion, Table) {
  for (auto [text, want] : std::vector<std::pair<std::string, int>>{
           {"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303}, {"1.3", 0x0304}}) {
    auto v = ParseTLSVersion(text);
    ASSERT_TRUE(v.Ok()) << text;
    EXPECT_EQ(*v, want) << text;
  }
  for (std::string bad : {"1.4", "", "TLS1.2", "1.2 "}) {
    auto v = ParseTLSVersion(bad);
    ASSERT_FALSE(v.Ok()) << bad;
    EXPECT_EQ(v.Err().Text(), "unknown tls version:" + bad);
  }
}

TEST(NewSTDClient, SetUpErrors) {
  TempDir dir;
  std::string not_pem = Write(dir.path / "roots.txt", "no certificate here");
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::string address;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no name", [](auto&) {}, "", "missing server_name or insecure=true"},
      {"min", [](auto& o) { o.MinVersion = "1.4"; }, "a.test", "parse min_version: unknown tls version:1.4"},
      {"max", [](auto& o) { o.MaxVersion = "2"; }, "a.test", "parse max_version: unknown tls version:2"},
      {"suite", [](auto& o) { o.CipherSuites = {"TLS_AES_128_GCM_SHA256", "TLS_RSA_WITH_RC4_128_SHA"}; }, "a.test",
       "unknown cipher_suite: TLS_RSA_WITH_RC4_128_SHA"},
      {"roots text", [](auto& o) { o.Certificate = {"not", "pem"}; }, "a.test",
       "failed to parse certificate:\n\nnot\npem"},
      {"roots file", [&](auto& o) { o.CertificatePath = not_pem; }, "a.test",
       "failed to parse certificate:\n\nno certificate here"},
      {"missing file", [&](auto& o) { o.CertificatePath = (dir.path / "absent.pem").string(); }, "a.test",
       "read certificate: open " + (dir.path / "absent.pem").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    option::OutboundTLSOptions o;
    c.edit(o);
    auto r = NewSTDClient(runtime::Background(), c.address, o);
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Err().Text(), c.want) << c.name;
  }

  // The address stands in for the name; insecure needs neither.
  option::OutboundTLSOptions o;
  auto named = NewSTDClient(runtime::Background(), "relay.test", o);
  ASSERT_TRUE(named.Ok());
  EXPECT_EQ((*named)->ServerName(), "relay.test");
  o.Insecure = true;
  EXPECT_TRUE(NewSTDClient(runtime::Background(), "", o).Ok());
  o.DisableSNI = true;
  o.ServerName = "real.test";
  auto no_sni = NewSTDClient(runtime::Background(), "", o);
  ASSERT_TRUE(no_sni.Ok());
  EXPECT_EQ((*no_sni)->ServerName(), "127.0.0.1");
}

TEST(NewSTDServer, SetUpErrors) {
  CertificatePEM a = MakeCert("a.test"), b = MakeCert("b.test");
  option::InboundTLSOptions off;
  auto none = NewSTDServer(runtime::Background(), nullptr, off);
  ASSERT_TRUE(none.Ok());
  EXPECT_EQ(*none, nullptr);

  struct Case {
    std::string name;
    std::function<void(option::InboundTLSOptions&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no key", [](auto& o) { o.Key = {}; }, "missing key"},
      {"no certificate", [](auto& o) { o.Certificate = {}; }, "missing certificate"},
      {"neither, secure", [](auto& o) { o.Key = {}, o.Certificate = {}; }, "missing certificate"},
      {"not a pair", [&](auto& o) { o.Key = Lines(b.key); },
       "parse x509 key pair: tls: private key does not match public key"},
      {"empty key file", [](auto& o) { o.Key = {}, o.KeyPath = "/dev/null"; },
       "parse x509 key pair: tls: failed to find any PEM data in key input"},
      {"version", [](auto& o) { o.MinVersion = "1.9"; }, "parse min_version: unknown tls version:1.9"},
      {"suite", [](auto& o) { o.CipherSuites = {"TLS_NOPE"}; }, "unknown cipher_suite: TLS_NOPE"},
  };
  for (const auto& c : cases) {
    auto o = ServerOptions(a);
    c.edit(o);
    auto r = NewSTDServer(runtime::Background(), nullptr, o);
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Err().Text(), c.want) << c.name;
  }
}

TEST(GenerateCertificate, ServerCertificateFields) {
  runtime::WallTime now(std::chrono::seconds(1800000000));
  common::ntp::TimeFunc clock = [now] { return now; };
  auto parent = GenerateKeyPair(nullptr, nullptr, clock, "parent.test");
  ASSERT_TRUE(parent.Ok());
  for (X509* signer : {static_cast<X509*>(nullptr), (*parent)->Leaf()}) {
    auto pem = GenerateCertificate(signer, signer ? (*parent)->Key() : nullptr, clock, "game.test",
                                   now + std::chrono::hours(5));
    ASSERT_TRUE(pem.Ok()) << Text(pem.Err());
    EXPECT_EQ(pem->key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    BIO* bio = BIO_new_mem_buf(pem->certificate.data(), static_cast<int>(pem->certificate.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_check_host(x, "game.test", 0, 0, nullptr), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "game.test");
    int day = 0, sec = 0;
    ASN1_TIME* at = ASN1_TIME_new();
    ASN1_TIME_set(at, 1800000000);
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, at, X509_get0_notBefore(x)), 1);
    EXPECT_EQ(day * 86400 + sec, -3600);
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, at, X509_get0_notAfter(x)), 1);
    EXPECT_EQ(day * 86400 + sec, 5 * 3600);
    ASN1_TIME_free(at);
    EXPECT_EQ(X509_check_ca(x), 0);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
    EVP_PKEY* want_signer = signer ? (*parent)->Key() : X509_get0_pubkey(x);
    EXPECT_EQ(X509_verify(x, want_signer), 1);
    X509_free(x);
  }
  EXPECT_FALSE(GenerateCertificate((*parent)->Leaf(), nullptr, clock, "x", now).Ok());
}

TEST(Handshake, OurClientAndServer) {
  CertificatePEM cert = MakeCert("example.test"), other = MakeCert("other.test");
  auto server = NewSTDServer(runtime::Background(), nullptr, ServerOptions(cert, {"h2", "http/1.1"}));
  ASSERT_TRUE(server.Ok()) << Text(server.Err());

  struct Case {
    std::string name;
    option::OutboundTLSOptions client;
    std::string want_error;  // prefix; empty: success
    std::string want_sni;
  };
  auto disable_sni = ClientOptions("example.test", &cert);
  disable_sni.DisableSNI = true;
  auto insecure = ClientOptions("anything.test", nullptr);
  insecure.Insecure = true;
  auto tls12 = ClientOptions("example.test", &cert, {"http/1.1"});
  tls12.MaxVersion = "1.2";
  tls12.CipherSuites = {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"};
  std::vector<Case> cases = {
      {"sni and alpn", ClientOptions("example.test", &cert, {"http/1.1", "h2"}), "", "example.test"},
      {"disable sni", disable_sni, "", ""},
      {"insecure", insecure, "", "anything.test"},
      {"wrong name", ClientOptions("wrong.test", &cert), "tls: failed to verify certificate", ""},
      {"other root only", ClientOptions("example.test", &other), "tls: failed to verify certificate", ""},
      {"system roots", ClientOptions("example.test", nullptr), "tls: failed to verify certificate", ""},
      {"tls 1.2 suite", tls12, "", "example.test"},
  };
  for (const auto& c : cases) {
    auto client = NewSTDClient(runtime::Background(), "", c.client);
    ASSERT_TRUE(client.Ok()) << c.name << ": " << Text(client.Err());
    Session s = Handshake(**client, **server);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s.client.Ok()) << c.name;
      EXPECT_EQ(s.client.Err().Text().rfind(c.want_error, 0), 0u) << c.name << ": " << s.client.Err().Text();
      continue;
    }
    ASSERT_TRUE(s.client.Ok()) << c.name << ": " << Text(s.client.Err());
    ASSERT_TRUE(s.server.Ok()) << c.name << ": " << Text(s.server.Err());
    auto cs = (*s.client)->ConnectionState();
    auto ss = (*s.server)->ConnectionState();
    EXPECT_TRUE(cs.HandshakeComplete);
    EXPECT_EQ(ss.ServerName, c.want_sni) << c.name;
    EXPECT_EQ(cs.Version, c.name == "tls 1.2 suite" ? 0x0303 : 0x0304) << c.name;
    if (c.name == "tls 1.2 suite") {
      EXPECT_EQ(cs.CipherSuite, 0xCCA8);
    }
    // The server's order wins.
    std::string want_alpn = c.name == "sni and alpn" ? "h2" : (c.name == "tls 1.2 suite" ? "http/1.1" : "");
    EXPECT_EQ(cs.NegotiatedProtocol, want_alpn) << c.name;
    EXPECT_EQ(ss.NegotiatedProtocol, want_alpn) << c.name;
    ASSERT_EQ(cs.PeerCertificates.size(), 1u);
    EXPECT_EQ(CommonName(cs.PeerCertificates[0]), "example.test");

    // Data both ways, larger than one record, while the other side writes too.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    std::string got_by_server, got_by_client;
    auto drain = [](common::tls::Conn& c, std::string& out, size_t want) {
      std::vector<uint8_t> buf(8192);
      while (out.size() < want) {
        auto [n, err] = c.Read(io::Bytes(buf.data(), buf.size()));
        if (err) break;
        out.append(reinterpret_cast<char*>(buf.data()), n);
      }
    };
    auto bytes = io::ConstBytes(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    std::thread sr([&] { drain(**s.server, got_by_server, big.size()); });
    std::thread cr([&] { drain(**s.client, got_by_client, big.size()); });
    std::thread sw([&] { EXPECT_EQ((*s.server)->Write(bytes).n, big.size()); });
    EXPECT_EQ((*s.client)->Write(bytes).n, big.size());
    sw.join();
    sr.join();
    cr.join();
    EXPECT_EQ(got_by_server, big) << c.name;
    EXPECT_EQ(got_by_client, big) << c.name;

    // A close sends the alert: the other side reads a clean end.
    std::thread closer([&] { (void)(*s.client)->Close(); });
    uint8_t one;
    auto end = (*s.server)->Read(io::Bytes(&one, 1));
    closer.join();
    EXPECT_TRUE(Is(end.err, common::exceptions::ErrEOF())) << c.name << ": " << Text(end.err);
    (void)(*s.server)->Close();
  }
}

TEST(Handshake, SelfSignedServerMakesCertificateForAskedName) {
  option::InboundTLSOptions o;
  o.Enabled = true;
  o.Insecure = true;
  auto server = NewSTDServer(runtime::Background(), nullptr, o);
  ASSERT_TRUE(server.Ok()) << Text(server.Err());
  for (std::string name : {"first.test", "second.test"}) {
    auto c = ClientOptions(name, nullptr);
    c.Insecure = true;
    auto client = NewSTDClient(runtime::Background(), "", c);
    ASSERT_TRUE(client.Ok());
    auto before = runtime::SystemClock().Wall();
    Session s = Handshake(**client, **server);
    ASSERT_TRUE(s.client.Ok()) << Text(s.client.Err());
    auto certs = (*s.client)->ConnectionState().PeerCertificates;
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(CommonName(certs[0]), name);
    const unsigned char* p = certs[0].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
    ASSERT_NE(x, nullptr);
    time_t t = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    int day = 0, sec = 0;
    ASN1_TIME* at = ASN1_TIME_new();
    ASN1_TIME_set(at, t);
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, at, X509_get0_notAfter(x)), 1);
    EXPECT_NEAR(day * 86400 + sec, 3600, 60);
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, at, X509_get0_notBefore(x)), 1);
    EXPECT_NEAR(day * 86400 + sec, -3600, 60);
    ASN1_TIME_free(at);
    X509_free(x);
    s.Drop();
  }
}

// A peer that never answers: the handshake ends when the bound passes on the
// context's clock, with the context's error.
TEST(Handshake, FixedTimeBound) {
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  auto client = NewSTDClient(ctx, "", ClientOptions("example.test", nullptr));
  ASSERT_TRUE(client.Ok());
  auto [a, b] = common::pipe::Pipe();
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    // Wait (bounded) until the handshake's bound is armed, then pass it.
    for (int i = 0; i < 5000 && clock.PendingTimers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.Advance(kHandshakeTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(done.load());
    clock.Advance(std::chrono::milliseconds(1));
  });
  auto r = tls::ClientHandshake(ctx, a, **client);
  done = true;
  ticker.join();
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(Is(r.Err(), ErrDeadlineExceeded())) << r.Err().Text();
  (void)a->Close();

  // A cancelled context stops it the same way.
  auto [c2, d2] = common::pipe::Pipe();
  auto [cctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto r2 = tls::ClientHandshake(cctx, c2, **client);
  canceller.join();
  ASSERT_FALSE(r2.Ok());
  EXPECT_TRUE(Is(r2.Err(), common::exceptions::ErrCanceled())) << r2.Err().Text();
  (void)c2->Close();
}

// ---- real peers: openssl s_server and s_client on loopback ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout and stderr
  std::string seen;

  explicit Child(const std::vector<std::string>& argv) {
    int to[2], from[2];
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_adddup2(&fa, from[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    ::close(out);
  }
  void Send(const std::string& s) { EXPECT_EQ(::write(in, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    ::close(in);
    in = -1;
  }
  // Reads output until it holds text (bounded: about 10 s).
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 1000; i++) {
      if (seen.find(text) != std::string::npos) return true;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n > 0) {
        seen.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen.find(text) != std::string::npos;
  }
};

uint16_t FreePort() {
  auto l = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
  EXPECT_TRUE(l.Ok());
  uint16_t port = (*l)->LocalAddress().Port();
  (void)(*l)->Close();
  return port;
}

Result<std::shared_ptr<common::socket::StreamConn>> DialWhenUp(uint16_t port) {
  Result<std::shared_ptr<common::socket::StreamConn>> r = common::exceptions::New("not tried");
  for (int i = 0; i < 500; i++) {
    r = common::socket::DialTCP(common::socket::Address::Loopback4(port));
    if (r.Ok()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return r;
}

TEST(OpenSSLPeers, OurClientAgainstSServer) {
  TempDir dir;
  CertificatePEM fallback = MakeCert("fallback.test"), named = MakeCert("example.test");
  Write(dir.path / "fallback.pem", fallback.certificate);
  Write(dir.path / "fallback.key", fallback.key);
  Write(dir.path / "named.pem", named.certificate);
  Write(dir.path / "named.key", named.key);
  std::string roots = Write(dir.path / "roots.pem", fallback.certificate + named.certificate);

  uint16_t port = FreePort();
  // The named certificate is served only to a ClientHello that names it.
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                (dir.path / "fallback.pem").string(), "-key", (dir.path / "fallback.key").string(), "-servername",
                "example.test", "-cert2", (dir.path / "named.pem").string(), "-key2",
                (dir.path / "named.key").string(), "-alpn", "h2,http/1.1", "-rev"});

  struct Case {
    std::string name;
    bool disable_sni;
    std::string want_cn;
    std::string want_alpn;
  };
  // s_server answers ALPN only from its first context, not the one it
  // switches to for the named certificate.
  for (const auto& c : {Case{"example.test", false, "example.test", ""},
                        Case{"fallback.test", true, "fallback.test", "http/1.1"}}) {
    option::OutboundTLSOptions o;
    o.ServerName = c.name;
    o.CertificatePath = roots;
    o.DisableSNI = c.disable_sni;
    o.ALPN = {"x-none", "http/1.1"};
    auto config = NewSTDClient(runtime::Background(), "127.0.0.1", o);
    ASSERT_TRUE(config.Ok()) << Text(config.Err());
    auto tcp = DialWhenUp(port);
    ASSERT_TRUE(tcp.Ok()) << Text(tcp.Err()) << server.seen;
    auto conn = tls::ClientHandshake(runtime::Background(), *tcp, **config);
    ASSERT_TRUE(conn.Ok()) << c.name << ": " << Text(conn.Err());
    auto st = (*conn)->ConnectionState();
    EXPECT_EQ(st.NegotiatedProtocol, c.want_alpn) << c.name;
    ASSERT_FALSE(st.PeerCertificates.empty());
    EXPECT_EQ(CommonName(st.PeerCertificates[0]), c.want_cn);

    std::string line = "velkor\n";
    auto w = (*conn)->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    ASSERT_FALSE(w.err) << Text(w.err);
    std::string got;
    uint8_t buf[256];
    (void)(*conn)->SetReadDeadline(runtime::SystemClock().Now() + std::chrono::seconds(10));
    for (int i = 0; i < 20 && got.find("roklev") == std::string::npos; i++) {
      auto [n, err] = (*conn)->Read(io::Bytes(buf, sizeof buf));
      if (err) break;
      got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_NE(got.find("roklev"), std::string::npos) << got;
    (void)(*conn)->Close();
  }
}

TEST(OpenSSLPeers, SClientAgainstOurServer) {
  TempDir dir;
  CertificatePEM cert = MakeCert("example.test");
  std::string ca = Write(dir.path / "ca.pem", cert.certificate);
  auto server = NewSTDServer(runtime::Background(), nullptr, ServerOptions(cert, {"h2"}));
  ASSERT_TRUE(server.Ok()) << Text(server.Err());
  auto listener = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(listener.Ok());
  uint16_t port = (*listener)->LocalAddress().Port();

  common::tls::ConnState seen;
  std::string got;
  std::thread serve([&] {
    auto tcp = (*listener)->Accept();
    ASSERT_TRUE(tcp.Ok());
    auto conn = tls::ServerHandshake(runtime::Background(), *tcp, **server);
    ASSERT_TRUE(conn.Ok()) << Text(conn.Err());
    seen = (*conn)->ConnectionState();
    uint8_t buf[256];
    while (got.find('\n') == std::string::npos) {
      auto [n, err] = (*conn)->Read(io::Bytes(buf, sizeof buf));
      if (err) break;
      got.append(reinterpret_cast<char*>(buf), n);
    }
    std::string reply = "pong from velkor\n";
    (void)(*conn)->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    (void)(*conn)->Close();
  });

  Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
                "example.test", "-alpn", "h2", "-CAfile", ca, "-verify_return_error", "-verify_hostname",
                "example.test", "-ign_eof"});
  client.Send("ping\n");
  EXPECT_TRUE(client.WaitFor("pong from velkor")) << client.seen;
  serve.join();
  EXPECT_TRUE(client.WaitFor("Verify return code: 0 (ok)")) << client.seen;
  EXPECT_NE(client.seen.find("ALPN protocol: h2"), std::string::npos) << client.seen;
  EXPECT_EQ(got, "ping\n");
  EXPECT_EQ(seen.ServerName, "example.test");
  EXPECT_EQ(seen.NegotiatedProtocol, "h2");
  (void)(*listener)->Close();
}

// ---- certificate reload ----

struct Recorder final : common::logger::Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
  }
  bool WaitFor(const std::string& text, int tries) {
    for (int i = 0; i < tries; i++) {
      {
        std::lock_guard lock(mu);
        for (const auto& l : lines) {
          if (l == text) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(Reload, ChangedFilesReplaceTheServedCertificate) {
  TempDir dir;
  CertificatePEM first = MakeCert("first.test"), second = MakeCert("second.test");
  std::string cert_path = Write(dir.path / "cert.pem", first.certificate);
  std::string key_path = Write(dir.path / "key.pem", first.key);
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  auto log = std::make_shared<Recorder>();
  option::InboundTLSOptions o;
  o.Enabled = true;
  o.CertificatePath = cert_path;
  o.KeyPath = key_path;
  auto server = NewSTDServer(ctx, log, o);
  ASSERT_TRUE(server.Ok()) << Text(server.Err());
  ASSERT_FALSE((*server)->Start());

  auto served = [&] {
    auto c = ClientOptions("x", nullptr);
    c.Insecure = true;
    auto client = NewSTDClient(runtime::Background(), "", c);
    Session s = Handshake(**client, **server);
    if (!s.client.Ok()) return std::string("handshake failed: ") + s.client.Err().Text();
    std::string cn = CommonName((*s.client)->ConnectionState().PeerCertificates.at(0));
    s.Drop();
    return cn;
  };
  // Moves the fake clock past the settle time until the log shows text
  // (bounded), however late the kernel reports the change.
  auto settle = [&](const std::string& text) {
    for (int i = 0; i < 500; i++) {
      clock.Advance(internal::kSettleTime);
      if (log->WaitFor(text, 2)) return true;
    }
    return false;
  };
  EXPECT_EQ(served(), "first.test");

  // A certificate that does not match the key: logged, the old pair stays.
  Write(dir.path / "cert.pem", second.certificate);
  EXPECT_TRUE(settle("reload certificate: reload key pair: tls: private key does not match public key"));
  EXPECT_EQ(served(), "first.test");

  // Then the matching key: the new pair is served.
  Write(dir.path / "key.pem", second.key);
  EXPECT_TRUE(settle("reloaded TLS certificate"));
  EXPECT_EQ(served(), "second.test");
  EXPECT_FALSE((*server)->Close());
}

}  // namespace
}  // namespace velkor::tls
