#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "common/socket/socket.h"
#include "dns/dns_testing.h"
#include "dns/client.h"
#include "dns/transport/udp.h"
#include "dns/transport/udp_watch.h"

namespace velkor::dns::transport {
namespace {

using namespace dns::testing;
using common::socket::Address;
using common::netip::Addr;
using message::NewA;

// A UDP upstream on loopback driven by a script: for each query it returns
// the datagrams to send back (possibly none, or bytes that are no message).
class ScriptedUDP {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const Msg& query)>;
  explicit ScriptedUDP(Script script) : script_(std::move(script)) {
    sock_ = common::socket::ListenUDP(Address::Loopback4(0)).Value();
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65535);
      while (true) {
        Address from;
        auto r = sock_->ReadFromAddress(buf, &from);
        if (r.err) return;
        queries++;
        auto q = message::Unpack({buf.data(), r.n});
        if (!q.Ok()) continue;
        for (const auto& d : script_(*q)) (void)sock_->WriteToAddress(d, from);
      }
    });
  }
  ~ScriptedUDP() {
    (void)sock_->Close();
    thread_.join();
  }
  common::metadata::Socksaddr Addr() const { return common::socket::ToSocksaddr(sock_->LocalAddress()); }
  std::atomic<int> queries{0};

 private:
  Script script_;
  std::shared_ptr<common::socket::UDPConn> sock_;
  std::thread thread_;
};

std::vector<uint8_t> Pack(const Msg& m) { return m.Pack().Value(); }
Msg Reply(const Msg& q, const char* ip) { return Answer(q, {NewA(q.Question[0].Name, 60, IP(ip))}); }

std::shared_ptr<UDPTransport> NewTransport(const common::metadata::Socksaddr& server) {
  return NewUDPRaw(nullptr, TransportAdapter("udp", "test", {}), NewPlainDialer(), server);
}

runtime::Context Timeout(std::chrono::milliseconds d) { return runtime::WithTimeout(runtime::Background(), d).first; }

// The exchange waiting on the caller's task, or (the parameter) waiting in
// the shared watch with no task of its own: both must answer alike.
class UDPForms : public ::testing::TestWithParam<bool> {
 protected:
  Result<Msg> Ex(const std::shared_ptr<UDPTransport>& t, const runtime::Context& ctx, const Msg& m) {
    if (!GetParam()) return t->Exchange(ctx, m);
    auto got = std::make_shared<std::promise<Result<Msg>>>();
    auto future = got->get_future();
    if (!t->ExchangeAsync(ctx, m, [got](Result<Msg> r) { got->set_value(std::move(r)); })) {
      return common::exceptions::New("no exchange without a task");
    }
    return future.get();
  }
  Result<Msg> ClientEx(Client& client, const runtime::Context& ctx, const std::shared_ptr<UDPTransport>& t,
                       const Msg& m) {
    if (!GetParam()) return client.Exchange(ctx, t, m, {}, nullptr);
    auto got = std::make_shared<std::promise<Result<Msg>>>();
    auto future = got->get_future();
    client.ExchangeAsync(ctx, t, m, {}, nullptr, [got](Result<Msg> r) { got->set_value(std::move(r)); });
    return future.get();
  }
};
INSTANTIATE_TEST_SUITE_P(Waiting, UDPForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTheWatch" : "OnTheTask"; });

// Two queries at once, each on a port of its own, answered in reverse order;
// an answer that reaches the other query's socket is not taken there.
TEST(UDPTransport, AnswersFindTheirQueries) {
  auto sock = common::socket::ListenUDP(Address::Loopback4(0)).Value();
  std::vector<std::pair<Msg, Address>> held;
  std::thread server([&] {
    std::vector<uint8_t> buf(2048);
    while (held.size() < 2) {
      Address from;
      auto r = sock->ReadFromAddress(buf, &from);
      if (r.err) return;
      auto q = message::Unpack({buf.data(), r.n});
      if (q.Ok()) held.emplace_back(*q, from);
    }
    for (int i = 1; i >= 0; i--) {
      const auto& [q, from] = held[i];
      Msg reply = Reply(q, q.Question[0].Name == "one.example." ? "1.1.1.1" : "2.2.2.2");
      (void)sock->WriteToAddress(Pack(reply), held[1 - i].second);  // the other query's port
      (void)sock->WriteToAddress(Pack(reply), from);
    }
  });
  auto t = NewTransport(common::socket::ToSocksaddr(sock->LocalAddress()));
  Result<Msg> one = common::exceptions::New("unset"), two = common::exceptions::New("unset");
  std::thread a([&] { one = t->Exchange(Timeout(std::chrono::seconds(5)), Query("one.example", message::TypeA, 1)); });
  std::thread b([&] { two = t->Exchange(Timeout(std::chrono::seconds(5)), Query("two.example", message::TypeA, 1)); });
  a.join();
  b.join();
  server.join();
  ASSERT_TRUE(one.Ok()) << one.Err().Text();
  ASSERT_TRUE(two.Ok()) << two.Err().Text();
  EXPECT_EQ(one->Hdr.Id, 1);
  EXPECT_EQ(one->Answer[0].As<message::A>()->Addr, IP("1.1.1.1"));
  EXPECT_EQ(two->Answer[0].As<message::A>()->Addr, IP("2.2.2.2"));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_NE(held[0].first.Hdr.Id, held[1].first.Hdr.Id);
  EXPECT_NE(held[0].second.Port(), held[1].second.Port());
}

TEST_P(UDPForms, ForgedAndMalformedAnswersAreDropped) {
  ScriptedUDP server([&](const Msg& q) -> std::vector<std::vector<uint8_t>> {
    Msg wrong_id = Reply(q, "6.6.6.6");
    wrong_id.Hdr.Id = q.Hdr.Id ^ 0x5a5a;
    Msg wrong_question = Reply(q, "6.6.6.7");
    wrong_question.Question[0].Name = "evil.example.";
    Msg wrong_type = Reply(q, "6.6.6.8");
    wrong_type.Question[0].Qtype = message::TypeAAAA;
    Msg not_response = Reply(q, "6.6.6.9");
    not_response.Hdr.Response = false;
    Msg good = Reply(q, "1.2.3.4");
    good.Question[0].Name = "GOOD.example.";  // letter case may differ
    return {{0xde, 0xad}, Pack(wrong_id), Pack(wrong_question), Pack(wrong_type), Pack(not_response),
            std::vector<uint8_t>(40, 0xff), Pack(good)};
  });
  auto t = NewTransport(server.Addr());
  // Through the client: only the real answer reaches the caller and the cache.
  Client client({});
  auto r = ClientEx(client, Timeout(std::chrono::seconds(5)), t, Query("good.example", message::TypeA, 9));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Hdr.Id, 9);
  EXPECT_EQ(r->Answer[0].As<message::A>()->Addr, IP("1.2.3.4"));
  EXPECT_EQ(client.LookupCache("good.example", 3), std::vector<common::netip::Addr>{IP("1.2.3.4")});
  // The receive task may still be reading the tail; all six are dropped.
  for (int i = 0; i < 200 && t->Dropped() < 6; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t->Dropped(), 6u);
  // The socket survives: the next query works.
  ASSERT_TRUE(Ex(t, Timeout(std::chrono::seconds(5)), Query("good.example", message::TypeA)).Ok());
}

TEST_P(UDPForms, TimeoutCloseAndReceiveSize) {
  std::atomic<bool> answer{false};
  ScriptedUDP server([&](const Msg& q) -> std::vector<std::vector<uint8_t>> {
    if (q.Question[0].Name == "slow.example." && !answer) return {};
    if (q.Question[0].Name == "huge.example.") {
      Msg m = Answer(q, {});
      for (int i = 0; i < 100; i++) m.Answer.push_back(NewA("huge.example.", 60, Addr::V4(10, 0, uint8_t(i / 256), uint8_t(i))));
      return {Pack(m)};
    }
    return {Pack(Reply(q, "1.2.3.4"))};
  });
  auto t = NewTransport(server.Addr());
  // One query's deadline fails only that query.
  Result<Msg> waiting = common::exceptions::New("unset");
  std::thread w([&] { waiting = Ex(t, Timeout(std::chrono::seconds(5)), Query("slow.example", message::TypeA)); });
  auto short_one = Ex(t, Timeout(std::chrono::milliseconds(50)), Query("slow.example", message::TypeA));
  ASSERT_FALSE(short_one.Ok());
  EXPECT_TRUE(common::exceptions::IsTimeout(short_one.Err()) || common::exceptions::IsCanceled(short_one.Err()))
      << short_one.Err().Text();
  // Raising the receive size fails nobody.
  Msg big = Query("huge.example", message::TypeA);
  big.SetEdns0(4096, false);
  auto huge = Ex(t, Timeout(std::chrono::seconds(5)), big);
  ASSERT_TRUE(huge.Ok()) << huge.Err().Text();
  EXPECT_EQ(huge->Answer.size(), 100u);  // about 2.8 KB: above the first 2048 bytes
  EXPECT_EQ(t->UDPSize(), 4096u);
  Msg smaller = Query("fast.example", message::TypeA);
  smaller.SetEdns0(1232, false);
  ASSERT_TRUE(Ex(t, Timeout(std::chrono::seconds(5)), smaller).Ok());
  EXPECT_EQ(t->UDPSize(), 4096u);
  // Close fails the waiting query with the closed error; the transport goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(t->Close());
  w.join();
  ASSERT_FALSE(waiting.Ok());
  EXPECT_EQ(waiting.Err().Text(), "file already closed");
  answer = true;
  ASSERT_TRUE(Ex(t, Timeout(std::chrono::seconds(5)), Query("slow.example", message::TypeA)).Ok());
}

// Hundreds of queries in flight at once without a task each: each holds a
// socket in the shared watch until the upstream, which answers only once
// all have come, answers them all; then no socket is left.
TEST(UDPTransport, HundredsInFlightWaitWithoutATaskEach) {
  constexpr int kQueries = 300;
  auto sock = common::socket::ListenUDP(Address::Loopback4(0)).Value();
  std::thread server([&] {
    std::vector<std::pair<Msg, Address>> held;
    std::vector<uint8_t> buf(2048);
    while (held.size() < kQueries) {
      Address from;
      auto r = sock->ReadFromAddress(buf, &from);
      if (r.err) return;
      auto q = message::Unpack({buf.data(), r.n});
      if (q.Ok()) held.emplace_back(*q, from);
    }
    for (const auto& [q, from] : held) (void)sock->WriteToAddress(Pack(Reply(q, "5.5.5.5")), from);
  });
  auto t = NewTransport(common::socket::ToSocksaddr(sock->LocalAddress()));
  auto threads = [] {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
  };
  const size_t before = threads();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Msg>> answers;
  for (int i = 0; i < kQueries; i++) {
    ASSERT_TRUE(t->ExchangeAsync(Timeout(std::chrono::seconds(30)),
                                 Query("q" + std::to_string(i) + ".example", message::TypeA, uint16_t(i)),
                                 [&](Result<Msg> r) {
                                   std::lock_guard lock(mu);
                                   answers.push_back(std::move(r));
                                   cv.notify_all();
                                 }));
  }
  // All of them are in flight at once here: the server answers none before.
  EXPECT_LE(threads(), before + 4);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == kQueries; }));
  std::set<uint16_t> ids;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.Ok()) << a.Err().Text();
    EXPECT_EQ(a->Answer[0].As<message::A>()->Addr, IP("5.5.5.5"));
    ids.insert(a->Hdr.Id);
  }
  EXPECT_EQ(ids.size(), size_t(kQueries));
  lock.unlock();
  server.join();
  EXPECT_EQ(DatagramWatch::Shared().Watching(), 0u);
}

// An off-path sender who learned the source port of an earlier query sprays
// forged answers, from the server's own address and port, at that port while
// a slow upstream has not answered the next query yet. Even the right ID
// must not land: the next query has a port of its own. A forged answer at
// the query's own port from another source port is not taken either.
TEST(UDPTransport, ForgedAnswersOnAnEarlierPortDoNotPoisonTheCache) {
  auto sock = common::socket::ListenUDP(Address::Loopback4(0)).Value();
  auto other = common::socket::ListenUDP(Address::Loopback4(0)).Value();
  std::vector<uint16_t> ports;
  std::thread server([&] {
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 2; i++) {
      Address from;
      auto r = sock->ReadFromAddress(buf, &from);
      if (r.err) return;
      auto q = message::Unpack({buf.data(), r.n});
      if (!q.Ok()) return;
      ports.push_back(from.Port());
      if (i == 0) {
        (void)sock->WriteToAddress(Pack(Reply(*q, "1.1.1.1")), from);
        continue;
      }
      Msg forged = Reply(*q, "6.6.6.6");
      forged.Answer[0].Hdr.Ttl = 86400;
      auto earlier = from.WithPort(ports[0]);
      for (uint32_t id = 0; id < 512; id++) {
        // The right ID first: the port is what must protect the query.
        forged.Hdr.Id = uint16_t(q->Hdr.Id + id);
        (void)sock->WriteToAddress(Pack(forged), earlier);
      }
      forged.Hdr.Id = q->Hdr.Id;
      (void)other->WriteToAddress(Pack(forged), from);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the spray lands first
      (void)sock->WriteToAddress(Pack(Reply(*q, "1.2.3.4")), from);
    }
  });
  auto t = NewTransport(common::socket::ToSocksaddr(sock->LocalAddress()));
  Client client({});
  auto first = client.Exchange(Timeout(std::chrono::seconds(5)), t, Query("first.example", message::TypeA), {}, nullptr);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  auto r = client.Exchange(Timeout(std::chrono::seconds(5)), t, Query("bank.example", message::TypeA), {}, nullptr);
  server.join();
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Answer[0].As<message::A>()->Addr, IP("1.2.3.4"));
  EXPECT_EQ(client.LookupCache("bank.example", 3), std::vector<common::netip::Addr>{IP("1.2.3.4")});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

// One TCP connection on loopback answering with the given frames.
class ScriptedTCP {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const Msg& query)>;
  explicit ScriptedTCP(Script script) : script_(std::move(script)) {
    listener_ = common::socket::ListenTCP(Address::Loopback4(0)).Value();
    thread_ = std::thread([this] {
      for (int i = 0; i < 8; i++) {
        auto c = listener_->Accept();
        if (!c.Ok()) return;
        auto q = ReadMessage(**c);
        if (!q.Ok()) continue;
        accepted++;
        for (const auto& frame : script_(*q)) (void)(*c)->Write(frame);
        (void)(*c)->Close();
      }
    });
  }
  ~ScriptedTCP() {
    (void)listener_->Close();
    thread_.join();
  }
  common::metadata::Socksaddr Addr() const { return common::socket::ToSocksaddr(listener_->LocalAddress()); }
  std::atomic<int> accepted{0};

 private:
  Script script_;
  std::shared_ptr<common::socket::TCPListener> listener_;
  std::thread thread_;
};

std::vector<uint8_t> Frame(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> out(m.size() + 2);
  out[0] = uint8_t(m.size() >> 8);
  out[1] = uint8_t(m.size());
  std::copy(m.begin(), m.end(), out.begin() + 2);
  return out;
}

TEST(TCPTransport, FramingAndForgedAnswers) {
  ScriptedTCP server([](const Msg& q) -> std::vector<std::vector<uint8_t>> {
    Msg forged = Reply(q, "6.6.6.6");
    forged.Hdr.Id ^= 1;
    return {Frame(Pack(forged)), Frame(Pack(Reply(q, "1.2.3.4")))};
  });
  TCPTransport t(TransportAdapter("tcp", "t", {}), NewPlainDialer(), server.Addr());
  auto r = t.Exchange(Timeout(std::chrono::seconds(5)), Query("a.example", message::TypeA, 3));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Answer[0].As<message::A>()->Addr, IP("1.2.3.4"));
}

TEST_P(UDPForms, TruncatedAnswerRetriesOverTCP) {
  // The UDP and TCP servers share one port number on loopback.
  ScriptedTCP tcp([](const Msg& q) -> std::vector<std::vector<uint8_t>> { return {Frame(Pack(Reply(q, "4.4.4.4")))}; });
  auto udp_sock = common::socket::ListenUDP(Address::Loopback4(tcp.Addr().Port)).Value();
  std::thread udp([&] {
    std::vector<uint8_t> buf(2048);
    Address from;
    auto r = udp_sock->ReadFromAddress(buf, &from);
    if (r.err) return;
    auto q = message::Unpack({buf.data(), r.n});
    Msg tc = Reply(*q, "3.3.3.3");
    tc.Hdr.Truncated = true;
    (void)udp_sock->WriteToAddress(Pack(tc), from);
  });
  auto t = NewTransport(tcp.Addr());
  auto r = Ex(t, Timeout(std::chrono::seconds(5)), Query("big.example", message::TypeTXT, 11));
  udp.join();
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Answer[0].As<message::A>()->Addr, IP("4.4.4.4"));
  EXPECT_EQ(tcp.accepted.load(), 1);
}

// A process forked after its first query draws ids of its own: a seeded
// per-thread engine would give parent and child the same sequence, so one
// child's ids would tell an off-path sender the parent's next ones.
TEST(QueryID, ForkedProcessesDrawDifferentIDs) {
  constexpr int kDraws = 16;
  (void)RandomID();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint16_t ids[kDraws];
    for (auto& id : ids) id = RandomID();
    ssize_t n = ::write(fds[1], ids, sizeof ids);
    ::_exit(n == ssize_t(sizeof ids) ? 0 : 1);
  }
  ::close(fds[1]);
  uint16_t theirs[kDraws]{}, ours[kDraws];
  for (auto& id : ours) id = RandomID();
  size_t got = 0;
  while (got < sizeof theirs) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(theirs) + got, sizeof theirs - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, sizeof theirs);
  int same = 0;
  for (int i = 0; i < kDraws; i++) same += ours[i] == theirs[i];
  // 16 draws of 16 bits: two or more equal by chance about once in 10^7 runs.
  EXPECT_LE(same, 1);
  std::set<uint16_t> distinct(ours, ours + kDraws);
  EXPECT_GT(distinct.size(), size_t{kDraws - 2});
}

TEST(Framing, ReadAndWrite) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;  // substring; null: success
  };
  Msg q = Query("a.example", message::TypeA);
  std::vector<Case> cases = {
      {{0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "short read"},
      {{0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {{0}, ""},
      {Frame(Pack(q)), nullptr},
  };
  for (const auto& c : cases) {
    auto [a, b] = common::socket::StreamPair().Value();
    ASSERT_FALSE(a->Write(c.bytes).err);
    (void)a->Close();
    auto r = ReadMessage(*b);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      EXPECT_EQ(r->Question, q.Question);
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_NE(r.Err().Text().find(c.error), std::string::npos) << r.Err().Text();
    }
  }
  auto [a, b] = common::socket::StreamPair().Value();
  ASSERT_FALSE(WriteMessage(*a, 77, q));
  (void)a->Close();
  std::vector<uint8_t> all(512);
  auto n = common::io::ReadAtLeast(*b, all, 2);
  size_t length = (size_t{all[0]} << 8) | all[1];
  std::vector<uint8_t> rest(all.begin() + 2, all.begin() + n.n);
  while (rest.size() < length) {
    uint8_t more[512];
    auto m = b->Read(more);
    if (m.err) break;
    rest.insert(rest.end(), more, more + m.n);
  }
  EXPECT_EQ(rest.size(), length);
  auto back = message::Unpack(rest);
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->Hdr.Id, 77);
}

}  // namespace
}  // namespace velkor::dns::transport

namespace velkor::dns::transport {
namespace {

class DetourDialer final : public common::network::Dialer, public DetourInitializer {
 public:
  Result<std::shared_ptr<common::network::Conn>> DialContext(const runtime::Context&, std::string_view,
                                                             const common::metadata::Socksaddr&) override {
    return common::exceptions::New("unused");
  }
  Result<std::shared_ptr<common::network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                                      const common::metadata::Socksaddr&) override {
    return common::exceptions::New("unused");
  }
  Error InitializeDetour() override { return common::exceptions::New("outbound detour not found: vrn"); }
};

TEST(Transports, StartChecksTheDetour) {
  auto dialer = std::make_shared<DetourDialer>();
  auto server = common::metadata::ParseSocksaddr("127.0.0.1:53");
  auto udp = NewUDPRaw(nullptr, TransportAdapter("udp", "u", {}, "vrn"), dialer, server);
  TCPTransport tcp(TransportAdapter("tcp", "t", {}, "vrn"), dialer, server);
  EXPECT_FALSE(udp->Start(adapter::StartStateInitialize));
  EXPECT_EQ(udp->Start(adapter::StartStateStart).Text(), "outbound detour not found: vrn");
  EXPECT_EQ(tcp.Start(adapter::StartStateStart).Text(), "outbound detour not found: vrn");
  EXPECT_EQ(DetourOf(*udp), "vrn");
}

}  // namespace
}  // namespace velkor::dns::transport
