#include "common/bufio/splice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "common/bufio/peer_harness.h"
#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"

namespace velkor::common::bufio {
namespace {

using socket::StreamConn;
using Ends = std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>>;

// A connected loopback TCP pair: the dialing end, then the accepted one.
Ends TCPPair() {
  auto l = socket::ListenTCP(socket::Address::Loopback4());
  EXPECT_TRUE(l.Ok());
  auto d = socket::DialTCP((*l)->LocalAddress());
  auto a = (*l)->Accept();
  EXPECT_TRUE(d.Ok() && a.Ok());
  return {*d, *a};
}

Ends UnixPair() {
  auto p = socket::StreamPair();
  EXPECT_TRUE(p.Ok());
  return *p;
}

using testing::ReadAll;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Only two kernel TCP sockets are spliced; anything else is left to the
// buffer copy untouched (no byte read).
TEST(Splice, TakesOnlyTwoTCPSockets) {
  struct Case {
    const char* name;
    bool source_tcp, destination_tcp, handled;
  };
  for (const Case& c : {Case{"tcp to tcp", true, true, true}, Case{"unix to tcp", false, true, false},
                        Case{"tcp to unix", true, false, false}}) {
    SCOPED_TRACE(c.name);
    auto [feed, source] = c.source_tcp ? TCPPair() : UnixPair();
    auto [destination, sink] = c.destination_tcp ? TCPPair() : UnixPair();
    ASSERT_FALSE(feed->Write(io::AsBytes("hello")).err);
    ASSERT_FALSE(feed->CloseWrite());
    bool handled = true;
    CopyResult r = CopySplice(destination.get(), source.get(), source.get(), {}, {}, &handled);
    EXPECT_EQ(handled, c.handled);
    ASSERT_FALSE(r.err) << r.err.String();
    if (!handled) {
      EXPECT_EQ(r.n, 0);
      EXPECT_EQ(ReadAll(*source), "hello") << "nothing was taken from the source";
      continue;
    }
    EXPECT_EQ(r.n, 5);
    ASSERT_FALSE(destination->CloseWrite());
    EXPECT_EQ(ReadAll(*sink), "hello");
  }
}

// CopyConn between (a1 <-> a2) and (b1 <-> b2) over TCP, counting wrappers on
// the relay's ends: each direction is spliced, counted once, and half-closed
// while the other keeps flowing.
TEST(Splice, CopyConnCountsAndHalfCloses) {
  auto [a1, a2] = TCPPair();
  auto [b1, b2] = TCPPair();
  std::atomic<int64_t> read_a{0}, written_a{0}, read_b{0}, written_b{0};
  auto counter = [](std::atomic<int64_t>& into) { return [&into](int64_t n) { into += n; }; };
  auto ca = NewCounterConn(NewExtendedConn(a2), {counter(read_a)}, {counter(written_a)});
  auto cb = NewCounterConn(NewExtendedConn(b1), {counter(read_b)}, {counter(written_b)});
  Error result;
  std::thread relay([&] { result = CopyConn(runtime::Background(), ca, cb); });

  const std::string up = Pattern(8 << 20), down = Pattern(3 << 20).substr(11);
  std::thread feed([&] {
    EXPECT_FALSE(a1->Write(io::AsBytes(up)).err);
    EXPECT_FALSE(a1->CloseWrite());
  });
  std::string got_up = ReadAll(*b2);
  feed.join();
  EXPECT_EQ(got_up.size(), up.size());
  EXPECT_TRUE(got_up == up) << "upload corrupted";
  // Upload has ended; download still flows.
  ASSERT_FALSE(b2->Write(io::AsBytes(down)).err);
  ASSERT_FALSE(b2->CloseWrite());
  std::string got_down = ReadAll(*a1);
  EXPECT_TRUE(got_down == down) << "download corrupted";
  relay.join();
  EXPECT_FALSE(result) << result.String();
  EXPECT_EQ(read_a.load(), int64_t(up.size()));
  EXPECT_EQ(written_b.load(), int64_t(up.size()));
  EXPECT_EQ(read_b.load(), int64_t(down.size()));
  EXPECT_EQ(written_a.load(), int64_t(down.size()));
  EXPECT_TRUE(a2->Closed());
  EXPECT_TRUE(b1->Closed());
}

// A reset on either side, or a destination already shut for sending, ends
// the copy with the socket's own error (a closed-connection kind); a send to
// a broken connection raises no SIGPIPE that would end this process.
TEST(Splice, BrokenConnectionEndsTheCopy) {
  enum Break { kSourceReset, kDestinationReset, kDestinationShut };
  for (Break how : {kSourceReset, kDestinationReset, kDestinationShut}) {
    SCOPED_TRACE(how);
    const bool feed_more = how != kSourceReset;
    auto [feed, source] = TCPPair();
    auto [destination, sink] = TCPPair();
    Error result;
    std::thread copy([&] {
      bool handled = false;
      result = CopySplice(destination.get(), source.get(), source.get(), {}, {}, &handled).err;
      EXPECT_TRUE(handled);
    });
    const std::string chunk = Pattern(1 << 16);
    ASSERT_FALSE(feed->Write(io::AsBytes(chunk)).err);
    uint8_t one[1];
    EXPECT_EQ(sink->Read(one).n, 1u) << "the copy runs";
    if (how == kDestinationShut) {
      ASSERT_FALSE(destination->CloseWrite());
    } else {
      auto& resetting = how == kDestinationReset ? sink : feed;
      ASSERT_FALSE(resetting->SetLinger(0));
      ASSERT_FALSE(resetting->Close());
    }
    // More bytes for the destination's send to meet the reset with; the
    // feed ends when the source is closed below.
    std::thread more;
    if (feed_more) {
      more = std::thread([&] {
        for (int i = 0; i < 4000; i++) {
          if (feed->Write(io::AsBytes(chunk)).err) break;
        }
      });
    }
    copy.join();
    (void)source->Close();
    if (more.joinable()) more.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(exceptions::IsClosed(result)) << result.String();
    const std::string text = result.Text();
    EXPECT_TRUE(text == "connection reset by peer" || text == "broken pipe") << text;
  }
}

size_t OpenPipes() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) n++;
  }
  return n;
}

// Copies waiting for bytes hold no pipe (more of them than the pool keeps,
// so a pooled pipe would not hide one). Deadlines act on them as on a read:
// moving each source's read deadline into the past wakes it with a time-out.
TEST(Splice, IdleCopiesHoldNoPipeAndWakeOnTheirDeadline) {
  constexpr int kCopies = 40;
  std::vector<Ends> sources, destinations;
  for (int i = 0; i < kCopies; i++) {
    sources.push_back(TCPPair());
    destinations.push_back(TCPPair());
  }
  const size_t before = OpenPipes();
  std::vector<Error> results(kCopies);
  std::vector<std::thread> copies;
  for (int i = 0; i < kCopies; i++) {
    copies.emplace_back([&, i] {
      bool handled = false;
      auto* source = sources[i].second.get();
      results[i] = CopySplice(destinations[i].first.get(), source, source, {}, {}, &handled).err;
    });
  }
  auto parked = [&] {
    for (auto& s : sources)
      if (s.second->Parked() < 1) return false;
    return true;
  };
  for (int i = 0; i < 10000 && !parked(); i++) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(parked());
  EXPECT_EQ(OpenPipes(), before) << "idle copies hold pipes";
  for (auto& s : sources)
    ASSERT_FALSE(s.second->SetReadDeadline(runtime::MonoTime(runtime::SystemClock().Now() - std::chrono::seconds(1))));
  for (auto& t : copies) t.join();
  for (const Error& e : results) EXPECT_TRUE(exceptions::Is(e, exceptions::ErrIOTimeout())) << e.String();
}

}  // namespace
}  // namespace velkor::common::bufio
