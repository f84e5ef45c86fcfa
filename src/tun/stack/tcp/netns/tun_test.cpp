// The stack against Linux kernel TCP through a TUN device in a namespace of
// the test's own. VELKOR_TCP_TUN_BYTES sets the size of the large transfers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "tun/stack/tcp/netns/harness.h"

namespace velkor::tun::stack::tcp::netns {
namespace {

using namespace std::chrono_literals;
namespace exceptions = common::exceptions;

// 32 MiB (33,554,432 bytes) unless the variable gives a decimal byte count.
size_t BigBytes() {
  const char* v = std::getenv("VELKOR_TCP_TUN_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : size_t{32} << 20;
}

// One parameter row of the suite. The address must lie in the device's network without being the
// kernel's own, or the packets would not reach the stack.
struct Peer {
  const char* name;
  int family;
  const char* addr;  // an address on the stack's side
  bool offload;      // virtio-net headers: merged segments both ways
};

// A kernel socket connected (or not) from inside the namespace.
int KernelConnect(const TunNamespace& tn, const Peer& p, uint16_t port, int timeout_ms, int* err) {
  int result = -1;
  // A thread of its own enters the namespace, so the test thread stays where it was. A socket
  // belongs to the namespace it was created in, so the descriptor works from any thread
  // afterwards.
  std::thread t([&] {
    if (!tn.Enter()) return;
    int fd = socket(p.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (p.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, p.addr, &a->sin_addr);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, p.addr, &a->sin6_addr);
      len = sizeof(*a);
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking, so that poll can bound the connect by timeout_ms.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    *err = 0;
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      // Silence until the timeout is reported as ETIMEDOUT here, long before the kernel gives up
      // by itself. Otherwise SO_ERROR holds the outcome: 0 when connected, ECONNREFUSED after a
      // reset.
      if (poll(&pf, 1, timeout_ms) == 0) {
        *err = ETIMEDOUT;
      } else {
        socklen_t l = sizeof(*err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &l);
      }
    } else if (rc < 0) {
      *err = errno;
    }
    // Back to blocking mode, which the send and recv loops in Transfer rely on.
    fcntl(fd, F_SETFL, fl);
    if (*err) {
      close(fd);
      return;
    }
    result = fd;
  });
  t.join();
  return result;
}

// Gives each test its own namespace and device. Request handlers run on threads collected in
// tasks; mu guards that list because requests arrive on a thread other than the test's.
class TunTest : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for namespaces";
    tn = std::make_unique<TunNamespace>(GetParam().offload);
    // Lets Output build segments larger than one MSS for the kernel to cut. With an MSS of 1460,
    // 65000 rounds down to 44 whole segments, 64240 bytes.
    if (GetParam().offload) cfg.gso_max = 65000;
    ASSERT_TRUE(tn->ok()) << "namespace set-up failed";
  }
  void TearDown() override { tn.reset(); }

  // Installs a handler that hands each request to fn on a task of its own.
  void Handle(std::function<void(PendingRequest)> fn) {
    // The callback just starts a thread and returns, so a handler that sleeps or blocks in Read
    // does not hold up packet delivery.
    tn->proto().SetRequestHandler([this, fn](PendingRequest r) {
      std::lock_guard lock(mu);
      tasks.emplace_back([fn, r]() mutable { fn(std::move(r)); });
    });
  }
  // Joins outside the lock, so a request arriving meanwhile can still add its task. It waits for
  // the tasks listed at the swap, so call it once the request is known to have arrived.
  void JoinTasks() {
    std::vector<std::thread> t;
    {
      std::lock_guard lock(mu);
      t.swap(tasks);
    }
    for (auto& x : t) x.join();
  }
  // Random loss on both directions of the kernel's side of the device.
  void Loss(int percent) {
    // Removes the rules of an earlier call. On the first call there is no table, so the failure is
    // ignored.
    Sh("ip netns exec " + tn->ns() + " nft delete table inet velkor_loss");
    std::string dev = tn->dev();
    // A rate of 5 drops a packet when a random number from 0 to 99 is below 5. At 100 the
    // condition is left out and everything is dropped.
    std::string pct = percent >= 100 ? "" : " numgen random mod 100 < " + std::to_string(percent);
    std::string rules = "table inet velkor_loss {\n chain o {\n type filter hook output priority 0;\n oifname \"" + dev +
                        "\"" + pct + " drop\n }\n chain i {\n type filter hook input priority 0;\n" +
                        " iifname \"" + dev + "\"" + pct + " drop\n }\n}\n";
    ASSERT_TRUE(Sh("printf '%s' '" + rules + "' | ip netns exec " + tn->ns() + " nft -f -"));
  }

  // Both directions at once: the kernel side writes and reads n bytes,
  // the stack side echoes nothing but sends its own n bytes.
  void Transfer(size_t n) {
    std::promise<std::pair<uint64_t, uint64_t>> stack_side;  // hash received, hash sent
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<int64_t> to_stack_ns{0};
    // The handler holds references to locals of Transfer, so its task has to finish before
    // Transfer returns; the JoinTasks below sees to that.
    Handle([&, n](PendingRequest r) {
      auto c = r.Accept(runtime::Context());
      if (!c.Ok()) {
        // Neither value is the hash of an empty stream, so a failed accept cannot pass for a
        // transfer of nothing.
        stack_side.set_value({0, 1});
        return;
      }
      auto conn = c.Value();
      // Writing and reading need separate threads: if both ends wrote everything before reading,
      // full buffers could block them for good.
      std::thread writer([conn, n] {
        std::vector<uint8_t> b(256 << 10);
        for (size_t off = 0; off < n;) {
          size_t k = std::min(b.size(), n - off);
          // Seed 2 marks stack to kernel and seed 1 the other way, so data sent back by mistake
          // would not match.
          Fill(b.data(), k, off, 2);
          if (!conn->Write(std::span(b.data(), k)).Ok()) return;
          off += k;
        }
        (void)conn->CloseWrite();
      });
      Hash h;
      std::vector<uint8_t> b(256 << 10);
      for (;;) {
        auto got = conn->Read(b);
        // End of stream and failure both end the loop; a stream cut short shows up later as a hash
        // mismatch.
        if (!got.Ok()) break;
        h.Add(b.data(), got.Value());
      }
      to_stack_ns = (std::chrono::steady_clock::now() - t0).count();
      // Close waits until the writer has queued all its data and shut its side.
      writer.join();
      (void)conn->Close();
      // Hashes the full n bytes that should have been sent, not what the writer managed, so a
      // writer that stopped early makes the comparison fail.
      Hash sent;
      for (size_t off = 0; off < n;) {
        size_t k = std::min(b.size(), n - off);
        Fill(b.data(), k, off, 2);
        sent.Add(b.data(), k);
        off += k;
      }
      stack_side.set_value({h.h, sent.h});
    });
    int err = 0;
    int fd = KernelConnect(*tn, GetParam(), 5001, 5000, &err);
    ASSERT_GE(fd, 0) << strerror(err);
    Hash sent, got;
    std::thread kwriter([&] {
      std::vector<uint8_t> b(256 << 10);
      for (size_t off = 0; off < n;) {
        size_t k = std::min(b.size(), n - off);
        Fill(b.data(), k, off, 1);
        ssize_t w = send(fd, b.data(), k, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent.Add(b.data(), static_cast<size_t>(w));  // exactly what went
        off += static_cast<size_t>(w);
      }
      // Half-close: the stack's Read loop reaches its end while this side goes on receiving.
      shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> b(256 << 10);
    size_t total = 0;
    for (;;) {
      ssize_t r = recv(fd, b.data(), b.size(), 0);
      if (r <= 0) break;
      got.Add(b.data(), static_cast<size_t>(r));
      total += static_cast<size_t>(r);
    }
    // The clock started before the connect, so the figure includes the handshake.
    double to_kernel = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Joined before the socket is closed and before the hash it fills is read.
    kwriter.join();
    close(fd);
    auto fut = stack_side.get_future();
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    auto [stack_got, stack_sent] = fut.get();
    JoinTasks();
    double to_stack = static_cast<double>(to_stack_ns.load()) / 1e9;
    // Both directions run at once; each figure is its own completion time.
    printf("transfer %zu bytes: stack->kernel %.2f s (%.1f MB/s), kernel->stack %.2f s (%.1f MB/s)\n", n, to_kernel,
           static_cast<double>(n) / 1e6 / to_kernel, to_stack, static_cast<double>(n) / 1e6 / to_stack);
    EXPECT_EQ(total, n);
    EXPECT_EQ(got.h, stack_sent) << "stack to kernel differs";
    EXPECT_EQ(stack_got, sent.h) << "kernel to stack differs";
  }

  std::unique_ptr<TunNamespace> tn;
  Config cfg;
  std::mutex mu;
  std::vector<std::thread> tasks;
};

TEST_P(TunTest, BulkBothWaysIsByteExact) {
  tn->Start(cfg);
  Transfer(BigBytes());
}

TEST_P(TunTest, BulkUnderRandomLossIsByteExact) {
  // VELKOR_TCP_TUN_LOSS picks one rate for long manual runs.
  std::vector<int> rates = {1, 5};
  // One rate from the environment replaces both defaults.
  if (const char* v = std::getenv("VELKOR_TCP_TUN_LOSS")) rates = {std::atoi(v)};
  for (int loss : rates) {
    SCOPED_TRACE(loss);
    Loss(loss);
    // Each round gets a new protocol on the same device. The Stop at the end of the round is
    // required: Start assigns to the thread members, and assigning over a running std::thread
    // terminates the program.
    tn->Start(cfg);
    // Smaller by default: recovery under loss is slower, CI time is short.
    Transfer(std::getenv("VELKOR_TCP_TUN_BYTES") ? BigBytes() : size_t{loss == 1 ? 16u << 20 : 4u << 20});
    tn->Stop();
  }
}

TEST_P(TunTest, SynAckWaitsForTheDecision) {
  if (GetParam().offload) GTEST_SKIP() << "the handshake and timers do not depend on offload";
  tn->Start(cfg);
  Handle([](PendingRequest r) {
    // Had the SYN-ACK gone out before Accept, the connect would return well inside these 300 ms
    // and the check on the elapsed time would fail.
    std::this_thread::sleep_for(300ms);
    auto c = r.Accept(runtime::Context());
    if (c.Ok()) (void)c.Value()->Close();
  });
  auto start = std::chrono::steady_clock::now();
  int err = 0;
  int fd = KernelConnect(*tn, GetParam(), 80, 5000, &err);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_GE(fd, 0) << strerror(err);
  close(fd);
  EXPECT_GE(took, 300ms);
  JoinTasks();
}

TEST_P(TunTest, RefusalIsResetOrSilence) {
  if (GetParam().offload) GTEST_SKIP() << "the handshake and timers do not depend on offload";
  tn->Start(cfg);
  // Port 81 is refused with true and expects a reset; port 82 is refused with false and expects
  // silence.
  Handle([](PendingRequest r) { r.Refuse(r.id().local_port == 81); });
  int err = 0;
  EXPECT_LT(KernelConnect(*tn, GetParam(), 81, 3000, &err), 0);
  EXPECT_EQ(err, ECONNREFUSED);
  JoinTasks();
  EXPECT_LT(KernelConnect(*tn, GetParam(), 82, 1500, &err), 0);
  EXPECT_EQ(err, ETIMEDOUT);  // no answer: the kernel is still retrying its SYN
  JoinTasks();
}

TEST_P(TunTest, StraySegmentsAreReset) {
  // A connection the stack forgets: the kernel's next segment gets a reset.
  tn->Start(cfg);
  std::promise<std::shared_ptr<Conn>> accepted;
  Handle([&](PendingRequest r) {
    auto c = r.Accept(runtime::Context());
    accepted.set_value(c.Ok() ? c.Value() : nullptr);
  });
  int err = 0;
  int fd = KernelConnect(*tn, GetParam(), 83, 3000, &err);
  ASSERT_GE(fd, 0);
  auto conn = accepted.get_future().get();
  ASSERT_TRUE(conn);
  JoinTasks();
  // A fresh protocol with no connections; the old one's resets are lost.
  tn->drop_writes = true;
  // Writes are dropped during Stop, so the kernel never hears that the connection ended and still
  // holds it as established.
  tn->Stop();
  tn->drop_writes = false;
  tn->Start(cfg);
  const char msg[] = "hello";
  // This succeeds as soon as the kernel has queued the bytes; the reset they provoke arrives
  // later, which is why the poll follows.
  ASSERT_EQ(send(fd, msg, sizeof(msg), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(msg)));
  char b[8];
  pollfd pf{fd, POLLIN, 0};
  // poll also returns 1 for an error or hang-up, so the reset ends the wait without any data.
  ASSERT_EQ(poll(&pf, 1, 3000), 1);
  EXPECT_LT(recv(fd, b, sizeof(b), 0), 0);
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);
}

TEST_P(TunTest, KeepaliveKeepsALivePeerAndDropsADeadOne) {
  if (GetParam().offload) GTEST_SKIP() << "the handshake and timers do not depend on offload";
  tn->Start(cfg);
  std::promise<std::shared_ptr<Conn>> accepted;
  Handle([&](PendingRequest r) {
    auto c = r.Accept(runtime::Context(), Keepalive{true, 1s, 1s, 2});
    accepted.set_value(c.Ok() ? c.Value() : nullptr);
  });
  int err = 0;
  int fd = KernelConnect(*tn, GetParam(), 84, 3000, &err);
  ASSERT_GE(fd, 0);
  auto conn = accepted.get_future().get();
  ASSERT_TRUE(conn);
  JoinTasks();
  uint64_t before = tn->proto().stats().segments_out.load();
  // Long enough for three probes at one per second, with half a second to spare.
  std::this_thread::sleep_for(3500ms);
  EXPECT_GE(tn->proto().stats().segments_out.load() - before, 3u);  // probes
  EXPECT_EQ(conn->state(), State::kEstablished);                     // answered
  Loss(100);  // the peer goes silent
  // Bounds the Read below, so the test ends even if the dead peer is never noticed.
  ASSERT_FALSE(conn->SetReadDeadline(runtime::SystemClock().Now() + 10s));
  uint8_t b[4];
  auto r = conn->Read(b);
  // With all packets dropped, the probes go unanswered and the pending Read has to fail with the
  // time-out error.
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().SameAs(ErrTimedOut())) << r.Err().Text();
  close(fd);
}

// Each row runs every test, but the offload rows skip the SYN-ACK, refusal and keepalive ones. The
// names become part of the test names, so they are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, TunTest,
                         ::testing::Values(Peer{"v4", AF_INET, "10.77.0.2", false}, Peer{"v6", AF_INET6, "fd77::2", false},
                                           Peer{"v4_offload", AF_INET, "10.77.0.2", true},
                                           Peer{"v6_offload", AF_INET6, "fd77::2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::tun::stack::tcp::netns
