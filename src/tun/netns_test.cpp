// The userspace stack as the system builds it, against the kernel's TCP:
// the system's TUN device (NativeTun) made in a namespace of its own, the
// kernel's sockets in that namespace, and on our side NewUserspaceStack over
// the device's link endpoint (WintunEndpoint) behind the link filter, with
// the TCP forwarder installed. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "tun/internal/winipcfg/winipcfg.h"
#include "tun/link_filter.h"
#include "tun/native_tun.h"
#include "tun/stack/tcpadapter/forwarder.h"
#include "tun/userspace_stack.h"
#include "tun/wintun_endpoint.h"
#include "netns/netns.h"

namespace velkor::tun {
namespace {

using namespace std::chrono_literals;
using stack::tcpadapter::Forwarder;
using stack::tcpadapter::ForwarderRequest;

using tools::netns::Sh;

uint64_t Hash(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;

void Fill(uint8_t* p, size_t n, uint64_t off, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(((off + i) * 2654435761u >> 7) ^ seed);
}

// Sends `bytes` of the seeded pattern on a connected blocking socket in
// pieces of `chunk`, half-closes, and returns the hash and length of what
// comes back until the peer's end.
std::pair<uint64_t, size_t> SendThenReadBack(int fd, size_t bytes, uint32_t seed, size_t chunk) {
  std::pair<uint64_t, size_t> got{kHashSeed, 0};
  std::vector<uint8_t> b(chunk);
  for (size_t off = 0; off < bytes;) {
    size_t n = std::min(b.size(), bytes - off);
    Fill(b.data(), n, off, seed);
    ssize_t w = send(fd, b.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += size_t(w);
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    ssize_t r = recv(fd, b.data(), b.size(), 0);
    if (r <= 0) break;
    got.first = Hash(got.first, b.data(), size_t(r));
    got.second += size_t(r);
  }
  return got;
}

struct Params {
  bool offload;  // the device's checksum and segmentation offload
  bool v6;
  int loss = 0;  // percent of the kernel side's packets dropped, each way
  uint32_t queues = 1;  // device queues
};

// A namespace whose only link is our TUN device: 10.79.0.1/24 and fd79::1/64
// on the kernel's side, every other address of those nets is the stack's.
// The device is made and configured from inside the namespace, as the
// program makes its own in the host's: the test thread stays there for the
// test's length.
class UserspaceStackNetns : public ::testing::TestWithParam<Params> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static int counter = 0;
    int id = getpid() % 100000 * 10 + counter++ % 10;
    ns_ = "velkor-ustk-" + std::to_string(id);
    dev_ = "vustk" + std::to_string(id);
    ASSERT_TRUE(Sh("ip netns add " + ns_));
    made_ns_ = true;
    ASSERT_TRUE(visit_.Enter(ns_));
    dns_path_ = "/tmp/" + ns_ + "-dns";
    internal::winipcfg::SetDNSStatePath(dns_path_);
    ASSERT_TRUE(Sh("ip link set lo up"));
    options::Options o;
    o.Name = dev_;
    o.Inet4Address = {*common::netip::ParsePrefix("10.79.0.1/24")};
    o.Inet6Address = {*common::netip::ParsePrefix("fd79::1/64")};
    o.MTU = 1500;
    auto tun = NativeTun::New(o);
    ASSERT_TRUE(tun.Ok()) << tun.Err().Text();
    tun_ = tun.Value();
    endpoint_ = std::make_shared<WintunEndpoint>(tun_, GetParam().queues, GetParam().offload);
    ASSERT_EQ(tun_->Offload(), GetParam().offload);
    auto filter = std::make_shared<LinkEndpointFilter>(endpoint_, common::netip::Addr::V4(10, 79, 0, 255), tun_);
    auto s = NewUserspaceStack(filter);
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    stack_ = s.Value();
    auto fwd = Forwarder::New(stack_, 0, Forwarder::kDefaultMaxInFlight, [this](std::shared_ptr<ForwarderRequest> r) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      cv_.notify_all();
    });
    Forwarder::Install(*stack_, fwd);
    if (int pct = GetParam().loss) {
      std::string rule = " numgen random mod 100 < " + std::to_string(pct) + " drop\n }\n";
      std::string rules = "table inet velkor_loss {\n chain o {\n type filter hook output priority 0;\n oifname \"" +
                          dev_ + "\"" + rule + " chain i {\n type filter hook input priority 0;\n iifname \"" + dev_ +
                          "\"" + rule + "}\n";
      ASSERT_TRUE(Sh("printf '%s' '" + rules + "' | ip netns exec " + ns_ + " nft -f -"));
    }
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      for (auto& r : requests_) r->Complete(false);
      requests_.clear();
    }
    if (stack_) stack_->CloseAndAbort();
    stack_.reset();
    endpoint_.reset();
    if (tun_) (void)tun_->Close();
    tun_.reset();
    visit_.Return();
    if (made_ns_) Sh("ip netns del " + ns_);
    if (!dns_path_.empty()) std::remove(dns_path_.c_str());
  }

  std::shared_ptr<ForwarderRequest> NextRequest(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !requests_.empty(); })) return nullptr;
    auto r = requests_.front();
    requests_.pop_front();
    return r;
  }

  // Runs fn on a thread inside the namespace (for the kernel's sockets).
  template <class F>
  auto InNamespace(F fn) {
    return std::async(std::launch::async, [this, fn]() mutable {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (!ok) std::abort();
      return fn();
    });
  }

  // A non-blocking connect from the kernel to the stack's address and port.
  int StartConnect(uint16_t port) {
    bool v6 = GetParam().v6;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, "fd79::2", &a->sin6_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, "10.79.0.2", &a->sin_addr);
      len = sizeof(*a);
    }
    connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
  }

  // Waits until the connect ends: 0 when connected, else the error number;
  // -1 while still in progress after wait.
  static int ConnectOutcome(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) == 0) return -1;
    int err = 0;
    socklen_t l = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    return err;
  }

  std::string ns_, dev_, dns_path_;
  bool made_ns_ = false;
  tools::netns::Visit visit_;
  std::shared_ptr<NativeTun> tun_;
  std::shared_ptr<WintunEndpoint> endpoint_;
  std::shared_ptr<stack::Stack> stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ForwarderRequest>> requests_;
};

TEST_P(UserspaceStackNetns, TransferBothWaysByteExact) {
  // Small enough for every CI run; VELKOR_TUN_TRANSFER_BYTES sets another
  // size for runs by hand (1 GB at 5% loss takes about 1.5 minutes).
  size_t kBytes = GetParam().loss ? 2 << 20 : 6 << 20;
  if (const char* e = std::getenv("VELKOR_TUN_TRANSFER_BYTES")) kBytes = std::strtoull(e, nullptr, 10);
  // Kernel side: sends kBytes, half-closes, then reads the stack's stream.
  auto kernel = InNamespace([this, kBytes] {
    int fd = StartConnect(5001);
    if (ConnectOutcome(fd, 10s) != 0) return std::pair<uint64_t, size_t>{kHashSeed, 0};
    fcntl(fd, F_SETFL, 0);
    auto got = SendThenReadBack(fd, kBytes, 1, 128 << 10);
    close(fd);
    return got;
  });
  auto req = NextRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ID().LocalPort, 5001);
  auto c = req->CreateEndpoint(runtime::Context());
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  auto conn = c.Value();
  std::vector<uint8_t> b(100000), want(100000);
  size_t total = 0;
  bool exact = true;
  for (;;) {
    auto r = conn->Read(b);
    if (r.err) break;
    Fill(want.data(), r.n, total, 1);
    exact = exact && std::equal(b.begin(), b.begin() + long(r.n), want.begin());
    total += r.n;
  }
  EXPECT_EQ(total, kBytes);
  EXPECT_TRUE(exact);
  uint64_t sent = kHashSeed;
  for (size_t off = 0; off < kBytes;) {
    size_t n = std::min(b.size(), kBytes - off);
    Fill(b.data(), n, off, 2);
    sent = Hash(sent, b.data(), n);
    auto w = conn->Write(std::span(b.data(), n));
    ASSERT_FALSE(w.err) << w.err.Text();
    off += n;
  }
  ASSERT_FALSE(conn->CloseWrite());
  ASSERT_EQ(kernel.wait_for(kBytes > (64u << 20) ? 3600s : 90s), std::future_status::ready);
  auto got = kernel.get();
  EXPECT_EQ(got.second, kBytes);
  EXPECT_EQ(got.first, sent);
  EXPECT_FALSE(conn->Close());
  if (GetParam().loss) {
    // Checked above: byte-exact despite the loss.
  } else if (GetParam().offload) {
    // Both directions used the device's offload.
    EXPECT_GT(tun_->SegmentedRead(), 0u);
    EXPECT_GT(tun_->SegmentedWritten(), 0u);
  } else {
    EXPECT_EQ(tun_->SegmentedRead(), 0u);
    EXPECT_EQ(tun_->SegmentedWritten(), 0u);
  }
}

// Many kernel connections at once over a device with several queues: the
// kernel spreads them over the queues, each queue's task delivers its own,
// and every stream stays whole both ways (its packets written back on the
// queue it came in on, so it never moves to another mid-stream).
TEST_P(UserspaceStackNetns, ParallelStreamsOverQueues) {
  if (GetParam().queues < 2) GTEST_SKIP() << "one queue: the transfer test covers it";
  constexpr int kStreams = 16;
  constexpr size_t kBytes = 1 << 20;
  auto kernel = InNamespace([this] {
    // Per stream: hash and bytes of what came back.
    std::vector<std::pair<uint64_t, size_t>> got(kStreams, {kHashSeed, 0});
    std::vector<std::thread> ts;
    for (int i = 0; i < kStreams; ++i) {
      ts.emplace_back([this, i, &got] {
        int fd = StartConnect(static_cast<uint16_t>(5100 + i));
        if (ConnectOutcome(fd, 10s) != 0) {
          close(fd);
          return;
        }
        fcntl(fd, F_SETFL, 0);
        got[size_t(i)] = SendThenReadBack(fd, kBytes, static_cast<uint32_t>(i), 64 << 10);
        close(fd);
      });
    }
    for (auto& t : ts) t.join();
    return got;
  });
  // Each stream is read whole and echoed back by a task of its own.
  std::vector<std::future<size_t>> echoes;
  for (int i = 0; i < kStreams; ++i) {
    auto req = NextRequest(10s);
    ASSERT_TRUE(req) << "stream " << i;
    uint32_t seed = req->ID().LocalPort - 5100u;
    echoes.push_back(std::async(std::launch::async, [req, seed] {
      auto c = req->CreateEndpoint(runtime::Context());
      if (!c.Ok()) return size_t{0};
      auto conn = c.Value();
      std::vector<uint8_t> data, b(50000), want(50000);
      for (;;) {
        auto r = conn->Read(b);
        if (r.err) break;
        Fill(want.data(), r.n, data.size(), seed);
        if (!std::equal(b.begin(), b.begin() + long(r.n), want.begin())) return size_t{0};
        data.insert(data.end(), b.begin(), b.begin() + long(r.n));
      }
      auto w = conn->Write(data);
      (void)conn->CloseWrite();
      (void)conn->Close();
      return w.err ? 0 : data.size();
    }));
  }
  for (auto& e : echoes) {
    ASSERT_EQ(e.wait_for(90s), std::future_status::ready);
    EXPECT_EQ(e.get(), kBytes);
  }
  ASSERT_EQ(kernel.wait_for(90s), std::future_status::ready);
  auto got = kernel.get();
  for (int i = 0; i < kStreams; ++i) {
    std::vector<uint8_t> want(kBytes);
    Fill(want.data(), kBytes, 0, static_cast<uint32_t>(i));
    EXPECT_EQ(got[size_t(i)].second, kBytes) << "stream " << i;
    EXPECT_EQ(got[size_t(i)].first, Hash(kHashSeed, want.data(), kBytes)) << "stream " << i;
  }
  uint32_t used = 0;
  for (uint32_t q = 0; q < tun_->Queues(); ++q) used += endpoint_->QueuePacketsRead(q) > 0;
  EXPECT_GT(used, 1u);
  EXPECT_EQ(tun_->Queues(), GetParam().queues);
}

// A datagram the host sends to a multicast group goes back to the host
// through the filter, checksum and all: with offload the host leaves the
// checksum to the device, and a receiver drops a datagram without one.
TEST_P(UserspaceStackNetns, HostMulticastComesBackIntact) {
  if (GetParam().loss || !GetParam().v6) GTEST_SKIP() << "one loss-free link of each kind is enough";
  auto got = InNamespace([this] {
    int rx = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tx = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5007);
    timeval tv{2, 0};
    int ifindex = static_cast<int>(if_nametoindex(dev_.c_str()));
    int off = 0;  // only the copy that went through the device comes back
    std::string out;
    if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
        setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)) == 0 &&
        setsockopt(tx, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off)) == 0) {
      inet_pton(AF_INET6, "ff02::1", &a.sin6_addr);
      a.sin6_scope_id = static_cast<uint32_t>(ifindex);
      if (sendto(tx, "velkor", 6, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 6) {
        char b[16];
        ssize_t n = recv(rx, b, sizeof(b), 0);
        if (n > 0) out.assign(b, size_t(n));
      }
    }
    close(rx);
    close(tx);
    return out;
  });
  EXPECT_EQ(got.get(), "velkor");
}

// Handshake timing, on loss-free links only.
class UserspaceStackHandshake : public UserspaceStackNetns {};

TEST_P(UserspaceStackHandshake, SynAckOnlyAfterAcceptAndResetVersusSilence) {
  // The accept waits for the kernel's first look to end, not for a fixed
  // time a loaded host may not give the kernel's thread.
  std::promise<void> looked;
  auto first_look = looked.get_future();
  auto kernel = InNamespace([this, &looked] {
    std::vector<int> outcome;
    int accepted = StartConnect(5002);
    // Still unanswered while the handler has not decided.
    outcome.push_back(ConnectOutcome(accepted, 400ms));
    looked.set_value();
    outcome.push_back(ConnectOutcome(accepted, 10s));  // once it accepts
    int reset = StartConnect(5003);
    outcome.push_back(ConnectOutcome(reset, 10s));
    int silent = StartConnect(5004);
    outcome.push_back(ConnectOutcome(silent, 600ms));
    close(accepted);
    close(reset);
    close(silent);
    return outcome;
  });
  auto a = NextRequest();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID().LocalPort, 5002);
  ASSERT_EQ(first_look.wait_for(30s), std::future_status::ready);
  auto c = a->CreateEndpoint(runtime::Context());
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  auto r = NextRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID().LocalPort, 5003);
  r->Complete(true);
  auto s = NextRequest();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID().LocalPort, 5004);
  s->Complete(false);
  ASSERT_EQ(kernel.wait_for(30s), std::future_status::ready);
  auto o = kernel.get();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0], -1);  // no SYN-ACK before the accept
  EXPECT_EQ(o[1], 0);
  EXPECT_EQ(o[2], ECONNREFUSED);
  EXPECT_EQ(o[3], -1);  // silence: the kernel is still trying
  c.Value()->Abort();
}

// Our side closes first, so its end of each 4-tuple waits in TIME-WAIT;
// the kernel's client then reuses its source port at once, with a higher
// initial sequence number and newer timestamps. Every reuse connects.
TEST_P(UserspaceStackHandshake, SourcePortReusedAfterOurCloseConnects) {
  constexpr int kPorts = 3, kRounds = 2;
  auto kernel = InNamespace([this] {
    bool v6 = GetParam().v6;
    std::vector<int> outcome;
    for (int i = 0; i < kPorts; ++i) {
      for (int round = 0; round < kRounds; ++round) {
        int result = -2;
        // The previous socket of this port may still be closing: a few tries.
        for (int attempt = 0; attempt < 20 && result == -2; ++attempt) {
          int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          int one = 1;
          setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
          sockaddr_storage ss{};
          socklen_t len;
          if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(47100 + i));
            len = sizeof(*a);
          } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(47100 + i));
            len = sizeof(*a);
          }
          if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            close(fd);
            std::this_thread::sleep_for(50ms);
            continue;
          }
          // StartConnect's socket is made there; connect this bound one.
          sockaddr_storage to{};
          if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(5010);
            inet_pton(AF_INET6, "fd79::2", &a->sin6_addr);
          } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(5010);
            inet_pton(AF_INET, "10.79.0.2", &a->sin_addr);
          }
          if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno == EADDRNOTAVAIL) {
            close(fd);
            std::this_thread::sleep_for(50ms);
            continue;
          }
          result = ConnectOutcome(fd, 5s);
          if (result == 0) {
            fcntl(fd, F_SETFL, 0);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char b[16];
            while (recv(fd, b, sizeof(b), 0) > 0) {
            }  // until our side's FIN
          }
          close(fd);
        }
        outcome.push_back(result);
      }
    }
    return outcome;
  });
  std::vector<std::shared_ptr<stack::tcpadapter::Conn>> conns;
  for (int n = 0; n < kPorts * kRounds; ++n) {
    auto req = NextRequest();
    if (!req) break;
    auto c = req->CreateEndpoint(runtime::Context());
    if (!c.Ok()) continue;
    (void)c.Value()->Close();  // our FIN first
    conns.push_back(c.Value());
  }
  ASSERT_EQ(kernel.wait_for(90s), std::future_status::ready);
  auto o = kernel.get();
  EXPECT_EQ(o, std::vector<int>(kPorts * kRounds, 0));
}

// A local process's connects whose dials never complete (here: never
// decided) hold more attempts than there are slots; a real client from the
// same address still gets through, its attempt taking the oldest one's.
TEST_P(UserspaceStackHandshake, RealClientGetsThroughAFloodOfPendingAttempts) {
  constexpr int kFlood = 100;
  auto fwd = Forwarder::New(stack_, 0, stack::tcp::RequestLimits(64, 32), [this](std::shared_ptr<ForwarderRequest> r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  });
  Forwarder::Install(*stack_, fwd);
  auto kernel = InNamespace([this] {
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) flood.push_back(StartConnect(static_cast<uint16_t>(5200 + i)));
    std::this_thread::sleep_for(200ms);  // the flood's SYNs are in
    int real = StartConnect(5021);
    int outcome = ConnectOutcome(real, 5s);
    close(real);
    for (int fd : flood) close(fd);
    return outcome;
  });
  // Only the real client's attempt is decided.
  std::shared_ptr<ForwarderRequest> real;
  {
    std::unique_lock lock(mu_);
    auto found = [&] {
      for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if ((*it)->ID().LocalPort == 5021) {
          real = *it;
          requests_.erase(it);
          return true;
        }
      }
      return false;
    };
    cv_.wait_for(lock, 5s, found);
  }
  ASSERT_TRUE(real) << "the real client's attempt never came";
  auto c = real->CreateEndpoint(runtime::Context());
  ASSERT_TRUE(c.Ok()) << c.Err().Text();
  ASSERT_EQ(kernel.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kernel.get(), 0);
  c.Value()->Abort();
}

// Run by hand (--gtest_also_run_disabled_tests; it idles for 32 s): the
// same handshakes and keep-alive as seen on the wire by tcpdump. Prints the
// capture.
TEST_P(UserspaceStackHandshake, DISABLED_OnTheWire) {
  if (GetParam().v6) GTEST_SKIP() << "IPv4 is enough on the wire";
  std::string pcap = "/tmp/" + ns_ + ".pcap";
  ASSERT_TRUE(Sh("ip netns exec " + ns_ + " tcpdump -i " + dev_ + " -n -U -w " + pcap + " tcp 2>/dev/null & echo $! > " +
                 pcap + ".pid; true"));
  std::this_thread::sleep_for(1s);
  auto kernel = InNamespace([this] {
    int a = StartConnect(5002);
    int ok = ConnectOutcome(a, 10s);
    int r = StartConnect(5003);
    ConnectOutcome(r, 10s);
    int s = StartConnect(5004);
    ConnectOutcome(s, 1500ms);
    close(r);
    close(s);
    std::this_thread::sleep_for(32s);  // idle: two keep-alive probes
    close(a);
    return ok;
  });
  auto a = NextRequest();
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(1s);
  auto c = a->CreateEndpoint(runtime::Context());
  ASSERT_TRUE(c.Ok());
  auto r = NextRequest();
  ASSERT_TRUE(r);
  r->Complete(true);
  auto s = NextRequest();
  ASSERT_TRUE(s);
  s->Complete(false);
  EXPECT_EQ(kernel.get(), 0);
  std::this_thread::sleep_for(1s);
  Sh("kill $(cat " + pcap + ".pid); sleep 0.5");
  std::system(("tcpdump -r " + pcap + " -n -ttt 2>/dev/null").c_str());
  Sh("rm -f " + pcap + " " + pcap + ".pid");
  c.Value()->Abort();
}

std::string Name(const ::testing::TestParamInfo<Params>& info) {
  return std::string(info.param.offload ? "offload_" : "plain_") + (info.param.v6 ? "v6" : "v4") +
         (info.param.loss ? "_loss" + std::to_string(info.param.loss) : "") +
         (info.param.queues > 1 ? "_queues" + std::to_string(info.param.queues) : "");
}

INSTANTIATE_TEST_SUITE_P(Links, UserspaceStackNetns,
                         ::testing::Values(Params{false, false}, Params{false, true}, Params{true, false},
                                           Params{true, true}, Params{true, false, 1}, Params{false, true, 5},
                                           Params{true, false, 0, 4}, Params{false, true, 0, 4}),
                         Name);
INSTANTIATE_TEST_SUITE_P(Links, UserspaceStackHandshake,
                         ::testing::Values(Params{false, false}, Params{false, true}, Params{true, false},
                                           Params{true, true}),
                         Name);

}  // namespace
}  // namespace velkor::tun
