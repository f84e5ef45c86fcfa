// Real upstreams: dnsmasq and unbound serve local records inside a network
// namespace of the test's own, asked through our UDP and TCP transports, the
// client's cache and the router with its rules. Needs root; skipped
// otherwise. The test process enters the namespace for the whole suite
// (threads made afterwards inherit it) and leaves it at the end.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "dns/dns_testing.h"
#include "dns/include/registry.h"
#include "dns/message_util.h"
#include "dns/router.h"
#include "dns/transport/fakeip/fakeip.h"
#include "dns/transport/https.h"
#include "dns/transport/tls.h"
#include "dns/transport/udp.h"
#include "dns/transport_manager.h"
#include "service/registry.h"
#include "netns/netns.h"

namespace velkor::dns {
namespace {

using namespace testing;

using tools::netns::Sh;

// Counts the exchanges of the transport it wraps.
class Counting final : public adapter::DNSTransport {
 public:
  explicit Counting(std::shared_ptr<adapter::DNSTransport> t) : t_(std::move(t)) {}
  std::string Type() const override { return t_->Type(); }
  std::string Tag() const override { return t_->Tag(); }
  std::vector<std::string> Dependencies() const override { return {}; }
  Error Start(adapter::StartStage s) override { return t_->Start(s); }
  Error Close() override { return t_->Close(); }
  Result<Msg> Exchange(const runtime::Context& ctx, const Msg& m) override {
    calls++;
    return t_->Exchange(ctx, m);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<adapter::DNSTransport> t_;
};

class Upstreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ns_ = "velkor-dnst-" + std::to_string(getpid());
    dir_ = "/tmp/" + ns_;
    if (!Sh("ip netns add " + ns_)) return;
    made_ = true;
    Sh("ip -n " + ns_ + " link set lo up");
    Sh("mkdir -p " + dir_);
    Sh("ip netns exec " + ns_ +
       " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1"
       " --port=53 --user=root --pid-file=" + dir_ + "/dnsmasq.pid --address=/m.test/192.0.2.1"
       " --host-record=h.test,192.0.2.2,2001:db8::2");
    // A certificate for the encrypted ports, trusted by the clients through certificate_path.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=dns.test -addext subjectAltName=DNS:dns.test"
       " -keyout " + dir_ + "/key.pem -out " + dir_ + "/cert.pem");
    std::ofstream f(dir_ + "/unbound.conf");
    // The empty username and chroot keep unbound running as root, with the paths under dir_ valid
    // as written. tcp-idle-timeout is in milliseconds: idle connections are closed after 1.5 s,
    // which the connection-sharing test waits for.
    f << "server:\n  interface: 127.0.0.2@53\n  interface: 127.0.0.2@853\n  interface: 127.0.0.2@443\n"
         "  tls-port: 853\n  https-port: 443\n  tls-service-key: \"" << dir_ << "/key.pem\"\n"
         "  tls-service-pem: \"" << dir_ << "/cert.pem\"\n  tcp-idle-timeout: 1500\n"
         "  http-endpoint: \"/dns-query\"\n  do-daemonize: yes\n  username: \"\"\n  chroot: \"\"\n"
         "  directory: \"" << dir_ << "\"\n  pidfile: \"" << dir_ << "/unbound.pid\"\n  use-syslog: no\n"
         "  logfile: \"\"\n  do-ip6: no\n  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
         "  local-zone: \"u.test.\" static\n"
         "  local-data: \"u.test. 300 IN A 192.0.2.10\"\n"
         "  local-data: \"short.u.test. 60 IN A 192.0.2.11\"\n";
    // Forty texts of 40 or 41 characters make 1630 bytes before any record overhead, far beyond
    // the 512 a plain UDP answer may hold. Single quotes enclose the whole record because its text
    // needs the double ones.
    for (int i = 0; i < 40; i++) {
      f << "  local-data: 'big.u.test. 300 IN TXT \"record " << i << " padding padding padding padding\"'\n";
    }
    f << "remote-control:\n  control-enable: no\n";
    // Closed by hand because f lives to the end of the function, while unbound reads the file two
    // commands further on.
    f.close();
    Sh("ip -n " + ns_ + " addr add 127.0.0.2/8 dev lo");
    Sh("ip netns exec " + ns_ + " unbound -c " + dir_ + "/unbound.conf");
    entered_ = visit_.Enter(ns_);
  }
  static void TearDownTestSuite() {
    visit_.Return();
    for (const char* name : {"dnsmasq.pid", "unbound.pid"}) {
      std::ifstream f(dir_ + "/" + name);
      long pid = 0;
      if (!(f >> pid) || pid <= 1) continue;
      kill(pid_t(pid), SIGTERM);
      // Gives each server up to two seconds to exit before its namespace and directory are
      // removed.
      for (int i = 0; i < 40 && kill(pid_t(pid), 0) == 0; i++) usleep(50 * 1000);
    }
    if (made_) Sh("ip netns del " + ns_);
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(entered_) << "namespace set-up failed";
  }

  // No port is set, so the type's own default applies: for tcp, ServerAddress fills in 53. The tag
  // joins type and server, as in udp-127.0.0.1.
  static std::shared_ptr<adapter::DNSTransport> Make(const std::string& type, const std::string& server) {
    auto options = std::make_shared<option::RemoteDNSServerOptions>();
    options->Server = server;
    return include::DNSTransportRegistry()
        ->CreateDNSTransport(runtime::Background(), nullptr, type + "-" + server, type, adapter::OptionsValue(options))
        .Value();
  }
  // Retries while a server is still starting (bounded).
  static Result<Msg> Ask(adapter::DNSTransport& t, const Msg& q) {
    // Replaced by the first attempt; what returns after 50 failures is the last error. At 300 ms
    // per try and 100 ms after it, that takes about 20 s at most.
    Result<Msg> r = common::exceptions::New("no attempt");
    for (int i = 0; i < 50; i++) {
      r = t.Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(300)).first, q);
      if (r.Ok()) return r;
      usleep(100 * 1000);
    }
    return r;
  }

  static inline std::string ns_, dir_;
  static inline bool made_ = false, entered_ = false;
  static inline tools::netns::Visit visit_;
};

TEST_F(Upstreams, UDPAndTCPAnswer) {
  struct Case {
    const char* type;
    const char* server;
    const char* name;
    uint16_t qtype;
    const char* want;
  };
  for (const Case& c : {Case{"udp", "127.0.0.1", "x.m.test", message::TypeA, "192.0.2.1"},
                        Case{"tcp", "127.0.0.1", "h.test", message::TypeAAAA, "2001:db8::2"},
                        Case{"udp", "127.0.0.2", "u.test", message::TypeA, "192.0.2.10"},
                        Case{"tcp", "127.0.0.2", "u.test", message::TypeA, "192.0.2.10"}}) {
    auto t = Make(c.type, c.server);
    auto r = Ask(*t, Query(c.name, c.qtype, 4321));
    ASSERT_TRUE(r.Ok()) << c.type << " " << c.server << ": " << r.Err().Text();
    EXPECT_EQ(MessageToAddresses(*r), std::vector<Addr>{IP(c.want)}) << c.type << " " << c.server;
    // Only UDP is held to the caller's id: over TCP, ExchangeStream sends the query under a random
    // id and returns the answer still carrying it.
    if (std::string(c.type) == "udp") {
      EXPECT_EQ(r->Hdr.Id, 4321);
    }
    (void)t->Close();
  }
}

TEST_F(Upstreams, TruncatedAnswerFallsBackToTCP) {
  auto t = Make("udp", "127.0.0.2");
  Msg q = Query("big.u.test", message::TypeTXT);  // no EDNS: 512 bytes over UDP
  auto r = Ask(*t, q);
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_FALSE(r->Hdr.Truncated);
  // All 40 records arriving shows that the caller gets the TCP answer, not the cut-off UDP one.
  EXPECT_EQ(r->Answer.size(), 40u);
  EXPECT_GT(r->Len(), 512u);
}

TEST_F(Upstreams, ClientCacheCountsDownOnAFakeClock) {
  runtime::FakeClock clock;
  ClientOptions o;
  o.Clock = &clock;
  Client client(o);
  auto t = std::make_shared<Counting>(Make("udp", "127.0.0.2"));
  // Asked past the client, so this leaves the client's cache empty while adding to the count.
  ASSERT_TRUE(Ask(*t, Query("u.test", message::TypeA)).Ok());  // the server is up
  auto first = client.Exchange(runtime::Background(), t, Query("u.test", message::TypeA, 1), {}, nullptr);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->Answer[0].Hdr.Ttl, 300u);
  // The cached record is now 100 s old, so its TTL of 300 is handed out as 200, under the new
  // query's id 2.
  clock.StepWall(std::chrono::seconds(100));
  auto second = client.Exchange(runtime::Background(), t, Query("u.test", message::TypeA, 2), {}, nullptr);
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second->Hdr.Id, 2);
  EXPECT_EQ(second->Answer[0].Hdr.Ttl, 200u);
  // One call from Ask and one from the first client exchange; the second was answered from the
  // cache.
  EXPECT_EQ(t->calls.load(), 2);
  // 100 + 201 = 301 s passes the 300 s TTL, so the entry has expired and the server is asked
  // again.
  clock.StepWall(std::chrono::seconds(201));
  ASSERT_TRUE(client.Exchange(runtime::Background(), t, Query("u.test", message::TypeA, 3), {}, nullptr).Ok());
  EXPECT_EQ(t->calls.load(), 3);
}

TEST_F(Upstreams, RouterRulesAndActions) {
  auto registry = include::DNSTransportRegistry();
  // The last argument is the default tag: a name that no rule claims, such as u.test, goes to
  // unbound.
  auto manager = std::make_shared<TransportManager>(nullptr, registry, "unbound");
  auto ctx = service::ContextWith<adapter::DNSTransportManager>(runtime::Background(), manager);
  // A void lambda, since a failing ASSERT returns from the function it stands in without a value;
  // here that leaves only the lambda, not the test.
  auto create = [&](const std::string& tag, const std::string& type, adapter::OptionsValue options) {
    ASSERT_FALSE(manager->Create(ctx, nullptr, tag, type, std::move(options))) << tag;
  };
  auto remote = [](const char* server) {
    auto o = std::make_shared<option::RemoteDNSServerOptions>();
    o->Server = server;
    return adapter::OptionsValue(o);
  };
  create("unbound", "udp", remote("127.0.0.2"));
  create("dnsmasq", "tcp", remote("127.0.0.1"));
  auto fake = std::make_shared<option::FakeIPDNSServerOptions>();
  fake->Inet4Range = json::badoption::Prefix{common::netip::ParsePrefix("172.18.1.0/24").Value()};
  create("fakeip", "fakeip", adapter::OptionsValue(fake));
  for (auto s : adapter::kListStartStages) ASSERT_FALSE(manager->Start(s));

  Router router(ctx, nullptr, {});
  auto route = [](const char* server) {
    auto a = std::make_shared<RouteAction>();
    a->server = server;
    return a;
  };
  auto refuse = std::make_shared<RejectAction>();
  auto fixed = std::make_shared<PredefinedAction>();
  fixed->answer.push_back(message::NewA("fixed.test.", 60, IP("198.51.100.1")));
  ASSERT_FALSE(router.UpsertRule(std::make_shared<FakeRule>("m", 1, route("dnsmasq"), "m.test")));
  ASSERT_FALSE(router.UpsertRule(std::make_shared<FakeRule>("game", 2, route("fakeip"), "game.test")));
  ASSERT_FALSE(router.UpsertRule(std::make_shared<FakeRule>("ads", 3, refuse, "ads.test")));
  ASSERT_FALSE(router.UpsertRule(std::make_shared<FakeRule>("fixed", 4, fixed, "fixed.test")));

  // Goes straight to the transport to wait for unbound, since the router's exchanges below are
  // made once each, without a retry.
  ASSERT_TRUE(Ask(*manager->Transport("unbound"), Query("u.test", message::TypeA)).Ok());
  auto exchange = [&](const char* name) { return router.Exchange(ctx, Query(name, message::TypeA, 99), {}); };
  auto m = exchange("x.m.test");
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(MessageToAddresses(*m), std::vector<Addr>{IP("192.0.2.1")});
  auto u = exchange("u.test");
  ASSERT_TRUE(u.Ok()) << u.Err().Text();
  EXPECT_EQ(MessageToAddresses(*u), std::vector<Addr>{IP("192.0.2.10")});
  // A rejection comes back as a reply with an Rcode, not as an error, so the result can be
  // dereferenced.
  EXPECT_EQ(exchange("x.ads.test")->Hdr.Rcode, message::RcodeRefused);
  EXPECT_EQ(MessageToAddresses(*exchange("fixed.test")), std::vector<Addr>{IP("198.51.100.1")});
  auto g = exchange("play.game.test");
  ASSERT_TRUE(g.Ok()) << g.Err().Text();
  EXPECT_EQ(MessageToAddresses(*g), std::vector<Addr>{IP("172.18.1.3")});
  // A connection to the fake address is routed by its name.
  EXPECT_EQ(router.LookupReverseMapping(IP("172.18.1.3")), "play.game.test");
  // Lookup passes the fake-IP rule by and asks the default (unbound: no such name).
  EXPECT_FALSE(router.Lookup(ctx, "play.game.test", {}).Ok());
  auto l = router.Lookup(ctx, "h.test.m.test", {});
  ASSERT_TRUE(l.Ok()) << l.Err().Text();
  EXPECT_EQ(*l, std::vector<Addr>{IP("192.0.2.1")});
  ASSERT_FALSE(manager->Close());
}

// What a command prints (bounded by the command's own time-outs).
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Answer records as "owner ttl class type data", blanks collapsed.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string joined;
    for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
    if (!joined.empty() && joined[0] != ';') out.push_back(joined);
  }
  // Records of one answer have no fixed order, so both sides are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

class Encrypted : public Upstreams {
 protected:
  template <class O>
  static std::shared_ptr<adapter::DNSTransport> MakeEncrypted(const std::string& type) {
    auto options = std::make_shared<O>();
    options->Server = "127.0.0.2";
    options->TLS = std::make_shared<option::OutboundTLSOptions>();
    // The connection goes to an address, so the name to check is given separately; it has to match
    // the certificate's DNS:dns.test entry.
    options->TLS->ServerName = "dns.test";
    // The certificate is self-signed, so it serves as its own root.
    options->TLS->CertificatePath = dir_ + "/cert.pem";
    auto t = include::DNSTransportRegistry()->CreateDNSTransport(runtime::Background(), nullptr, type, type,
                                                                 adapter::OptionsValue(options));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(t.Ok()) << t.Err().Text();
    return *t;
  }
  // Established connections to the server's port, as the kernel lists them.
  static int Established(int port) {
    // Both ends of a connection live in this namespace; filtering on the destination port leaves
    // the client's end alone, so one connection counts once. -H drops the header, which makes each
    // line a connection.
    std::string out = Output("ss -Htn state established '( dport = :" + std::to_string(port) + " )'");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
};

TEST_F(Encrypted, AnswersEqualKdigOnes) {
  struct Case {
    const char* type;
    const char* kdig;
    int port;
  };
  for (const Case& c : {Case{"tls", "+tls", 853}, Case{"https", "+https", 443}}) {
    auto t = std::string(c.type) == "tls" ? MakeEncrypted<option::RemoteTLSDNSServerOptions>(c.type)
                                          : MakeEncrypted<option::RemoteHTTPSDNSServerOptions>(c.type);
    for (const auto& [name, qtype] : {std::pair{"u.test", message::TypeA}, std::pair{"big.u.test", message::TypeTXT}}) {
      SCOPED_TRACE(std::string(c.type) + " " + name);
      auto r = Ask(*t, Query(name, qtype));
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      std::string ours;
      for (const auto& rr : r->Answer) ours += rr.String() + "\n";
      // kdig acts as the independent reference, checking the same certificate and name. A single
      // try of 3 s bounds the command.
      std::string theirs = Output("kdig @127.0.0.2 -p " + std::to_string(c.port) + " " + c.kdig + " +tls-ca=" + dir_ +
                                  "/cert.pem +tls-hostname=dns.test +noall +answer +time=3 +retry=0 " + name + " " +
                                  message::TypeString(qtype));
      // Checked first, as two empty lists would compare equal.
      ASSERT_FALSE(Records(theirs).empty()) << "kdig gave no answer";
      // TTLs are compared too; unbound serves local-data with the configured TTL, so it does not
      // count down between the two queries.
      EXPECT_EQ(Records(ours), Records(theirs));
    }
    (void)t->Close();
  }
}

TEST_F(Encrypted, ConnectionsAreSharedReplacedAndPerConcurrentQuery) {
  auto t = MakeEncrypted<option::RemoteTLSDNSServerOptions>("tls");
  // The concrete type is needed for Idle(), the number of connections waiting for reuse.
  auto* dot = dynamic_cast<transport::TLSTransport*>(t.get());
  ASSERT_TRUE(Ask(*t, Query("u.test", message::TypeA)).Ok());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first, Query("u.test", message::TypeA)).Ok());
  // The queries ran one after another, so each could take the same connection and give it back.
  EXPECT_EQ(dot->Idle(), 1u);
  EXPECT_EQ(Established(853), 1);  // one handshake for all of them

  // unbound closes the idle connection (tcp-idle-timeout); the next query
  // finds it dead and goes on over a new one.
  for (int i = 0; i < 100 && Established(853) > 0; i++) usleep(50 * 1000);
  // Up to 5 s were allowed for unbound's 1.5 s timeout. The query below has to start from a
  // connection the server has already closed, or it would prove nothing about replacement.
  ASSERT_EQ(Established(853), 0);
  auto r = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first, Query("u.test", message::TypeA));
  ASSERT_TRUE(r.Ok()) << r.Err().Text();
  EXPECT_EQ(dot->Idle(), 1u);

  // Two queries at once each take a connection: the pool has one, so one
  // new one is opened.
  ASSERT_FALSE(t->Close());
  Result<Msg> one = common::exceptions::New("unset"), two = common::exceptions::New("unset");
  std::thread a([&] { one = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first, Query("u.test", message::TypeA)); });
  std::thread b([&] { two = t->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first, Query("u.test", message::TypeA)); });
  a.join();
  b.join();
  ASSERT_TRUE(one.Ok()) << one.Err().Text();
  ASSERT_TRUE(two.Ok()) << two.Err().Text();
  // A range, because the overlap is not certain: if one query ends before the other begins, its
  // connection is reused and a single one stays idle.
  EXPECT_LE(dot->Idle(), 2u);
  EXPECT_GE(dot->Idle(), 1u);
  // Close drops the connections without ending the transport's use: the next query opens one anew.
  ASSERT_FALSE(t->Close());
  ASSERT_TRUE(Ask(*t, Query("u.test", message::TypeA)).Ok());

  // DoH: sequential queries over one HTTP/2 connection.
  auto h = MakeEncrypted<option::RemoteHTTPSDNSServerOptions>("https");
  auto* doh = dynamic_cast<transport::HTTPSTransport*>(h.get());
  ASSERT_TRUE(Ask(*h, Query("u.test", message::TypeA)).Ok());
  // Taken after the first answer, so dials made while the server was still starting do not count.
  uint64_t dials = doh->Dials();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(h->Exchange(runtime::WithTimeout(runtime::Background(), std::chrono::seconds(3)).first, Query("short.u.test", message::TypeA)).Ok());
  EXPECT_EQ(doh->Dials(), dials);
  ASSERT_FALSE(h->Close());
  ASSERT_TRUE(Ask(*h, Query("u.test", message::TypeA)).Ok());
}

}  // namespace
}  // namespace velkor::dns
