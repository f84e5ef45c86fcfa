/*
 * Checks name candidates, option parsing and reload pacing directly, then runs whole exchanges
 * against loopback servers. Upstream answers from a script on its own threads and counts what it
 * was asked, while Silent holds a port that never replies. NewWith joins such addresses to a
 * Transport through a ResolverConfig whose read function returns a prepared DNSConfig, so the
 * machine's own DNS settings play no part. Within bounds an exchange, so a transport that fails to
 * stop by itself shows up as a failure and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/socket/socket.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/transport/local/local.h"
#include "dns/transport/tcp.h"
#include "runtime/clock.h"

namespace velkor::dns::transport::local {
namespace {

using namespace dns::testing;
using common::socket::Address;
using common::netip::Addr;

// The order of the wanted names matters as much as their presence. "a.b" has one dot: with ndots 1
// it is tried as given before the search list, with ndots 3 only after it. A final dot on the name
// switches the search list off, and onion names give no candidate, whether typed or formed by a
// search suffix.
TEST(NameList, CandidatesByTheClassicRules) {
  struct Case {
    int ndots;
    std::vector<std::string> search;
    std::string name;
    std::vector<std::string> want;
  };
  // 253 characters without the final dot is the longest name accepted. The 250-character case
  // shows the limit applied per candidate: with ".s.test" it would reach 257, so that one is
  // dropped and the bare name stays.
  std::string long253(253, 'a'), long254(254, 'a');
  for (const auto& c : std::vector<Case>{
           {1, {}, "example.com", {"example.com."}},
           {1, {}, "host", {"host."}},
           {1, {"s.test"}, "host", {"host.s.test.", "host."}},
           {1, {"s.test", "t.test."}, "a.b", {"a.b.", "a.b.s.test.", "a.b.t.test."}},
           {3, {"s.test"}, "a.b", {"a.b.s.test.", "a.b."}},
           {1, {"s.test"}, "abs.name.", {"abs.name."}},
           {1, {}, "x.onion", {}},
           {1, {}, "x.ONION.", {}},
           {1, {"onion"}, "host", {"host."}},
           {1, {}, long253, {long253 + "."}},
           {1, {}, long254, {}},
           {1, {"s.test"}, std::string(250, 'a'), {std::string(250, 'a') + "."}},
       }) {
    DNSConfig config;
    config.ndots = c.ndots;
    config.search = c.search;
    // The label is cut to 20 characters so that the long names don't flood a failure message.
    EXPECT_EQ(config.NameList(c.name), c.want) << c.name.substr(0, 20);
  }
}

TEST(ApplyOptions, ResolverOptions) {
  DNSConfig c;
  // Out-of-range numbers are pulled to the nearest limit: timeout 0 becomes 1 s and attempts 9
  // becomes 5. "ndots:x" stands last on purpose, since a failed parse must leave the 3 set earlier
  // untouched.
  ApplyOptions(c, {"ndots:3", "timeout:0", "attempts:9", "rotate", "single-request", "use-vc", "trust-ad",
                   "no-reload", "edns0", "ndots:x"});
  EXPECT_EQ(c.ndots, 3);
  EXPECT_EQ(c.timeout, std::chrono::seconds(1));
  EXPECT_EQ(c.attempts, 5);
  EXPECT_TRUE(c.rotate && c.single_request && c.use_tcp && c.trust_ad && c.no_reload);
}

TEST(ResolverConfig, ReadAgainAtMostEveryFiveSeconds) {
  // The clock moves only by Advance, so the intervals are exact and the test never sleeps.
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  std::atomic<int> reads{0};
  ResolverConfig config([&](const runtime::Context&) {
    reads++;
    return std::make_shared<DNSConfig>();
  });
  config.TryUpdate(ctx);
  config.TryUpdate(ctx);
  EXPECT_EQ(reads.load(), 1);
  clock.Advance(std::chrono::seconds(4));
  config.TryUpdate(ctx);
  EXPECT_EQ(reads.load(), 1);
  // 4 s plus 1 s lands exactly on the limit, which already counts as due. The second call that
  // follows finds the check time renewed and reads nothing.
  clock.Advance(std::chrono::seconds(1));
  config.TryUpdate(ctx);
  config.TryUpdate(ctx);
  EXPECT_EQ(reads.load(), 2);
  // Shares the counter with the first config: its own first read makes 3, and with no_reload the
  // count stays there even after 10 s.
  ResolverConfig fixed([&](const runtime::Context&) {
    reads++;
    auto c = std::make_shared<DNSConfig>();
    c->no_reload = true;
    return c;
  });
  fixed.TryUpdate(ctx);
  clock.Advance(std::chrono::seconds(10));
  fixed.TryUpdate(ctx);
  EXPECT_EQ(reads.load(), 3);
}

// A loopback DNS server over UDP and TCP on one port, answering by script.
class Upstream {
 public:
  // Datagrams (UDP) or framed messages (TCP) to send for a query.
  using Script = std::function<std::vector<Msg>(const Msg& query, bool tcp)>;
  // Both sockets are bound before either thread starts, so a throw from here leaves no running
  // std::thread to be destroyed, which would terminate the program.
  explicit Upstream(Script script) : script_(std::move(script)) {
    // The kernel's free UDP port may be taken for TCP by another test's
    // connection: try a few.
    for (int i = 0; i < 20 && !tcp_; i++) {
      udp_ = common::socket::ListenUDP(Address::Loopback4(0)).Value();
      auto tcp = common::socket::ListenTCP(Address::Loopback4(udp_->LocalAddress().Port()));
      if (tcp.Ok()) tcp_ = tcp.Value();
    }
    if (!tcp_) throw std::runtime_error("no UDP port free for TCP too");
    udp_thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        Address from;
        auto r = udp_->ReadFromAddress(buf, &from);
        // A read error is the way out of this loop; the destructor causes one by closing the
        // socket.
        if (r.err) return;
        // Counted before parsing, so a malformed datagram counts too; the TCP side counts a query
        // once it has been read whole.
        udp_queries++;
        auto q = message::Unpack({buf.data(), r.n});
        if (!q.Ok()) continue;
        // An empty vector from the script sends nothing, which is how a test plays a server that
        // ignores the query.
        for (const auto& m : script_(*q, false)) (void)udp_->WriteToAddress(m.Pack().Value(), from);
      }
    });
    tcp_thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one after another, with one query each, and then closed.
        auto c = tcp_->Accept();
        if (!c.Ok()) return;
        auto q = ReadMessage(**c);
        if (q.Ok()) {
          tcp_queries++;
          for (const auto& m : script_(*q, true)) (void)WriteMessage(**c, m.Hdr.Id, m);
        }
        (void)(*c)->Close();
      }
    });
  }
  // Closing must come before joining: the threads sit in a blocking read and accept, and leave
  // their loops when those calls fail.
  ~Upstream() {
    (void)udp_->Close();
    (void)tcp_->Close();
    udp_thread_.join();
    tcp_thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(udp_->LocalAddress().Port()); }
  std::atomic<int> udp_queries{0}, tcp_queries{0};

 private:
  // Called from both server threads, possibly at the same time, so a script that captures shared
  // state must guard it.
  Script script_;
  std::shared_ptr<common::socket::UDPConn> udp_;
  std::shared_ptr<common::socket::TCPListener> tcp_;
  std::thread udp_thread_, tcp_thread_;
};

// A server address where nothing answers (a bound socket that never reads).
struct Silent {
  // Keeping the socket open matters: a query to a closed port can be refused at once, while here
  // it waits unread and the try has to run to its timeout.
  std::shared_ptr<common::socket::UDPConn> sock = common::socket::ListenUDP(Address::Loopback4(0)).Value();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(sock->LocalAddress().Port()); }
};

// The read function holds copies of servers and edit, so the caller's arguments need not outlive
// this call. Tries are cut to 300 ms to keep the timeout tests short; edit runs last and can
// override that or any other field. A null hosts leaves the transport without a hosts file.
std::shared_ptr<Transport> NewWith(std::vector<DNSServer> servers, std::function<void(DNSConfig&)> edit = {},
                                   std::shared_ptr<hosts::File> hosts = nullptr) {
  auto config = std::make_shared<ResolverConfig>([servers, edit](const runtime::Context&) {
    auto c = std::make_shared<DNSConfig>();
    c->servers = servers;
    c->timeout = std::chrono::milliseconds(300);
    if (edit) edit(*c);
    return c;
  });
  return std::make_shared<Transport>(runtime::Background(), TransportAdapter("local", "local", {}), NewPlainDialer(),
                                     std::move(hosts), config);
}

// Keeps just the context of the returned pair; the deadline is what ends it.
runtime::Context Within(std::chrono::milliseconds d) { return runtime::WithTimeout(runtime::Background(), d).first; }

Msg WithA(const Msg& q, const char* ip) { return Answer(q, {message::NewA(q.Question[0].Name, 60, IP(ip))}); }

TEST(Transport, StrayUDPAnswersAreSkipped) {
  Upstream up([](const Msg& q, bool) {
    Msg other_id = WithA(q, "6.6.6.6");
    // Flipping the lowest bit gives an id that differs from the query's whatever that id is.
    other_id.Hdr.Id ^= 1;
    Msg other_name = WithA(q, "6.6.6.7");
    other_name.Question[0].Name = "evil.test.";
    // The good answer goes last, so the transport has to pass over both strays and keep reading
    // within the same try.
    return std::vector<Msg>{other_id, other_name, WithA(q, "192.0.2.1")};
  });
  auto t = NewWith({{up.Addr(), ""}});
  auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("a.test", message::TypeA, 99));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(MessageToAddresses(*r), std::vector<Addr>{IP("192.0.2.1")});
  // Only strays: the try ends at its deadline, no wrong answer is taken.
  Upstream strays([](const Msg& q, bool) {
    Msg m = WithA(q, "6.6.6.6");
    m.Hdr.Id ^= 1;
    return std::vector<Msg>{m};
  });
  // One attempt of 300 ms ends long before the 5 s context, so the failure comes from the try's
  // own deadline.
  auto s = NewWith({{strays.Addr(), ""}}, [](DNSConfig& c) { c.attempts = 1; });
  EXPECT_FALSE(s->Exchange(Within(std::chrono::seconds(5)), Query("a.test", message::TypeA)).Ok());
}

TEST(Transport, TruncatedUDPAskedAgainOverTCPAndLargeTCPAnswersReadWhole) {
  Upstream up([](const Msg& q, bool tcp) {
    Msg m;
    m.SetReply(q);
    if (!tcp) {
      m.Hdr.Truncated = true;
      return std::vector<Msg>{m};
    }
    // 100 records of 200 text bytes make at least 20,000 bytes, above the 16,384 checked below;
    // name compression can't shrink the text.
    for (int i = 0; i < 100; i++) {
      message::TXT txt;
      txt.Txt = {std::string(200, 'a' + i % 26)};
      m.Answer.push_back(message::RR{{q.Question[0].Name, message::TypeTXT, message::ClassINET, 60}, txt});
    }
    return std::vector<Msg>{m};
  });
  auto t = NewWith({{up.Addr(), ""}});
  auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("big.test", message::TypeTXT));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(r->Answer.size(), 100u);
  EXPECT_GT(r->Len(), 16384u);
  // One query on each side shows that truncation leads straight to TCP, without a second UDP try.
  EXPECT_EQ(up.udp_queries.load(), 1);
  EXPECT_EQ(up.tcp_queries.load(), 1);
}

TEST(Transport, AttemptsAndParallelServers) {
  {
    // One server: asked `attempts` times, the error names the candidate.
    Upstream counter([](const Msg&, bool) { return std::vector<Msg>{}; });
    auto counted = NewWith({{counter.Addr(), ""}}, [](DNSConfig& c) { c.attempts = 2; });
    auto r = counted->Exchange(Within(std::chrono::seconds(5)), Query("x.test", message::TypeMX));
    ASSERT_FALSE(r.Ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.Err().Text().rfind("x.test.: ", 0), 0u) << r.Err().Text();
    EXPECT_EQ(counter.udp_queries.load(), 2);
  }
  {
    // Two servers: asked at once, once each; the one that answers wins.
    Silent dead;
    Upstream live([](const Msg& q, bool) { return std::vector<Msg>{WithA(q, "192.0.2.5")}; });
    auto t = NewWith({{dead.Addr(), ""}, {live.Addr(), ""}});
    auto r = t->Exchange(Within(std::chrono::seconds(5)), Query("p.test", message::TypeMX));
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(live.udp_queries.load(), 1);
  }
}

// The same server reply is judged by query type. For A and AAAA, an empty answer or a name error
// becomes an Error, the latter still carrying its rcode; for MX the message is handed back as
// received, rcode included.
TEST(Transport, EmptyResultsAndRcodes) {
  Upstream up([](const Msg& q, bool) {
    Msg m;
    m.SetReply(q);
    if (q.Question[0].Name == "gone.test.") m.Hdr.Rcode = message::RcodeNameError;
    return std::vector<Msg>{m};
  });
  auto t = NewWith({{up.Addr(), ""}});
  auto aaaa = t->Exchange(Within(std::chrono::seconds(5)), Query("e.test", message::TypeAAAA));
  ASSERT_FALSE(aaaa.Ok());
  EXPECT_EQ(aaaa.Err().Text(), "e.test.: empty result");
  auto mx = t->Exchange(Within(std::chrono::seconds(5)), Query("e.test", message::TypeMX));
  ASSERT_TRUE(mx.Ok()) << mx.Err().Text();
  EXPECT_TRUE(mx->Answer.empty());
  auto gone = t->Exchange(Within(std::chrono::seconds(5)), Query("gone.test", message::TypeA));
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(RcodeOf(gone.Err()), message::RcodeNameError);
  auto gone_mx = t->Exchange(Within(std::chrono::seconds(5)), Query("gone.test", message::TypeMX));
  ASSERT_TRUE(gone_mx.Ok());
  EXPECT_EQ(gone_mx->Hdr.Rcode, message::RcodeNameError);
}

TEST(Transport, NoCandidatesFailAtOnceAndHostsComeFirst) {
  Silent dead;
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("velkor-local-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the line is flushed to disk
  // before hosts::File is given the path.
  std::ofstream(dir / "hosts") << "192.0.2.9 known.test\n";
  auto t = NewWith({{dead.Addr(), ""}}, {}, std::make_shared<hosts::File>((dir / "hosts").string()));
  for (uint16_t type : {message::TypeA, message::TypeMX}) {
    // No deadline: a wait would never end.
    auto r = t->Exchange(runtime::Background(), Query("hidden.onion", type));
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(common::exceptions::Is(r.Err(), ErrNoCandidates())) << r.Err().Text();
  }
  // Upper case in the query must still match the lower-case hosts line, and the reply must carry
  // the query's id, 5. The only server is silent, so the address can't have come from it.
  auto known = t->Exchange(runtime::Background(), Query("KNOWN.test", message::TypeA, 5));
  ASSERT_TRUE(known.Ok()) << known.Err().Text();
  EXPECT_EQ(known->Hdr.Id, 5);
  EXPECT_EQ(MessageToAddresses(*known), std::vector<Addr>{IP("192.0.2.9")});
  EXPECT_EQ(known->Answer[0].Hdr.Ttl, 600u);
  // Other types of a listed name go to the servers.
  EXPECT_FALSE(t->Exchange(Within(std::chrono::seconds(2)), Query("known.test", message::TypeMX)).Ok());
  std::filesystem::remove_all(dir);
}

TEST(FallbackTransport, SystemResolverPath) {
  // Names of the hosts file only, so nothing leaves the machine.
  auto a = FallbackTransport::ExchangeSystem(Query("localhost", message::TypeA, 31));
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  EXPECT_EQ(a->Hdr.Id, 31);
  ASSERT_FALSE(a->Answer.empty());
  EXPECT_EQ(a->Answer[0].Hdr.Ttl, 600u);
  EXPECT_EQ(MessageToAddresses(*a).front(), IP("127.0.0.1"));
  // SRV is outside the types this path supports, and the exact text is checked because it tells
  // the user what to change.
  EXPECT_EQ(FallbackTransport::ExchangeSystem(Query("localhost", message::TypeSRV)).Err().Text(),
            "only A, AAAA, NS, CNAME, TXT, MX queries are supported on current platform when using TUN, please "
            "switch to a fixed DNS server.");
  // Without a platform interface the transport keeps to its own path.
  auto t = NewWith({});
  FallbackTransport f(runtime::Background(), t);
  // An Error tests true when it holds a failure, so this asserts that Start succeeded.
  ASSERT_FALSE(f.Start(adapter::StartStateStart));
  EXPECT_FALSE(f.Fallback());
  EXPECT_EQ(f.Type(), "local");
}

}  // namespace
}  // namespace velkor::dns::transport::local
