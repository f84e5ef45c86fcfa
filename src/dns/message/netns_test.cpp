// Real answers: dnsmasq and unbound serve local records inside a namespace of
// our own; we ask them with queries we packed, and every answer must decode
// and re-encode to the very bytes the server sent. kdig asks the same
// questions, and its record data must read as ours. Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "dns/message/message.h"
#include "netns/netns.h"

namespace velkor::dns::message {
namespace {

namespace netns = tools::netns;

// One UDP exchange from a thread that entered the namespace (setns changes
// only the calling thread). Retries while the server starts, boundedly.
std::vector<uint8_t> Ask(const std::string& ns, uint16_t port, const std::vector<uint8_t>& query) {
  std::vector<uint8_t> answer;
  // Capturing by reference is fine because the thread is joined before the function returns. An
  // empty result means that entering the namespace failed or no answer came in time.
  std::thread t([&] {
    if (!netns::Enter(ns)) return;
    // Each round waits up to 200 ms for an answer and then sleeps 100 ms, so 50 rounds give up
    // after about 15 seconds.
    for (int attempt = 0; attempt < 50 && answer.empty(); attempt++) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Connecting a UDP socket limits what it receives to that server, and lets a closed port
      // show up as an error, which leads to the next round.
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          send(fd, query.data(), query.size(), 0) == ssize_t(query.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) == 1) {
          // No UDP payload can be larger, so the answer is never cut on our side and the byte
          // comparison stays meaningful.
          std::vector<uint8_t> buf(65535);
          ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          // poll also returns 1 when the socket has an error; recv then gives -1 and the answer
          // stays empty.
          if (n > 0) answer.assign(buf.begin(), buf.begin() + n);
        }
      }
      // A fresh socket per round means a late reply to an earlier round is not picked up.
      close(fd);
      if (answer.empty()) usleep(100 * 1000);
    }
  });
  t.join();
  return answer;
}

struct Query {
  std::string name;
  uint16_t type;
  // Whether the question carries an OPT record, which also decides how large the answer may be.
  bool edns;
};

class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves dir_ empty and made_ns_ false, so TearDown, which still runs, has nothing to
    // remove.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The process id keeps the namespaces and directories of parallel runs apart.
    ns_ = "velkor-dnsm-" + std::to_string(getpid());
    dir_ = "/tmp/" + ns_;
    ASSERT_TRUE(netns::Sh("ip netns add " + ns_));
    // Set right after the namespace exists, so that TearDown removes it even if a later setup step
    // fails.
    made_ns_ = true;
    ASSERT_TRUE(netns::Sh("ip -n " + ns_ + " link set lo up"));
    ASSERT_TRUE(netns::Sh("mkdir -p " + dir_));
  }
  // Order matters: the servers stop first, then the namespace goes, and last the directory, which
  // holds the pid files read here.
  void TearDown() override {
    for (const auto& pidfile : pidfiles_) {
      std::ifstream f(pidfile);
      long pid = 0;
      // Skips servers that never wrote a pid file. A pid of 0 would signal our own process group,
      // and 1 is init.
      if (!(f >> pid) || pid <= 1) continue;
      kill(pid_t(pid), SIGTERM);
      // Wait (boundedly) for the server to go before its namespace does.
      for (int i = 0; i < 40 && kill(pid_t(pid), 0) == 0; i++) usleep(50 * 1000);
    }
    if (made_ns_) netns::Sh("ip netns del " + ns_);
    if (!dir_.empty()) netns::Sh("rm -rf " + dir_);
  }

  void StartDnsmasq() {
    std::string pid = dir_ + "/dnsmasq.pid";
    // Noted before the start, so that TearDown looks for the server even if the command reports
    // failure.
    pidfiles_.push_back(pid);
    // With no configuration file, hosts file or upstream resolver, the answers come from the
    // options below. An --address entry also covers names under its domain, which the
    // x.sub.a.test. question relies on.
    ASSERT_TRUE(netns::Sh("ip netns exec " + ns_ +
                   " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces"
                   " --listen-address=127.0.0.1 --port=5353 --user=root --pid-file=" + pid +
                   " --address=/a.test/192.0.2.1 --address=/a.test/2001:db8::1"
                   " --host-record=h.test,192.0.2.2,2001:db8::2"
                   " --cname=c.test,h.test"
                   " --txt-record=t.test,\"v=spf1 -all\",\"second string\""
                   " --mx-host=m.test,mail.m.test,10"
                   " --srv-host=_sip._udp.s.test,sip.s.test,5060,10,20"
                   " --ptr-record=2.2.0.192.in-addr.arpa,h.test"));
  }

  // Writes a configuration with one static zone and starts unbound on it. The port differs from
  // dnsmasq's, and the tests must use the one that belongs to the server they started.
  void StartUnbound() {
    std::string conf = dir_ + "/unbound.conf";
    std::string pid = dir_ + "/unbound.pid";
    pidfiles_.push_back(pid);
    std::ofstream f(conf);
    f << "server:\n  interface: 127.0.0.1@5354\n  do-daemonize: yes\n  username: \"\"\n  chroot: \"\"\n"
         "  directory: \"" << dir_ << "\"\n  pidfile: \"" << pid << "\"\n  use-syslog: no\n"
         "  logfile: \"\"\n  do-ip6: no\n  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
         "  local-zone: \"u.test.\" static\n"
         "  local-data: \"u.test. 3600 IN SOA ns.u.test. hostmaster.u.test. 7 3600 600 86400 300\"\n"
         "  local-data: \"u.test. 3600 IN NS ns.u.test.\"\n"
         "  local-data: \"ns.u.test. 3600 IN A 192.0.2.53\"\n"
         "  local-data: \"u.test. 300 IN A 192.0.2.10\"\n"
         "  local-data: \"u.test. 300 IN AAAA 2001:db8::10\"\n"
         "  local-data: \"u.test. 300 IN MX 10 mx.u.test.\"\n"
         "  local-data: 'u.test. 300 IN TXT \"hello world\" \"quote\\\" here\"'\n"
         "  local-data: \"u.test. 300 IN HTTPS 1 . alpn=h2,h3 port=443 ipv4hint=192.0.2.10 ipv6hint=2001:db8::10\"\n"
         "  local-data: \"_svc.u.test. 300 IN SVCB 0 svc.u.test.\"\n"
         "  local-data: \"_x._tcp.u.test. 300 IN SRV 1 2 8080 u.test.\"\n"
         "  local-data: \"www.u.test. 300 IN CNAME u.test.\"\n"
         "  local-data: \"10.2.0.192.in-addr.arpa. 300 IN PTR u.test.\"\n";
    // Forty A records take at least 16 bytes each even with compressed names, 640 in all: too many
    // for 512 bytes, but well within the 1232 that the EDNS queries offer.
    for (int i = 0; i < 40; i++) f << "  local-data: \"big.u.test. 300 IN A 10.0.0." << i << "\"\n";
    f << "remote-control:\n  control-enable: no\n";
    // Closing flushes the text; unbound must not read a half-written file.
    f.close();
    // The output of unbound-checkconf is gathered only if the start fails, to show what is wrong
    // with the configuration.
    ASSERT_TRUE(netns::Sh("ip netns exec " + ns_ + " unbound -c " + conf)) << netns::Out("unbound-checkconf " + conf);
  }

  // Asks, checks the byte-exact round trip and returns the answer.
  Msg Check(uint16_t port, const Query& q) {
    Msg query;
    // Gives each type its own id, such as 0x4001 for A, so that the id comparison below means
    // something.
    query.Hdr.Id = uint16_t(0x4000 + q.type);
    query.SetQuestion(q.name, q.type);
    if (q.edns) query.SetEdns0(1232, false);
    auto wire = Ask(ns_, port, query.Pack().Value());
    EXPECT_FALSE(wire.empty()) << q.name << " " << TypeString(q.type);
    auto m = Unpack(wire);
    EXPECT_TRUE(m.Ok()) << q.name << ": " << m.Err().Text();
    // Nothing further can be checked without a message; the empty one returned makes the caller's
    // own checks fail as well.
    if (!m.Ok()) return {};
    EXPECT_EQ(m->Hdr.Id, query.Hdr.Id);
    auto again = m->Pack();
    EXPECT_TRUE(again.Ok()) << again.Err().Text();
    if (again.Ok()) {
      // Holds only if Pack repeats the server's compression choices, which is why Unpack records
      // whether it saw pointers.
      EXPECT_EQ(*again, wire) << q.name << " " << TypeString(q.type);
    }
    // Len runs the same packing without a buffer, so it has to agree with the real size.
    EXPECT_EQ(m->Len(), wire.size());
    return *m;
  }

  // kdig's +short lines for the question, against our answers' data text.
  void CompareKdig(uint16_t port, const Query& q, const Msg& m) {
    std::string out = netns::Out("ip netns exec " + ns_ + " kdig @127.0.0.1 -p " + std::to_string(port) +
                             " +short +retry=2 +timeout=1 " + (q.edns ? "+edns " : "+noedns ") + TypeString(q.type) +
                             " " + q.name + " 2>/dev/null");
    // One line per record, compared in order. kdig sends a question of its own, so the server must
    // give the records in the same order both times.
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    std::vector<std::string> ours;
    for (const auto& rr : m.Answer) ours.push_back(rr.DataString());
    EXPECT_EQ(ours, theirs) << q.name << " " << TypeString(q.type);
  }

  std::string ns_;
  std::string dir_;
  bool made_ns_ = false;
  std::vector<std::string> pidfiles_;
};

TEST_F(RealServers, DnsmasqAnswersRoundTrip) {
  StartDnsmasq();
  const Query queries[] = {
      {"a.test.", TypeA, false},        {"a.test.", TypeAAAA, true},  {"h.test.", TypeA, true},
      {"c.test.", TypeA, false},        {"t.test.", TypeTXT, true},   {"m.test.", TypeMX, false},
      {"_sip._udp.s.test.", TypeSRV, true}, {"2.2.0.192.in-addr.arpa.", TypePTR, false},
      {"x.sub.a.test.", TypeA, true},
  };
  // Each question goes through the byte-exact round trip first; the answer must also hold records,
  // since an empty one would round-trip just as well.
  for (const auto& q : queries) {
    Msg m = Check(5353, q);
    EXPECT_FALSE(m.Answer.empty()) << q.name << " " << TypeString(q.type);
    CompareKdig(5353, q, m);
  }
  Msg cname = Check(5353, {"c.test.", TypeA, false});
  // Stops the test here if records are missing, as the next line indexes the list. The alias comes
  // first, followed by the address it leads to.
  ASSERT_GE(cname.Answer.size(), 2u);
  EXPECT_EQ(cname.Answer[0].Hdr.Rrtype, TypeCNAME);
  // Set by Unpack from pointers seen on the wire, so this shows that the server did compress and
  // that the round trip covered it.
  EXPECT_TRUE(cname.Compress);
}

TEST_F(RealServers, UnboundAnswersRoundTrip) {
  StartUnbound();
  const Query queries[] = {
      {"u.test.", TypeA, true},       {"u.test.", TypeAAAA, false}, {"u.test.", TypeMX, true},
      {"u.test.", TypeTXT, false},    {"u.test.", TypeHTTPS, true}, {"_svc.u.test.", TypeSVCB, true},
      {"_x._tcp.u.test.", TypeSRV, false}, {"www.u.test.", TypeA, true}, {"u.test.", TypeSOA, true},
      {"u.test.", TypeNS, false},     {"10.2.0.192.in-addr.arpa.", TypePTR, true},
  };
  for (const auto& q : queries) {
    Msg m = Check(5354, q);
    EXPECT_FALSE(m.Answer.empty()) << q.name << " " << TypeString(q.type);
    // The alias question gets the round trip alone; the others are compared with kdig too.
    if (q.type != TypeA || q.name != "www.u.test.") CompareKdig(5354, q, m);
  }
  // A missing name: NXDOMAIN with the zone's SOA.
  Msg nx = Check(5354, {"nope.u.test.", TypeA, true});
  EXPECT_EQ(nx.Hdr.Rcode, RcodeNameError);
  // Guards the index on the next line.
  ASSERT_EQ(nx.Ns.size(), 1u);
  EXPECT_EQ(nx.Ns[0].Hdr.Rrtype, TypeSOA);
  // Forty records do not fit 512 bytes: the server cuts and sets TC.
  Msg big = Check(5354, {"big.u.test.", TypeA, false});
  EXPECT_TRUE(big.Hdr.Truncated);
  // The same question with EDNS offers 1232 bytes, and now all forty records fit.
  Msg whole = Check(5354, {"big.u.test.", TypeA, true});
  EXPECT_FALSE(whole.Hdr.Truncated);
  EXPECT_EQ(whole.Answer.size(), 40u);
  // Our own cut of the whole answer fits the classic size and says so.
  Msg cut = whole;
  // Works on a copy, so the whole answer stays intact.
  cut.Truncate(kMinMsgSize);
  EXPECT_LE(cut.Len(), kMinMsgSize);
  EXPECT_TRUE(cut.Hdr.Truncated);
  // The whole answer came with an OPT record, and Truncate has to keep it while dropping others.
  EXPECT_NE(cut.IsEdns0(), nullptr);
}

}  // namespace
}  // namespace velkor::dns::message
