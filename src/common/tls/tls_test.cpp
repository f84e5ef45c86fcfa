/*
 * Checks which route the two handshake functions take and what they leave behind, without any real
 * TLS. The fake configurations wrap a plain stream in a fake TLS stream, hand it a preset
 * handshake result and count the calls. Each test then looks at the counters, the error, the
 * closed flag or the exposed stream.
 */
#include "common/tls/tls.h"

#include <gtest/gtest.h>

#include "common/exceptions/exceptions.h"

namespace velkor::common::tls {
namespace {

using exceptions::New;

// A stream that records whether it was closed.
struct Plain : network::Conn {
  bool closed = false;
  io::IoResult Read(io::Bytes) override { return {0, exceptions::ErrEOF()}; }
  io::IoResult Write(io::ConstBytes p) override { return {p.size(), Error()}; }
  Error Close() override {
    closed = true;
    return Error();
  }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return Error(); }
  Error SetReadDeadline(runtime::MonoTime) override { return Error(); }
  Error SetWriteDeadline(runtime::MonoTime) override { return Error(); }
};

// Passes reads, writes and Close through to inner. The stored error is the handshake's whole
// outcome, and a default one means success.
struct FakeTLS : Conn {
  std::shared_ptr<network::Conn> inner;
  Error handshake;
  io::IoResult Read(io::Bytes p) override { return inner->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return inner->Write(p); }
  Error Close() override { return inner->Close(); }
  metadata::Socksaddr LocalAddr() const override { return {}; }
  metadata::Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return Error(); }
  Error SetReadDeadline(runtime::MonoTime) override { return Error(); }
  Error SetWriteDeadline(runtime::MonoTime) override { return Error(); }
  ConnState ConnectionState() override { return {}; }
  Error HandshakeContext(const runtime::Context&) override { return handshake; }
  Object* NetConn() const override { return inner.get(); }
};

// Base is the interface to imitate, so one body serves plain, compat and server configurations and
// the dynamic casts still see the right type.
template <class Base>
struct FakeConfig : Base {
  int client_calls = 0;
  Error handshake;
  Result<std::shared_ptr<Conn>> Wrap(std::shared_ptr<network::Conn> c) {
    // Counts server wraps too, because ServerCfg::Server also comes through here.
    client_calls++;
    auto t = std::make_shared<FakeTLS>();
    t->inner = std::move(c);
    // Copied when the stream is made, so a test has to set the configuration's error before it
    // starts the handshake.
    t->handshake = handshake;
    return std::shared_ptr<Conn>(t);
  }
  Result<std::shared_ptr<Conn>> Client(std::shared_ptr<network::Conn> c) override { return Wrap(std::move(c)); }
  std::shared_ptr<Config> Clone() override { return nullptr; }
  std::vector<std::string> NextProtos() override { return {}; }
  Result<ssl_ctx_st*> STDConfig() override { return New("none"); }
  std::string ServerName() override { return ""; }
  void SetNextProtos(std::vector<std::string>) override {}
  void SetServerName(std::string) override {}
};

// Fails with an error of its own, which shows that the result came from this method.
struct Compat : FakeConfig<ConfigCompat> {
  int own_calls = 0;
  Result<std::shared_ptr<Conn>> ClientHandshake(const runtime::Context&, std::shared_ptr<network::Conn>) override {
    own_calls++;
    return New("own handshake");
  }
};

struct ServerCfg : FakeConfig<ServerConfig> {
  Error Close() override { return Error(); }
  Result<std::shared_ptr<Conn>> Server(std::shared_ptr<network::Conn> c) override { return Wrap(std::move(c)); }
  Error Start() override { return Error(); }
};

TEST(Handshake, CompatConfigRunsItsOwnHandshake) {
  Compat config;
  auto r = ClientHandshake(runtime::Context(), std::make_shared<Plain>(), config);
  EXPECT_EQ(r.Err().Text(), "own handshake") << "errors come back unwrapped";
  EXPECT_EQ(config.own_calls, 1);
  EXPECT_EQ(config.client_calls, 0);
}

TEST(Handshake, FailureLeavesUnderlyingOpen) {
  FakeConfig<Config> config;
  config.handshake = New("bad certificate");
  auto plain = std::make_shared<Plain>();
  auto r = ClientHandshake(runtime::Context(), plain, config);
  EXPECT_EQ(r.Err().Text(), "bad certificate");
  // The fake stream forwards Close, so closing either layer on the failure path would have set
  // this flag.
  EXPECT_FALSE(plain->closed);
}

TEST(Handshake, SuccessExposesTheWrappedStream) {
  ServerCfg config;
  auto plain = std::make_shared<Plain>();
  auto r = ServerHandshake(runtime::Context(), plain, config);
  ASSERT_TRUE(r.Ok());
  // Compares addresses: the stream exposed must be the very object passed in.
  EXPECT_EQ((*r)->NetConn(), plain.get());
  EXPECT_EQ(config.client_calls, 1);
}

}  // namespace
}  // namespace velkor::common::tls
