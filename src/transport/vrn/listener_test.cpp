#include "transport/vrn/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "transport/vrn/cipher/crypt.h"
#include "transport/vrn/mem_conn_test.h"
#include "transport/vrn/snmp.h"

namespace velkor::transport::vrn {
namespace {

using common::exceptions::ErrClosedPipe;
using testing::Addr;
using testing::Eventually;
using testing::In;
using testing::MemConn;
using Bytes = std::vector<uint8_t>;

const Socksaddr kClient = Addr("10.0.0.1", 1000), kServer = Addr("10.0.0.2", 2000);

std::string ReadText(UDPSession& s) {
  (void)s.SetReadDeadline(In(10000));
  Bytes buf(2048);
  auto r = s.Read(buf);
  if (!r.Ok()) return "error: " + r.err.String();
  return std::string(buf.begin(), buf.begin() + r.n);
}

Bytes Text(std::string_view t) { return Bytes(t.begin(), t.end()); }

struct MemListener : ::testing::Test {
  void SetUp() override {
    auto [x, y] = MemConn::Pair(kClient, kServer);
    cc = x;
    cs = y;
    l = Listener::ServeConn(nullptr, 0, 0, cs, false);
  }
  void TearDown() override {
    if (client) (void)client->Close();
    (void)l->Close();
    (void)cs->Close();  // ends the read task
  }
  std::shared_ptr<MemConn> cc, cs;
  std::shared_ptr<Listener> l;
  std::shared_ptr<UDPSession> client;
};

TEST_F(MemListener, AcceptsOneSessionPerPeerAndForgetsItOnClose) {
  Snmp& snmp = DefaultSnmp();
  const uint64_t passive = snmp.PassiveOpens.load();
  client = NewUDPSession(77, cc, false, kServer);
  ASSERT_TRUE(client->Write(Text("hello")).Ok());
  (void)l->SetDeadline(In(10000));
  auto s = l->AcceptVrn();
  ASSERT_TRUE(s.Ok()) << s.Err().String();
  EXPECT_EQ((*s)->GetConv(), 77u);
  EXPECT_EQ((*s)->RemoteAddr().String(), kClient.String());
  EXPECT_EQ(snmp.PassiveOpens.load(), passive + 1);
  EXPECT_EQ(ReadText(**s), "hello");
  ASSERT_TRUE((*s)->Write(Text("world")).Ok());
  EXPECT_EQ(ReadText(*client), "world");
  // More from the same peer goes to the same session.
  ASSERT_TRUE(client->Write(Text("again")).Ok());
  EXPECT_EQ(ReadText(**s), "again");
  // A session of a listener leaves it, and owns no socket options.
  EXPECT_TRUE((*s)->SetDSCP(46).SameAs(ErrInvalidOperation()));
  EXPECT_TRUE((*s)->SetReadBuffer(1 << 16).SameAs(ErrInvalidOperation()));
  EXPECT_TRUE((*s)->Close().IsNil());
  EXPECT_FALSE(l->CloseSession(kClient));
  // The peer's next datagram starts a new session.
  ASSERT_TRUE(client->Write(Text("anew")).Ok());
  auto s2 = l->Accept();
  ASSERT_TRUE(s2.Ok()) << s2.Err().String();
  EXPECT_NE(s2->get(), static_cast<common::network::Conn*>(s->get()));
  EXPECT_TRUE((*s2)->Close().IsNil());
  EXPECT_EQ(snmp.PassiveOpens.load(), passive + 2);
}

TEST_F(MemListener, DeadlinesAndClose) {
  // A parity frame from an unknown peer names no conversation: no session.
  Bytes parity(30, 0);
  parity[4] = 0xF2;
  cs->Inject(parity, Addr("10.0.0.9", 9));
  (void)l->SetReadDeadline(In(50));
  auto t0 = std::chrono::steady_clock::now();
  auto s = l->AcceptVrn();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  ASSERT_FALSE(s.Ok());
  EXPECT_TRUE(s.Err().SameAs(ErrTimeout()));
  EXPECT_EQ(s.Err().Text(), "timeout");
  EXPECT_TRUE(common::exceptions::IsTimeout(s.Err()));
  // A past deadline fails at once; none waits until Close.
  (void)l->SetDeadline(In(-1));
  EXPECT_TRUE(l->AcceptVrn().Err().SameAs(ErrTimeout()));
  (void)l->SetDeadline({});
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(l->Close().IsNil());
  });
  s = l->AcceptVrn();
  closer.join();
  EXPECT_TRUE(s.Err().SameAs(ErrClosedPipe()));
  EXPECT_TRUE(l->Close().SameAs(ErrClosedPipe()));
  EXPECT_TRUE(l->AcceptVrn().Err().SameAs(ErrClosedPipe()));
}

TEST_F(MemListener, SettingsWithoutASocket) {
  EXPECT_TRUE(l->SetWriteDeadline(In(10)).SameAs(ErrInvalidOperation()));
  EXPECT_TRUE(l->SetDSCP(46).SameAs(ErrInvalidOperation()));
  EXPECT_TRUE(l->SetReadBuffer(1 << 16).SameAs(ErrInvalidOperation()));
  EXPECT_TRUE(l->SetWriteBuffer(1 << 16).SameAs(ErrInvalidOperation()));
  EXPECT_FALSE(l->CloseSession(Addr("10.0.0.9", 9)));
  EXPECT_EQ(l->Addr().String(), kServer.String());
  bool ran = false;
  EXPECT_TRUE(l->Control([&](common::network::PacketConn& c) {
                 ran = &c == cs.get();
                 return Error();
               }).IsNil());
  EXPECT_TRUE(ran);
}

TEST_F(MemListener, ReadErrorEndsAccepting) {
  (void)cs->Close();
  auto s = l->AcceptVrn();
  ASSERT_FALSE(s.Ok());
  EXPECT_TRUE(s.Err().SameAs(common::exceptions::ErrNetClosed())) << s.Err().String();
}

// Several clients over real UDP on loopback, with FEC and the AEAD framing
// on both ends; the listener's sessions echo.
// A peer's address is whatever a datagram claims: forged first datagrams
// from many sources must neither grow the table past its bound nor keep
// sessions (and their tasks) that never hear from their peer again.
struct BoundedListener : ::testing::Test {
  void SetUp() override {
    auto [x, y] = MemConn::Pair(kClient, kServer);
    cc = x;
    cs = y;
    l = Listener::ServeConn(nullptr, 0, 0, cs, false,
                            {.idleTimeout = std::chrono::seconds(30), .maxSessions = 4, .clock = &clock});
  }
  void TearDown() override {
    (void)l->Close();
    (void)cs->Close();
  }
  // A first push segment of conversation 5, as any forger can write it.
  void Forge(const Socksaddr& from) {
    Bytes seg(24, 0);
    seg[0] = 5;
    seg[4] = 81;
    cs->Inject(seg, from);
  }
  static Socksaddr Source(int i) { return Addr("198.51.100.7", uint16_t(10000 + i)); }
  // Outlives the listener's sweep task, which ends after Close on its own.
  static runtime::FakeClock& Clock() {
    static auto* clock = new runtime::FakeClock;
    return *clock;
  }
  runtime::FakeClock& clock = Clock();
  std::shared_ptr<MemConn> cc, cs;
  std::shared_ptr<Listener> l;
};

TEST_F(BoundedListener, NewPeersBeyondTheBoundAreRefused) {
  for (int i = 0; i < 10; i++) Forge(Source(i));
  ASSERT_TRUE(Eventually([&] { return l->Stats().refused == 6; })) << l->Stats().refused;
  EXPECT_EQ(l->Stats().sessions, 4u);
  // A known peer still gets through at the bound.
  Forge(Source(0));
  Forge(Source(11));
  ASSERT_TRUE(Eventually([&] { return l->Stats().refused == 7; }));
  EXPECT_EQ(l->Stats().sessions, 4u);
}

TEST_F(BoundedListener, IdleSessionsEndWithoutNewTraffic) {
  for (int i = 0; i < 3; i++) Forge(Source(i));
  ASSERT_TRUE(Eventually([&] { return l->Stats().sessions == 3; }));
  (void)l->SetDeadline(In(10000));
  auto accepted = l->AcceptVrn();
  ASSERT_TRUE(accepted.Ok());
  ASSERT_EQ((*accepted)->RemoteAddr().String(), Source(0).String());
  clock.Advance(std::chrono::seconds(20));
  Forge(Source(1));  // source 1 stays alive
  Forge(Source(3));  // read in order after it: once it has a session, source 1 was seen
  ASSERT_TRUE(Eventually([&] { return l->Stats().sessions == 4; }));
  clock.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(Eventually([&] { return l->Stats().expired == 2; })) << l->Stats().expired;
  EXPECT_EQ(l->Stats().sessions, 2u);
  // The accepted session was one of them: its reader learns it at once.
  (void)(*accepted)->SetReadDeadline(In(10000));
  Bytes buf(64);
  EXPECT_TRUE((*accepted)->Read(buf).err.SameAs(ErrClosedPipe()));
  // Its peer's next datagram opens a new session.
  Forge(Source(0));
  ASSERT_TRUE(Eventually([&] { return l->Stats().sessions == 3; }));
  // With no traffic at all, the rest go within the time-out and a tick.
  clock.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(Eventually([&] { return l->Stats().sessions == 0; })) << l->Stats().sessions;
  EXPECT_EQ(l->Stats().expired, 5u);
}

class UDPListener : public ::testing::TestWithParam<const char*> {};

std::shared_ptr<common::bufio::ExtendedUDPConn> Socket(const char* ip) {
  auto conn = common::socket::ListenUDP(*common::socket::Address::Parse(ip, 0));
  EXPECT_TRUE(conn.Ok()) << conn.Err().String();
  return conn.Ok() ? std::make_shared<common::bufio::ExtendedUDPConn>(*conn) : nullptr;
}

std::shared_ptr<cipher::BlockCrypt> Key() {
  return std::shared_ptr<cipher::BlockCrypt>(*cipher::AEADCrypt::NewAES128GCM(Bytes(16, 0x11)));
}

TEST_P(UDPListener, EchoesSeveralClients) {
  auto server = Socket(GetParam());
  ASSERT_TRUE(server);
  auto l = Listener::ServeConn(Key(), 3, 2, server, true);
  EXPECT_TRUE(l->SetDSCP(46).IsNil());
  EXPECT_TRUE(l->SetReadBuffer(1 << 20).IsNil());
  EXPECT_TRUE(l->SetWriteBuffer(1 << 20).IsNil());

  // Accepts three sessions and echoes on each until it is closed.
  std::vector<std::shared_ptr<UDPSession>> accepted;
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    (void)l->SetDeadline(In(10000));
    for (int i = 0; i < 3; i++) {
      auto s = l->AcceptVrn();
      if (!s.Ok()) break;
      accepted.push_back(*s);
      echoes.emplace_back([s = *s] {
        Bytes buf(2048);
        for (;;) {
          auto r = s->Read(buf);
          if (!r.Ok() || !s->Write(common::io::ConstBytes(buf.data(), r.n)).Ok()) break;
        }
      });
    }
  });

  std::vector<std::shared_ptr<UDPSession>> clients;
  for (uint32_t i = 0; i < 3; i++) {
    auto sock = Socket(GetParam());
    ASSERT_TRUE(sock);
    clients.push_back(NewUDPSession(100 + i, 3, 2, sock, true, server->LocalAddr(), Key()));
    clients.back()->SetNoDelay(1, 10, 1, 1);
  }
  for (int round = 0; round < 20; round++) {
    for (size_t i = 0; i < clients.size(); i++) {
      std::string m = "client " + std::to_string(i) + " round " + std::to_string(round);
      ASSERT_TRUE(clients[i]->Write(Text(m)).Ok());
      ASSERT_EQ(ReadText(*clients[i]), m);
    }
  }
  acceptor.join();
  ASSERT_EQ(accepted.size(), 3u);
  std::map<std::string, uint32_t> convs;
  for (auto& s : accepted) convs[s->RemoteAddr().String()] = s->GetConv();
  for (auto& c : clients) EXPECT_EQ(convs[c->LocalAddr().String()], c->GetConv());
  for (auto& s : accepted) (void)s->Close();
  for (auto& t : echoes) t.join();
  for (auto& c : clients) (void)c->Close();
  EXPECT_TRUE(l->Close().IsNil());
  EXPECT_TRUE(l->Close().SameAs(ErrClosedPipe()));
  // Every task of the listener and its sessions ends once they are closed:
  // each holds what it runs on.
  std::vector<std::weak_ptr<void>> held{l};
  for (auto& s : accepted) held.push_back(s);
  for (auto& c : clients) held.push_back(c);
  l.reset();
  accepted.clear();
  clients.clear();
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(held.begin(), held.end(), [](auto& w) { return w.expired(); });
  }));
}

INSTANTIATE_TEST_SUITE_P(Loopback, UDPListener, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace velkor::transport::vrn
