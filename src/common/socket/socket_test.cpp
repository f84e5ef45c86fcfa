/*
 * Checks the socket library's stream, TCP, UDP, raw-descriptor and address code against real
 * kernel sockets. Stream cases work on a connected pair: one end is driven, sometimes from helper
 * threads, and the other shows what arrived. When a call has to be blocked first, the test waits
 * for the socket's parked count instead of sleeping, then closes the socket, moves a deadline or
 * sends data. Errors are compared by kind through Is, so end of stream, timeout, local close and a
 * plain errno stay separate outcomes.
 */
#include "common/socket/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::socket {
namespace {

using exceptions::ErrEOF;
using exceptions::ErrIOTimeout;
using exceptions::ErrNetClosed;
using exceptions::Errno;
using exceptions::Is;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Deadlines are points on the steady clock, built by adding a duration to this value, so a change
// of wall-clock time cannot move them.
MonoTime Now() { return MonoTime(std::chrono::steady_clock::now().time_since_epoch()); }

// Borrows the characters without copying and leaves out a literal's closing zero: "hello" gives 5
// bytes.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Waits (bounded) until n calls are parked on the socket.
void AwaitParked(Socket& s, size_t n = 1) {
  // 5000 rounds of at least 200 microseconds allow a slow call one second or more to block.
  for (int i = 0; i < 5000 && s.Parked() < n; i++) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // A fatal assertion returns only from this helper; the calling test is marked failed but runs
  // on.
  ASSERT_GE(s.Parked(), n) << "the call never blocked";
}

struct TcpPair {
  std::shared_ptr<StreamConn> client, server;
};

// Dial and accept can share one thread because the kernel finishes the handshake through the
// listen backlog before Accept is called. EXPECT is used since ASSERT needs a function returning
// void, so callers check both pointers themselves.
TcpPair Loopback(bool v6 = false) {
  auto l = ListenTCP(v6 ? Address::Loopback6() : Address::Loopback4());
  EXPECT_TRUE(l.Ok()) << l.Err().String();
  auto c = DialTCP((*l)->LocalAddress(), Now() + seconds(5));
  EXPECT_TRUE(c.Ok()) << c.Err().String();
  auto s = (*l)->Accept();
  EXPECT_TRUE(s.Ok()) << s.Err().String();
  return {*c, *s};
}

TEST(Stream, BytesThenEndOfStream) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  IoResult w = a->Write(Bytes("hello"));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 5u);
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(Is(a->Close(), ErrNetClosed())) << "second close";
  uint8_t buf[16];
  // Bytes written before the close are still delivered; end of stream appears only on the
  // following read, with a count of zero.
  IoResult r = b->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  r = b->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ErrEOF()));
  EXPECT_TRUE(Is(a->Write(Bytes("x")).err, ErrNetClosed()));
}

TEST(Stream, CloseWakesBlockedCalls) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  Error read_err;
  std::thread reader([&] {
    uint8_t buf[8];
    read_err = a->Read(buf).err;
  });
  // A writer blocked on a full buffer wakes too.
  ASSERT_FALSE(a->SetWriteBuffer(4096));
  Error write_err;
  std::thread writer([&] {
    // Nobody reads from b, so 8 MiB cannot fit in the shrunken buffer and the write has to block.
    std::vector<uint8_t> big(8 << 20);
    write_err = a->Write(big).err;
  });
  // Both calls must be parked before the close. A call that started afterwards would return the
  // same error without proving that a blocked one wakes.
  AwaitParked(*a, 2);
  ASSERT_FALSE(a->Close());
  reader.join();
  writer.join();
  EXPECT_TRUE(Is(read_err, ErrNetClosed())) << read_err.String();
  EXPECT_TRUE(Is(write_err, ErrNetClosed())) << write_err.String();
  EXPECT_TRUE(Is(a->SetReadDeadline(Now()), ErrNetClosed()));
}

// Calls on a closed socket must leave its old number alone: the kernel hands
// it to the next descriptor opened, here an eventfd standing in for another
// connection or the TUN device.
TEST(Stream, CallsAfterCloseLeaveAReusedNumberOpen) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  int old_fd = -1;
  // The number can be learned only while the socket is open, so it is saved before the close.
  ASSERT_FALSE(a->Control([&](int fd) { old_fd = fd; }));
  ASSERT_FALSE(a->Close());
  int efd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  // The kernel normally hands out the lowest free number, which may not be the old one; dup2 then
  // forces the eventfd onto it.
  if (efd != old_fd) {
    ASSERT_EQ(dup2(efd, old_fd), old_fd);
    close(efd);
  }
  std::vector<std::thread> ts;
  // Four threads repeat the calls so that a stray use of the old number has many chances to show.
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, a = a] {
      uint8_t buf[4];
      for (int j = 0; j < 100; j++) {
        EXPECT_TRUE(Is(a->Read(buf).err, ErrNetClosed()));
        EXPECT_TRUE(Is(a->Write(Bytes("x")).err, ErrNetClosed()));
        EXPECT_TRUE(Is(a->SetLinger(0), ErrNetClosed()));
      }
    });
  }
  for (auto& t : ts) t.join();
  // F_GETFD fails on a closed number, so success proves that something is still open there.
  ASSERT_NE(fcntl(old_fd, F_GETFD), -1) << "the reused number was closed";
  uint64_t one = 1;
  // An eventfd takes an 8-byte counter value, so a full 8-byte write shows the number still refers
  // to a working descriptor.
  EXPECT_EQ(write(old_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one)) << "not the eventfd any more";
  close(old_fd);
}

TEST(Stream, OutOfDescriptorsIsAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime itself fails without free descriptors";
#endif
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  // A fresh thread has no wake-up descriptor yet; it starts before the limit
  // is lowered and reads only after.
  std::atomic<int> stage{0};
  Error err;
  std::thread t([&, a = a] {
    // The stage values order the two threads: 1 means the thread runs, 2 that the limit is
    // lowered, 3 that the read has returned.
    stage = 1;
    for (int i = 0; i < 100000 && stage.load() != 2; i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
    uint8_t buf[4];
    err = a->Read(buf).err;
    stage = 3;
  });
  for (int i = 0; i < 100000 && stage.load() != 1; i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free number, and the soft limit is one above the highest number
  // allowed. If 0 to 9 are open, dup gives 10, and a limit of 10 leaves nothing to hand out.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  stage = 2;
  for (int i = 0; i < 100000 && stage.load() != 3; i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
  // The limit is put back before anything else runs, because it applies to the whole process and
  // later tests need descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  t.join();
  EXPECT_TRUE(Is(err, Errno(EMFILE))) << err.String();
}

TEST(Stream, DeadlineMovedWhileBlocked) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  uint8_t buf[8];

  // Brought forward: the blocked read gives up.
  ASSERT_FALSE(a->SetReadDeadline(Now() + seconds(60)));
  Error err;
  std::thread t([&] { err = a->Read(buf).err; });
  AwaitParked(*a);
  // The read parked with 60 seconds to go, so a quick return shows that the new deadline reached a
  // call already waiting.
  ASSERT_FALSE(a->SetReadDeadline(Now() + milliseconds(20)));
  t.join();
  EXPECT_TRUE(Is(err, ErrIOTimeout())) << err.String();
  EXPECT_TRUE(exceptions::IsTimeout(err));
  EXPECT_TRUE(Is(a->Read(buf).err, ErrIOTimeout())) << "a passed deadline fails at once";

  // Pushed back and then cleared while blocked: data that comes later is read.
  // Long enough that a slow (sanitizer) build still parks before it passes.
  ASSERT_FALSE(a->SetReadDeadline(Now() + milliseconds(500)));
  IoResult r;
  std::thread t2([&] { r = a->Read(buf); });
  AwaitParked(*a);
  // A default MonoTime means no deadline, so the blocked read must outlast the 500 ms it started
  // with.
  ASSERT_FALSE(a->SetReadDeadline(MonoTime{}));
  std::this_thread::sleep_for(milliseconds(600));  // past the old deadline
  ASSERT_FALSE(b->Write(Bytes("late")).err);
  t2.join();
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(r.n, 4u);
}

TEST(Stream, WriteDeadlineReportsPartialCount) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  ASSERT_FALSE(a->SetWriteBuffer(4096));
  ASSERT_FALSE(a->SetWriteDeadline(Now() + milliseconds(30)));
  // 4 MiB with no reader overfills the buffers, so the write moves some bytes and then waits until
  // its deadline.
  std::vector<uint8_t> big(4 << 20);
  IoResult w = a->Write(big);
  EXPECT_TRUE(Is(w.err, ErrIOTimeout()));
  EXPECT_LT(w.n, big.size());
  // The count is exactly what the peer receives.
  ASSERT_FALSE(a->Close());
  size_t got = 0;
  uint8_t buf[65536];
  // The close lets the peer drain what was queued and then see end of stream, which ends the loop;
  // 1000 rounds is only an upper bound.
  for (int i = 0; i < 1000; i++) {
    IoResult r = b->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  EXPECT_EQ(got, w.n);
}

TEST(Stream, GatheredWriteSendsEverythingThroughPartialSends) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  ASSERT_FALSE(a->SetWriteBuffer(4096));
  // 20 ranges (more than the working copy on the stack), some empty.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<iovec> iov;
  size_t total = 0;
  for (int i = 0; i < 20; i++) {
    // Parts 0, 5, 10 and 15 are empty; the others differ in size, from 100777 bytes for part 1 to
    // 114763 for part 19, for 1724320 bytes in total.
    parts.emplace_back(i % 5 == 0 ? 0 : 100000 + i * 777);
    // Each part counts up from its own index and wraps at 256, so swapped, repeated or lost ranges
    // change the result.
    std::iota(parts.back().begin(), parts.back().end(), static_cast<uint8_t>(i));
    total += parts.back().size();
  }
  for (auto& p : parts) iov.push_back({p.data(), p.size()});
  std::vector<uint8_t> got;
  // The reader must run alongside the write, which could not finish into a 4096-byte buffer
  // otherwise.
  std::thread reader([&] {
    uint8_t buf[65536];
    for (;;) {
      IoResult r = b->Read(buf);
      if (r.err) break;
      got.insert(got.end(), buf, buf + r.n);
    }
  });
  IoResult w = a->Writev(iov);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, total);
  // Closing gives the reader its end of stream; got may be examined only after the join.
  ASSERT_FALSE(a->Close());
  reader.join();
  std::vector<uint8_t> want;
  for (auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(got, want);
}

TEST(Stream, ScatterRead) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  ASSERT_FALSE(a->Write(Bytes("abcdefg")).err);
  char x[3], y[10];
  iovec iov[2] = {{x, sizeof x}, {y, sizeof y}};
  // Ranges fill in order: "abc" fills x, and the remaining 4 bytes go to the start of y, leaving
  // its tail unset.
  IoResult r = b->Readv(iov);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 4), "abcdefg");
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(Is(b->Readv(iov).err, ErrEOF()));
}

// The parameter selects the address family: true runs the test over IPv6, false over IPv4.
class TcpFamily : public ::testing::TestWithParam<bool> {};

TEST_P(TcpFamily, HalfCloseKeepsTheOtherDirection) {
  TcpPair p = Loopback(GetParam());
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.client->Write(Bytes("request")).err);
  // Only the sending direction ends: the server reads 7 bytes and then end of stream, yet can
  // still answer.
  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t buf[32];
  IoResult r = p.server->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 7u);
  EXPECT_TRUE(Is(p.server->Read(buf).err, ErrEOF()));
  ASSERT_FALSE(p.server->Write(Bytes("response")).err);
  r = p.client->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "response");
  EXPECT_EQ(p.client->RemoteAddress(), p.server->LocalAddress());
}

TEST_P(TcpFamily, LingerZeroResets) {
  TcpPair p = Loopback(GetParam());
  ASSERT_TRUE(p.client && p.server);
  // With a linger time of zero, close sends a reset instead of an orderly end, so the peer's read
  // fails with ECONNRESET rather than reporting end of stream.
  ASSERT_FALSE(p.client->SetLinger(0));
  ASSERT_FALSE(p.client->Close());
  uint8_t buf[4];
  Error err = p.server->Read(buf).err;
  EXPECT_TRUE(Is(err, Errno(ECONNRESET))) << err.String();
  EXPECT_TRUE(exceptions::IsClosed(err));
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, TcpFamily, ::testing::Values(false, true));

TEST(Tcp, DialRefusedAndListenerClose) {
  auto l = ListenTCP(Address::Loopback4());
  ASSERT_TRUE(l.Ok());
  // The address is copied now because it is dialled after the listener has closed.
  Address addr = (*l)->LocalAddress();
  Error accept_err;
  std::thread t([&] { accept_err = (*l)->Accept().Err(); });
  AwaitParked(**l);
  ASSERT_FALSE((*l)->Close());
  t.join();
  EXPECT_TRUE(Is(accept_err, ErrNetClosed()));
  // Nothing listens on that port any more, so loopback refuses at once and the 5 seconds are not
  // used up.
  auto c = DialTCP(addr, Now() + seconds(5));
  ASSERT_FALSE(c.Ok());
  EXPECT_TRUE(Is(c.Err(), Errno(ECONNREFUSED))) << c.Err().String();
}

TEST(Raw, ReadCallbackRepeatsWhileItWouldBlock) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair.Ok());
  auto [a, b] = *pair;
  int calls = 0;
  std::string got;
  std::thread writer([&, b = b] {
    // Data is sent only once the read has parked, so the wait has to be ended by readiness.
    AwaitParked(*a);
    (void)b->Write(Bytes("raw"));
  });
  // The first call answers false without reading, so the read starts with
  // a readiness wait; a would-block read answers false again.
  Error err = a->Read([&](int fd) -> bool {
    calls++;
    if (calls == 1) return false;
    char buf[8];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Only a would-block result asks for another round; other failures and end of stream finish
    // with an empty string.
    if (n < 0 && errno == EAGAIN) return false;
    got.assign(buf, n > 0 ? n : 0);
    return true;
  });
  writer.join();
  ASSERT_FALSE(err);
  // A lower bound, since a wake-up without data may add further calls.
  EXPECT_GE(calls, 2);
  EXPECT_EQ(got, "raw");

  ASSERT_FALSE(a->SetReadDeadline(Now() + milliseconds(20)));
  // This callback never finishes, so only the deadline can end the read.
  err = a->Read([](int) { return false; });
  EXPECT_TRUE(Is(err, ErrIOTimeout()));
  ASSERT_FALSE(a->Close());
  EXPECT_TRUE(Is(a->Read([](int) { return true; }), ErrNetClosed()));
  EXPECT_FALSE(a->SyscallConn().Ok());
}

TEST(Udp, DualStackSenderIsUnmapped) {
  // A socket bound to the IPv6 wildcard also receives IPv4 traffic, whose senders the kernel
  // reports in mapped form, as ::ffff:127.0.0.1. The checks below demand a plain IPv4 address.
  auto server = ListenUDP(*Address::Parse("::", 0));
  ASSERT_TRUE(server.Ok());
  auto client = ListenUDP(Address::Loopback4());
  ASSERT_TRUE(client.Ok());
  Address to = Address::Loopback4((*server)->LocalAddress().Port());
  ASSERT_FALSE((*client)->WriteToAddress(Bytes("ping"), to).err);
  ASSERT_FALSE((*client)->WriteToAddress({}, to).err) << "empty datagram";
  uint8_t buf[16];
  Address from;
  IoResult r = (*server)->ReadFromAddress(buf, &from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(from.Family(), AF_INET);
  EXPECT_EQ(from, (*client)->LocalAddress());
  // An empty datagram is a valid message: count zero and no error, unlike the end of a stream.
  r = (*server)->ReadFromAddress(buf, &from);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  bool truncated = false;
  ASSERT_FALSE((*client)->WriteToAddress(Bytes("0123456789"), to).err);
  // Four of the ten bytes fit; the kernel drops the rest, so the next read starts at the next
  // datagram.
  r = (*server)->ReadFromAddress(std::span<uint8_t>(buf, 4), &from, &truncated);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(truncated);

  // The connection contract: a cut datagram is an error, never a short one,
  // and a domain destination is refused rather than sent anywhere.
  ASSERT_FALSE((*client)->WriteToAddress(Bytes("0123456789"), to).err);
  network::ReadFromResult rf = (*server)->ReadFrom(std::span<uint8_t>(buf, 4));
  EXPECT_TRUE(Is(rf.err, exceptions::ErrShortBuffer()));
  ASSERT_FALSE((*client)->WriteTo(Bytes("ok"), metadata::SocksaddrFrom(netip::Addr::V4(127, 0, 0, 1), to.Port())).err);
  rf = (*server)->ReadFrom(buf);
  ASSERT_FALSE(rf.err);
  EXPECT_EQ(rf.addr, (*client)->LocalAddr());
  EXPECT_EQ(rf.addr.String(), "127.0.0.1:" + std::to_string((*client)->LocalAddress().Port()));
  IoResult w = (*client)->WriteTo(Bytes("x"), metadata::ParseSocksaddr("example.com:53"));
  EXPECT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u);
}

TEST(Udp, BatchedSendAndReceive) {
  auto a = ListenUDP(Address::Loopback4());
  auto b = ListenUDP(Address::Loopback4());
  ASSERT_TRUE(a.Ok() && b.Ok());
  Address to = (*b)->LocalAddress();
  constexpr int kN = 5;
  char out[kN][8];
  iovec oiov[kN];
  mmsghdr omsgs[kN]{};
  for (int i = 0; i < kN; i++) {
    int len = snprintf(out[i], sizeof out[i], "dg%d", i);
    oiov[i] = {out[i], static_cast<size_t>(len)};
    omsgs[i].msg_hdr.msg_iov = &oiov[i];
    omsgs[i].msg_hdr.msg_iovlen = 1;
    // msg_name is not const in the system structure, though sending only reads it.
    omsgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.Raw());
    omsgs[i].msg_hdr.msg_namelen = to.Len();
  }
  IoResult s = (*a)->SendMmsg(omsgs);
  ASSERT_FALSE(s.err);
  // The count is in messages, not bytes.
  EXPECT_EQ(s.n, static_cast<size_t>(kN));
  char in[8][16];
  iovec iiov[8];
  mmsghdr imsgs[8]{};
  for (int i = 0; i < 8; i++) {
    iiov[i] = {in[i], sizeof in[i]};
    imsgs[i].msg_hdr.msg_iov = &iiov[i];
    imsgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = 0;
  for (int round = 0; round < kN && got < kN; round++) {
    // One call may return fewer messages than were sent, so each round receives into the slots
    // behind those already filled.
    IoResult r = (*b)->RecvMmsg(std::span<mmsghdr>(imsgs + got, 8 - got));
    ASSERT_FALSE(r.err);
    got += static_cast<int>(r.n);
  }
  ASSERT_EQ(got, kN);
  for (int i = 0; i < kN; i++) EXPECT_EQ(std::string(in[i], imsgs[i].msg_len), "dg" + std::to_string(i));
}

TEST(Address, ParseAndPrint) {
  // The third case shows that parsing and printing keep a mapped address as it is; only Unmapped
  // turns it into IPv4.
  struct Case {
    const char* ip;
    uint16_t port;
    const char* text;
  } cases[] = {{"127.0.0.1", 80, "127.0.0.1:80"}, {"::1", 53, "[::1]:53"}, {"::ffff:192.0.2.1", 1, "[::ffff:192.0.2.1]:1"}};
  for (const auto& c : cases) {
    auto a = Address::Parse(c.ip, c.port);
    ASSERT_TRUE(a.Ok()) << c.ip;
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Port(), c.port);
  }
  EXPECT_EQ(Address::Parse("::ffff:192.0.2.1", 53)->Unmapped().String(), "192.0.2.1:53");
  EXPECT_FALSE(Address::Parse("1.2.3", 1).Ok());
  // Host names are rejected.
  EXPECT_FALSE(Address::Parse("example.com", 1).Ok());
}

}  // namespace
}  // namespace velkor::common::socket
