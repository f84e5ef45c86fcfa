// The proxy in a client namespace against nginx upstreams over TLS (a test
// CA) on non-private addresses in a server namespace, joined by two veth
// links: dnsmasq answers the TXT names, curl is the front end. Upstreams: a
// good one, a silent one (the TCP handshake completes, nothing more), one
// answering 503 and one refusing. The bound interface follows the
// coordinator's default interface between requests. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "adapter/coordinator/interface_list.h"
#include "adapter/dns_router_testing.h"
#include "common/exceptions/exceptions.h"
#include "dns/message/types.h"
#include "localproxy/discovery.h"
#include "localproxy/localproxy.h"
#include "netns/netns.h"

namespace velkor::localproxy {
namespace {

using namespace std::chrono_literals;
using tools::netns::Out;
using tools::netns::Sh;
namespace ex = common::exceptions;

// The engine's DNS router at the edge: TXT questions go to dnsmasq, names
// resolve from a fixed table (the engine's rules would do that).
class EdgeRouter final : public adapter::testing::NoopDNSRouter {
 public:
  // Turns dnsmasq's parsed bases back into a DNS reply, so the discovery code handles a router's
  // message although the data came from a plain TXT lookup.
  Result<dns::message::Msg> Exchange(const runtime::Context& ctx, const dns::message::Msg& m,
                                     adapter::DNSQueryOptions) override {
    if (m.Question.empty()) return ex::New("no question");
    auto found = lookupTXTServer(ctx, "10.61.1.2:53", m.Question.front().Name);
    if (!found.Ok()) return found.Err();
    dns::message::Msg r;
    r.SetReply(m);
    dns::message::RR rr;
    rr.Hdr.Name = m.Question.front().Name;
    rr.Hdr.Rrtype = dns::message::TypeTXT;
    rr.Hdr.Class = dns::message::ClassINET;
    std::string joined;
    for (const auto& e : found.Value()) joined += (joined.empty() ? "" : ",") + e;
    // A name without bases, such as prod.three.test, gets a successful reply with no records
    // rather than a record holding an empty string.
    if (joined.empty()) return r;
    rr.Data = dns::message::TXT{{joined}};
    r.Answer.push_back(rr);
    return r;
  }
  Result<std::vector<common::netip::Addr>> Lookup(const runtime::Context&, std::string_view domain,
                                                  adapter::DNSQueryOptions options) override {
    // Counted before the checks, so that a lookup which then fails is noticed too. The step with
    // an address as upstream depends on this.
    lookups.fetch_add(1);
    // Failing on another strategy makes the requests below fail as well if the proxy stops asking
    // for IPv4 addresses alone.
    if (options.Strategy != 3) return ex::New("not IPv4 only");
    static const std::map<std::string, std::string, std::less<>> names = {
        {"api.one.test", "198.18.0.10"}, {"quiet.one.test", "198.18.0.12"}, {"busy.one.test", "198.18.0.13"},
        {"gone.one.test", "198.18.0.14"}, {"private.one.test", "10.61.1.2"}};
    auto it = names.find(domain);
    if (it == names.end()) return ex::New("no such name");
    return std::vector<common::netip::Addr>{common::netip::ParseAddr(it->second).Value()};
  }
  std::atomic<int> lookups{0};
};

// Gives BindInterface what it needs: a finished internet probe and a default interface the test
// can change while the proxy runs. The other methods are inert.
class DefaultIfaceList final : public adapter::InterfaceList {
 public:
  std::vector<common::control::Interface> GetAvailableInterfaces() override { return {}; }
  bool HasProbedInternet() override { return true; }
  void FindAvailableInterfaces() override {}
  adapter::DefaultInterfaceFallback DefaultInterfaceFallback() override { return {}; }
  adapter::TrafficTakeover TrafficTakeover() override { return {}; }
  void SetAdapterOrder(std::vector<std::string>) override {}
  // Returns a copy made under the lock, with just the name filled in. Until Set is called there is
  // no default interface.
  std::optional<common::control::Interface> GetDefaultInterface() override {
    std::lock_guard lock(mu_);
    if (iface_.empty()) return std::nullopt;
    common::control::Interface i;
    i.Name = iface_;
    return i;
  }
  void Set(std::string iface) {
    std::lock_guard lock(mu_);
    iface_ = std::move(iface);
  }

 private:
  std::mutex mu_;
  std::string iface_;
};

class ProxyNetns : public ::testing::Test {
 protected:
  // Builds the namespaces, links, certificates and servers in order of dependence, and enters the
  // client namespace last. A skip or a failed assertion here ends the set-up early, but TearDown
  // still runs, so made_ and dir_ record what there is to remove.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!tools::netns::Have("nginx") || !tools::netns::Have("curl")) GTEST_SKIP() << "needs nginx and curl";
    // The process id in the names keeps runs side by side from sharing namespaces or the
    // directory.
    std::string base = "vklp" + std::to_string(getpid());
    c_ = base + "c";
    s_ = base + "s";
    dir_ = "/tmp/" + base;
    ASSERT_TRUE(Sh("ip netns add " + c_ + " && ip netns add " + s_));
    made_ = true;
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/tmp"));
    for (int i : {1, 2}) {
      std::string n = std::to_string(i);
      // Both ends are created directly inside their namespaces, so the fixed link names do not
      // clash with links on the host or those of another run.
      ASSERT_TRUE(Sh("ip link add vklc" + n + " netns " + c_ + " type veth peer name vkls" + n + " netns " + s_));
      ASSERT_TRUE(Sh("ip -n " + c_ + " addr add 10.61." + n + ".1/24 dev vklc" + n + " && ip -n " + c_ +
                     " link set vklc" + n + " up && ip -n " + s_ + " addr add 10.61." + n + ".2/24 dev vkls" + n +
                     " && ip -n " + s_ + " link set vkls" + n + " up"));
      // Each link routes to the upstreams, so a socket bound to either reaches them.
      ASSERT_TRUE(Sh("ip -n " + c_ + " route add 198.18.0.0/24 via 10.61." + n + ".2 dev vklc" + n + " metric " +
                     std::to_string(i * 10)));
    }
    ASSERT_TRUE(Sh("ip -n " + c_ + " link set lo up && ip -n " + s_ + " link set lo up"));
    for (const char* a : {"198.18.0.10", "198.18.0.12", "198.18.0.13", "198.18.0.14"})
      ASSERT_TRUE(Sh("ip -n " + s_ + " addr add " + std::string(a) + "/32 dev lo"));
    ASSERT_TRUE(Sh("ip -n " + s_ + " route add 10.61.0.0/16 dev vkls1 2>/dev/null; true"));
    // The test CA and one certificate for the upstreams' names.
    ASSERT_TRUE(Sh("cd " + dir_ + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-days 1 -subj '/CN=Velkor proxy test CA' -addext basicConstraints=critical,CA:TRUE "
                   "-addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem 2>/dev/null && "
                   "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=upstream' "
                   "-keyout server.key -out server.csr 2>/dev/null && printf 'subjectAltName=DNS:api.one.test,"
                   "DNS:busy.one.test,DNS:quiet.one.test,DNS:gone.one.test,DNS:private.one.test,IP:198.18.0.10\\n"
                   "extendedKeyUsage=serverAuth\\n' > server.ext && openssl x509 -req -in server.csr -CA ca.pem "
                   "-CAkey ca.key -CAcreateserial -days 1 -extfile server.ext -out server.pem 2>/dev/null"));
    {
      // The block closes the stream, which writes the configuration out before nginx is started to
      // read it.
      std::ofstream conf(dir_ + "/nginx.conf");
      // The test matches pieces of the access log as text, so the field order of the "peer" format
      // is part of its expectations. The good server sends an Access-Control-Allow-Origin of its
      // own and a compressible body, to show that the proxy replaces the one and decodes the
      // other.
      conf << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\npid " << dir_ << "/nginx.pid;\n"
           << "error_log " << dir_ << "/nginx-error.log notice;\nevents { worker_connections 256; }\nhttp {\n"
           << "  log_format peer '$remote_addr $server_addr $request_method $request_uri $http_origin "
              "$http_user_agent $http_accept_encoding $http_x_forwarded_proto';\n"
           << "  access_log " << dir_ << "/access.log peer;\n  client_body_temp_path " << dir_ << "/tmp;\n"
           << "  ssl_certificate " << dir_ << "/server.pem;\n  ssl_certificate_key " << dir_ << "/server.key;\n"
           << "  server { listen 198.18.0.10:443 ssl; gzip on; gzip_types application/json; gzip_min_length 1;\n"
           << "    location / { add_header Access-Control-Allow-Origin https://upstream.example always;\n"
           << "      default_type application/json; return 200 '{\"ok\":true,\"filler\":\"" << std::string(400, 'x')
           << "\"}'; } }\n"
           << "  server { listen 198.18.0.13:443 ssl; location / { return 503 'busy'; } }\n}\n";
    }
    // Started in the background, so success here says only that the shell launched it. The loops
    // further down wait until the port accepts connections.
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " nginx -c " + dir_ + "/nginx.conf > " + dir_ + "/nginx.out 2>&1 &"));
    // Silent: TCP is accepted and nothing is ever said.
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " socat TCP-LISTEN:443,bind=198.18.0.12,fork,reuseaddr "
                   "SYSTEM:'sleep 60' > /dev/null 2>&1 & echo $! > " + dir_ + "/socat.pid"));
    {
      // One record mixes a bare host, a base with a path and a plain http base outside the
      // domains; the other spells out port 443. Together they exercise normalising and filtering.
      std::ofstream conf(dir_ + "/dnsmasq.conf");
      conf << "txt-record=prod.one.test,\"api.one.test, https://busy.one.test/x, http://evil.example\"\n"
           << "txt-record=prod.two.test,\"https://gone.one.test:443\"\n";
    }
    // Without upstream resolvers or the hosts file, answers come from the records above and
    // nothing else.
    ASSERT_TRUE(Sh("ip netns exec " + s_ + " dnsmasq --keep-in-foreground --conf-file=" + dir_ +
                   "/dnsmasq.conf --no-resolv --no-hosts --bind-interfaces --listen-address=10.61.1.2 --port=53 "
                   "--user=root --pid-file= > /dev/null 2>&1 &"));
    // Bash opens a TCP connection through /dev/tcp, up to 100 times with 100ms between tries. The
    // same check works for dnsmasq, which also listens on TCP port 53.
    for (int i = 0; i < 100 && !Sh("ip netns exec " + s_ + " bash -c 'exec 3<>/dev/tcp/198.18.0.10/443'"); i++)
      std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 100 && !Sh("ip netns exec " + s_ + " bash -c 'exec 3<>/dev/tcp/10.61.1.2/53'"); i++)
      std::this_thread::sleep_for(100ms);
    std::ifstream ca(dir_ + "/ca.pem");
    ca_.assign(std::istreambuf_iterator<char>(ca), {});
    ASSERT_FALSE(ca_.empty());
    ASSERT_TRUE(visit_.Enter(c_));
  }
  // The proxy stops and the thread leaves the client namespace before the namespaces are deleted.
  // No handles to nginx, socat and dnsmasq are kept, so they are found and killed through their
  // namespace.
  void TearDown() override {
    (void)proxy_.Stop();
    visit_.Return();
    if (made_) {
      for (const auto& n : {c_, s_}) Sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
    }
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  // Calling this again restarts the same proxy with other targets. Listen stays empty, which
  // selects the default address that the curl commands use.
  void Start(std::vector<std::string> targets) {
    Config c;
    c.Targets = std::move(targets);
    c.Context = ctx_;
    c.DNS = router_;
    // The callback holds its own shared pointer and asks the list each time it is called, so a
    // later Set takes effect without a restart.
    c.BindIface = [list = interfaces_] { return BindInterface(list.get()); };
    c.ClientVersion = "v1.2.3";
    c.SemVer = "1.2.3";
    c.DeviceHash = [] { return std::string(64, 'b'); };
    c.Roots = {ca_};
    Error err = proxy_.Start(c);
    ASSERT_FALSE(err) << err.Text();
  }
  // curl in the client namespace: status line, headers and body.
  std::string Curl(const std::string& args) {
    // The -i puts status line and headers in front of the body, so one string serves all checks.
    // The 20 seconds must exceed the proxy's own time limit, or the 504 would never be seen.
    return Out("ip netns exec " + c_ + " curl -s -i -m 20 " + args + " 2>&1");
  }


  std::string c_, s_, dir_, ca_;
  bool made_ = false;
  tools::netns::Visit visit_;
  runtime::Context ctx_;
  std::shared_ptr<EdgeRouter> router_ = std::make_shared<EdgeRouter>();
  std::shared_ptr<DefaultIfaceList> interfaces_ = std::make_shared<DefaultIfaceList>();
  // Declared last and so destroyed first, while the router and the interface list its
  // configuration refers to still exist.
  Proxy proxy_;
};

// The steps share one proxy and one growing access log, so each request that is looked up in the
// log uses a path of its own.
TEST_F(ProxyNetns, DiscoversForwardsRacesAndFollowsTheInterface) {
  // Discovery through the router: dnsmasq's TXT answers, the untrusted base dropped.
  DiscoveryOptions o;
  o.domains = {"one.test", "two.test", "three.test"};
  o.resolver = "10.61.1.2:53";
  o.use_system_resolver = false;
  auto hosts = DiscoverCoordinatorHosts(ctx_, router_, "1.2.3", o);
  // Two names come from prod.one.test and one from prod.two.test, in domain order. The path "/x"
  // and port 443 are gone, and evil.example is filtered out.
  EXPECT_EQ(hosts.list, (std::vector<std::string>{"api.one.test", "busy.one.test", "gone.one.test"}));

  interfaces_->Set("vklc1");
  Start({"https://api.one.test"});
  auto ok = Curl("-H 'Origin: velkor://velkor.localhost' -H 'Accept-Encoding: br' http://127.0.0.100:9639/v1/user");
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Access-Control-Allow-Origin: velkor://velkor.localhost"), std::string::npos) << ok;
  EXPECT_EQ(ok.find("upstream.example"), std::string::npos) << ok;
  EXPECT_NE(ok.find("\"ok\":true"), std::string::npos) << ok;  // gzip decoded for the front end
  std::string log = Out("cat " + dir_ + "/access.log");
  // From left to right: the source address is that of link 1, Origin has become the upstream's
  // own, the user agent carries SemVer, and the front end's "br" has been replaced by gzip, which
  // the proxy can decode.
  EXPECT_NE(log.find("10.61.1.1 198.18.0.10 GET /v1/user https://api.one.test Velkor-Desktop/1.2.3 gzip https"),
            std::string::npos)
      << log;

  // The default interface changes between requests: a new connection on link 2.
  interfaces_->Set("vklc2");
  auto second = Curl("http://127.0.0.100:9639/v1/again");
  EXPECT_NE(second.find("HTTP/1.1 200"), std::string::npos) << second;
  log = Out("cat " + dir_ + "/access.log");
  EXPECT_NE(log.find("10.61.2.1 198.18.0.10 GET /v1/again"), std::string::npos) << log;

  // An upstream named by its address is dialled on the interface without a
  // lookup, which the router would fail.
  int lookups = router_->lookups.load();
  // The certificate lists this address as well, so TLS verification succeeds without a host name.
  Start({"https://198.18.0.10"});
  auto literal = Curl("http://127.0.0.100:9639/v1/literal");
  EXPECT_NE(literal.find("HTTP/1.1 200"), std::string::npos) << literal;
  EXPECT_EQ(router_->lookups.load(), lookups);
  log = Out("cat " + dir_ + "/access.log");
  EXPECT_NE(log.find("10.61.2.1 198.18.0.10 GET /v1/literal"), std::string::npos) << log;
  Start({"https://api.one.test"});

  // The preflight never reaches an upstream.
  auto pre = Curl("-X OPTIONS -H 'Origin: https://evil.example' http://127.0.0.100:9639/v1/user");
  EXPECT_NE(pre.find("HTTP/1.1 200"), std::string::npos) << pre;
  // A foreign origin is not echoed; the answer names the application's own origin, which a browser
  // would not accept for that page.
  EXPECT_NE(pre.find("Access-Control-Allow-Origin: http://velkor.localhost"), std::string::npos) << pre;
  // The count covers the whole log so far, and grep prints 0 with a line break when nothing
  // matches.
  EXPECT_EQ(Out("grep -c OPTIONS " + dir_ + "/access.log"), "0\n");

  // The race of three: silent, 503 and good; the good answer comes at once.
  Start({"https://quiet.one.test", "https://busy.one.test", "https://api.one.test"});
  // The silent upstream must not delay the answer, and the 503 must not win while a better answer
  // is still to come.
  auto raced = Curl("http://127.0.0.100:9639/v1/race");
  EXPECT_NE(raced.find("HTTP/1.1 200"), std::string::npos) << raced;

  // POST fails over on a refused connection, not after one was made.
  Start({"https://gone.one.test", "https://api.one.test"});
  auto post = Curl("-X POST -d '{\"a\":1}' -H 'Content-Type: application/json' http://127.0.0.100:9639/v1/post");
  // A refused connection means the body was never sent, so trying the next upstream cannot carry
  // out the POST twice.
  EXPECT_NE(post.find("HTTP/1.1 200"), std::string::npos) << post;
  Start({"https://busy.one.test", "https://api.one.test"});
  auto busy = Curl("-X POST -d 'x' http://127.0.0.100:9639/v1/post");
  // The second upstream would have answered 200. Seeing the 503 shows that the request was not
  // repeated there once the first had received it.
  EXPECT_NE(busy.find("HTTP/1.1 503"), std::string::npos) << busy;  // an answer, passed on

  // The error texts.
  Start({"https://gone.one.test"});
  auto refused = Curl("http://127.0.0.100:9639/v1/x");
  EXPECT_NE(refused.find("HTTP/1.1 502"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Upstream error"), std::string::npos) << refused;
  Start({"https://private.one.test"});
  auto private_only = Curl("http://127.0.0.100:9639/v1/x");
  EXPECT_NE(private_only.find("HTTP/1.1 502"), std::string::npos) << private_only;  // no valid IP addresses found
  Start({"https://quiet.one.test"});
  auto slow = Curl("http://127.0.0.100:9639/v1/x");
  // The connection is accepted but the TLS handshake gets no reply, which counts as a timeout and
  // gives 504, unlike the 502 for the refused connection above.
  EXPECT_NE(slow.find("HTTP/1.1 504"), std::string::npos) << slow;
  EXPECT_NE(slow.find("Velkor servers are slow to respond"), std::string::npos) << slow;
}

}  // namespace
}  // namespace velkor::localproxy
