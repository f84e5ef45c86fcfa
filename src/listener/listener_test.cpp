#include "listener/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "listener/control.h"
#include "listener/host_addresses.h"
#include "common/network/write_round.h"
#include "runtime/task.h"

namespace velkor::listener {
namespace {

using namespace std::chrono_literals;
using common::metadata::Socksaddr;

class Lines final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level level, std::string message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::move(message));
  }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Log(level, std::move(message));
  }
  bool Has(common::logger::Level level, const std::string& prefix) {
    std::lock_guard lock(mu);
    for (auto& [l, m] : lines) {
      if (l == level && m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<common::logger::Level, std::string>> lines;
};

struct Accepted {
  std::shared_ptr<common::network::Conn> conn;
  adapter::InboundContext metadata;
};

class Handlers final : public adapter::ConnectionHandlerEx, public adapter::PacketHandlerEx {
 public:
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn, adapter::InboundContext metadata,
                       common::network::CloseHandler) override {
    std::lock_guard lock(mu);
    conns.push_back({conn, metadata});
  }
  void NewPacketEx(common::buf::BufferPtr buffer, const Socksaddr& source) override {
    std::lock_guard lock(mu);
    auto b = buffer->Bytes();
    packets.emplace_back(std::string(reinterpret_cast<char*>(b.data()), b.size()), source);
  }
  size_t Conns() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  size_t Packets() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  std::mutex mu;
  std::vector<Accepted> conns;
  std::vector<std::pair<std::string, Socksaddr>> packets;
};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

int Option(common::network::Conn& conn, int level, int name) {
  int value = -1;
  auto* sock = dynamic_cast<common::socket::Socket*>(&conn);
  (void)sock->Control([&](int fd) {
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
  });
  return value;
}

class ListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Listener> Make(std::vector<std::string> networks,
                                 std::function<void(Options&)> set = nullptr) {
    Options o;
    o.Context = runtime::Background();
    o.Logger = lines_;
    o.Network = std::move(networks);
    o.ConnectionHandler = handlers_;
    o.PacketHandler = handlers_;
    if (set) set(o);
    return Listener::New(o);
  }
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
};

TEST_F(ListenerTest, AcceptsStreamsAndDatagramsAndAnswersFromTheSameSocket) {
  auto ln = Make({"tcp", "udp"});
  ASSERT_FALSE(ln->Start());
  uint16_t tcp_port = ln->TCPListener()->LocalAddress().Port();
  EXPECT_TRUE(lines_->Has(common::logger::Level::kInfo, "tcp server started at 127.0.0.1:" + std::to_string(tcp_port)));
  EXPECT_TRUE(lines_->Has(common::logger::Level::kInfo, "udp server started at 127.0.0.1:"));
  EXPECT_EQ(ln->UDPAddr().Port, 0);  // what was asked for, not what the system chose

  auto client = common::socket::DialTCP(*common::socket::Address::Parse("127.0.0.1", tcp_port));
  ASSERT_TRUE(client.Ok());
  ASSERT_TRUE(WaitFor([&] { return handlers_->Conns() == 1; }));
  {
    std::lock_guard lock(handlers_->mu);
    EXPECT_EQ(handlers_->conns[0].metadata.Source, (*client)->LocalAddr());
    EXPECT_EQ(handlers_->conns[0].metadata.OriginDestination.Port, tcp_port);
    // tcp_keep_alive 0: 600 s idle, 75 s between probes.
    EXPECT_EQ(Option(*handlers_->conns[0].conn, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(*handlers_->conns[0].conn, IPPROTO_TCP, TCP_KEEPIDLE), 600);
    EXPECT_EQ(Option(*handlers_->conns[0].conn, IPPROTO_TCP, TCP_KEEPINTVL), 75);
  }
  EXPECT_TRUE(lines_->Has(common::logger::Level::kInfo, "inbound connection from 127.0.0.1:"));

  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(peer.Ok());
  common::socket::Address to = ln->UDPConn()->LocalAddress();
  // A datagram too large for the receive buffer is skipped; reading goes on.
  std::string big(20000, 'b');
  ASSERT_FALSE((*peer)->WriteToAddress(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(big.data()), big.size()), to).err);
  ASSERT_FALSE((*peer)->WriteToAddress(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4), to).err);
  ASSERT_TRUE(WaitFor([&] { return handlers_->Packets() == 1; }));
  Socksaddr source;
  {
    std::lock_guard lock(handlers_->mu);
    EXPECT_EQ(handlers_->packets[0].first, "ping");
    source = handlers_->packets[0].second;
  }
  EXPECT_EQ(source, (*peer)->LocalAddr());
  auto reply = common::buf::NewSize(4);
  (void)reply->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("pong"), 4));
  EXPECT_FALSE(ln->PacketWriter()->WritePacket(std::move(reply), source));
  uint8_t got[16];
  (void)(*peer)->SetReadDeadline(runtime::SystemClock().Now() + 2s);
  auto r = (*peer)->ReadFromAddress(common::io::Bytes(got, sizeof got), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), "pong");

  EXPECT_FALSE(ln->Close());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lines_->Has(common::logger::Level::kError, ""));  // tasks end quietly
}

// Answers each datagram with a copy through the listener; the first waits
// for the gate, so what comes meanwhile queues up for one read.
class GatedEcho final : public adapter::PacketHandlerEx {
 public:
  void NewPacketEx(common::buf::BufferPtr buffer, const Socksaddr& source) override {
    if (first_.exchange(false)) {
      std::unique_lock lock(mu_);
      (void)cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    auto copy = common::buf::NewSize(buffer->Len());
    (void)copy->Write(buffer->Bytes());
    if (auto ln = listener.lock()) (void)ln->PacketWriter()->WritePacket(std::move(copy), source);
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::weak_ptr<Listener> listener;

 private:
  std::atomic<bool> first_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(ListenerTest, DatagramsReadTogetherAreAnsweredInOrderToEachSource) {
  auto echo = std::make_shared<GatedEcho>();
  auto ln = Make({"udp"}, [&](Options& o) { o.PacketHandler = echo; });
  echo->listener = ln;
  ASSERT_FALSE(ln->Start());
  common::socket::Address to = ln->UDPConn()->LocalAddress();
  std::vector<std::shared_ptr<common::socket::UDPConn>> peers;
  for (int i = 0; i < 3; i++) {
    auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
    ASSERT_TRUE(peer.Ok());
    (void)(*peer)->SetReadDeadline(runtime::SystemClock().Now() + 10s);
    peers.push_back(*peer);
  }
  auto send = [&](int peer, const std::string& text) {
    ASSERT_FALSE(
        peers[size_t(peer)]->WriteToAddress(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to).err);
  };
  std::vector<std::vector<std::string>> want(3);
  send(0, "gate");
  want[0].push_back("gate");
  for (int k = 0; k < 8; k++) {
    for (int i = 0; i < 3; i++) {
      std::string text = std::to_string(i) + "-" + std::to_string(k);
      send(i, text);
      want[size_t(i)].push_back(text);
    }
  }
  echo->Open();
  for (int i = 0; i < 3; i++) {
    for (const std::string& w : want[size_t(i)]) {
      uint8_t got[64];
      auto r = peers[size_t(i)]->ReadFromAddress(common::io::Bytes(got, sizeof got), nullptr);
      ASSERT_FALSE(r.err) << i << " " << w;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), w) << i;
    }
  }
  EXPECT_FALSE(ln->Close());
}

// Replies written in another task's write round wait for its end and then
// all arrive, in order; a write after the round goes out at once.
TEST_F(ListenerTest, WriteRoundHoldsRepliesTillItsEnd) {
  auto ln = Make({"udp"});
  ASSERT_FALSE(ln->Start());
  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(peer.Ok());
  (void)(*peer)->SetReadDeadline(runtime::SystemClock().Now() + 10s);
  const Socksaddr to = (*peer)->LocalAddr();
  auto text = [](const std::string& t) {
    auto b = common::buf::NewSize(t.size());
    (void)b->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    return b;
  };
  auto read = [&] {
    uint8_t got[64];
    auto r = (*peer)->ReadFromAddress(common::io::Bytes(got, sizeof got), nullptr);
    return r.err ? std::string("error: ") + r.err.Text() : std::string(reinterpret_cast<char*>(got), r.n);
  };
  auto readable = [&] {
    bool any = false;
    (void)(*peer)->Control([&](int fd) {
      uint8_t b;
      any = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    });
    return any;
  };
  std::vector<std::string> want;
  {
    common::network::WriteRound round;
    for (int i = 0; i < 10; i++) {
      want.push_back("r" + std::to_string(i));
      EXPECT_FALSE(ln->WritePacket(text(want.back()), to));
    }
    EXPECT_FALSE(readable());  // held
  }
  for (const auto& w : want) EXPECT_EQ(read(), w);
  EXPECT_FALSE(ln->WritePacket(text("after"), to));
  EXPECT_EQ(read(), "after");
  EXPECT_FALSE(ln->Close());
}

// Other work the read task hosts: its rounds run when its descriptor is
// readable.
class EventSide final : public common::network::SidePoll {
 public:
  EventSide() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~EventSide() override { ::close(fd_); }
  bool Claim() override {
    claims++;
    return true;
  }
  int Fd() const override { return fd_; }
  bool RunOnce() override {
    uint64_t n = 0;
    if (::read(fd_, &n, sizeof n) != sizeof n) return false;
    std::function<void()> w;
    {
      std::lock_guard lock(mu_);
      w = work_;
    }
    if (w) w();
    return true;
  }
  void Release() override {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Kick(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      work_ = std::move(work);
    }
    uint64_t one = 1;
    EXPECT_EQ(::write(fd_, &one, sizeof one), ssize_t(sizeof one));
  }
  bool WaitReleased() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return released_; });
  }
  std::atomic<int> claims{0};

 private:
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool released_ = false;
};

// The read task claims the side poll when it starts, runs a round once the
// side's descriptor is readable though no datagram came, sends what the
// round wrote, and releases the side when the listener closes.
TEST_F(ListenerTest, ReadTaskHostsASidePoll) {
  EventSide side;
  auto ln = Make({"udp"}, [&](Options& o) { o.SidePoll = &side; });
  ASSERT_FALSE(ln->Start());
  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(peer.Ok());
  (void)(*peer)->SetReadDeadline(runtime::SystemClock().Now() + 10s);
  const Socksaddr to = (*peer)->LocalAddr();
  std::weak_ptr<Listener> weak = ln;
  for (const std::string t : {"first", "second"}) {
    side.Kick([weak, to, t] {
      auto b = common::buf::NewSize(t.size());
      (void)b->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      if (auto l = weak.lock()) (void)l->WritePacket(std::move(b), to);
    });
    uint8_t got[64];
    auto r = (*peer)->ReadFromAddress(common::io::Bytes(got, sizeof got), nullptr);
    ASSERT_FALSE(r.err) << t;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), t);
  }
  EXPECT_EQ(side.claims.load(), 1);
  EXPECT_FALSE(ln->Close());
  EXPECT_TRUE(side.WaitReleased());
}

TEST_F(ListenerTest, FullOutQueueDropsAndAfterCloseRefuses) {
  auto ln = Make({"udp"}, [](Options& o) { o.DisablePacketOutput = true; });
  ASSERT_FALSE(ln->Start());
  Socksaddr to = common::metadata::SocksaddrFrom(*common::netip::ParseAddr("127.0.0.1"), 9);
  for (size_t i = 0; i < kPacketOutboundCapacity; i++) EXPECT_FALSE(ln->WritePacket(common::buf::NewSize(8), to));
  EXPECT_FALSE(ln->WritePacket(common::buf::NewSize(8), to));  // the 65th is dropped quietly
  EXPECT_TRUE(lines_->Has(common::logger::Level::kTrace, "dropped packet to 127.0.0.1:9"));
  EXPECT_FALSE(ln->Close());
  EXPECT_TRUE(common::exceptions::IsClosed(ln->WritePacket(common::buf::NewSize(8), to)));
}

TEST_F(ListenerTest, NetworksAddressesAndNamespaces) {
  auto none = Make({"tcp4"});
  EXPECT_FALSE(none->Close());  // before Start
  EXPECT_FALSE(none->Start());
  EXPECT_EQ(none->TCPListener(), nullptr);
  EXPECT_EQ(none->UDPConn(), nullptr);

  auto any4 = Make({"udp"}, [](Options& o) { o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")}; });
  ASSERT_FALSE(any4->Start());
  EXPECT_EQ(any4->UDPConn()->Family(), AF_INET);
  (void)any4->Close();
  auto any6 = Make({"udp"}, [](Options& o) { o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("::")}; });
  ASSERT_FALSE(any6->Start());
  EXPECT_EQ(any6->UDPConn()->Family(), AF_INET6);
  (void)any6->Close();

  // Bound to an interface, yet on loopback: no bind at all, so no failure.
  auto lo = Make({"tcp"}, [](Options& o) { o.Listen.BindInterface = "vk-no-such-if"; });
  EXPECT_FALSE(lo->Start());
  (void)lo->Close();

  auto ns = Make({"tcp"}, [](Options& o) { o.Listen.NetNs = "other"; });
  Error err = ns->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "get current netns: not implemented");
}

// "pong" written to peer from outside the listener's loops; the address it
// came from, or what came instead.
std::string PongFrom(Listener& ln, common::socket::UDPConn& peer) {
  auto reply = common::buf::NewSize(4);
  (void)reply->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("pong"), 4));
  if (Error err = ln.PacketWriter()->WritePacket(std::move(reply), peer.LocalAddr())) return "<write failed>";
  uint8_t got[16];
  common::socket::Address from;
  (void)peer.SetReadDeadline(runtime::SystemClock().Now() + 5s);
  auto r = peer.ReadFromAddress(common::io::Bytes(got, sizeof got), &from);
  if (r.err) return "<nothing came>";
  if (std::string(reinterpret_cast<char*>(got), r.n) != "pong") return "<not the reply>";
  return from.String();
}

// On a wildcard, a reply leaves from the address its source sent to: the
// route to 127.0.0.1 would choose 127.0.0.1 for a datagram sent to 127.0.0.2.
TEST_F(ListenerTest, WildcardRepliesLeaveFromTheAddressTheSourceSentTo) {
  for (const char* any : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(any);
    for (bool reply_from_destination : {true, false}) {
      auto ln = Make({"udp"}, [&](Options& o) {
        o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr(any)};
        o.ReplyFromDestination = reply_from_destination;
      });
      ASSERT_FALSE(ln->Start());
      auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
      ASSERT_TRUE(peer.Ok());
      const uint16_t port = ln->UDPConn()->LocalAddress().Port();
      const size_t before = handlers_->Packets();
      for (const char* to : {"127.0.0.2", "127.0.0.3"}) {
        ASSERT_FALSE((*peer)->WriteToAddress(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4),
                                             *common::socket::Address::Parse(to, port)).err);
        ASSERT_TRUE(WaitFor([&] { return handlers_->Packets() == before + 1; }));
        // The reply goes to the source as the handler saw it, after the source's datagram.
        EXPECT_EQ(PongFrom(*ln, **peer), reply_from_destination ? std::string(to) + ":" + std::to_string(port)
                                                                : "127.0.0.1:" + std::to_string(port));
        std::lock_guard lock(handlers_->mu);
        handlers_->packets.clear();
      }
      EXPECT_EQ(ln->ReplySourceCount(), reply_from_destination ? 1u : 0u);
      (void)ln->Close();
    }
  }
  EXPECT_FALSE(lines_->Has(common::logger::Level::kError, "udp listener write back"));
}

// Answers each datagram on the thread that got it, and notes that thread.
class LoopEcho final : public adapter::PacketHandlerEx {
 public:
  void NewPacketEx(common::buf::BufferPtr buffer, const Socksaddr& source) override {
    if (common::ioloop::Loop::Current() == nullptr) off_loop_++;
    {
      std::lock_guard lock(mu);
      loops.insert(common::ioloop::Loop::Current());
      by_address[source.Addr.String()].insert(common::ioloop::Loop::Current());
    }
    auto copy = common::buf::NewSize(buffer->Len());
    (void)copy->Write(buffer->Bytes());
    if (auto ln = listener.lock()) (void)ln->PacketWriter()->WritePacket(std::move(copy), source);
  }
  std::weak_ptr<Listener> listener;
  std::atomic<int> off_loop_{0};
  std::mutex mu;
  std::set<common::ioloop::Loop*> loops;
  std::map<std::string, std::set<common::ioloop::Loop*>> by_address;
};

// On loops: a socket each on one port; the clients of one address are read
// by one loop (so its legs meet there in the order they came), answered
// from that loop's batch, from the address it sent to, in order;
// a busy port taken by another program is refused; after Close nothing is
// read and the listener's sockets are gone.
TEST_F(ListenerTest, LoopsServeTheAddressWithASocketEachAndAnswerInOrder) {
  auto loops = std::move(common::ioloop::LoopGroup::Start(3, "ln-loop").Value());
  auto echo = std::make_shared<LoopEcho>();
  auto ln = Make({"udp"}, [&](Options& o) {
    o.PacketHandler = echo;
    o.Loops = loops.get();
    o.ReplyFromDestination = true;
    o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")};
  });
  echo->listener = ln;
  ASSERT_FALSE(ln->Start());
  const uint16_t port = ln->UDPConn()->LocalAddress().Port();
  // The port in use now: a second listener on it is refused, not joined.
  auto other = Make({"udp"}, [&](Options& o) {
    o.Loops = loops.get();
    o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")};
    o.Listen.ListenPort = port;
  });
  EXPECT_TRUE(other->Start());
  std::vector<std::shared_ptr<common::socket::UDPConn>> peers;
  for (int i = 0; i < 24; i++) {
    auto peer = common::socket::ListenUDP(*common::socket::Address::Parse("127.0.1." + std::to_string(1 + i % 8), 0));
    ASSERT_TRUE(peer.Ok());
    (void)(*peer)->SetReadDeadline(runtime::SystemClock().Now() + 10s);
    peers.push_back(*peer);
  }
  const common::socket::Address to = *common::socket::Address::Parse("127.0.0.2", port);
  for (int k = 0; k < 6; k++) {
    for (size_t i = 0; i < peers.size(); i++) {
      std::string text = std::to_string(i) + "-" + std::to_string(k);
      ASSERT_FALSE(
          peers[i]->WriteToAddress(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()), to).err);
    }
  }
  for (size_t i = 0; i < peers.size(); i++) {
    for (int k = 0; k < 6; k++) {
      uint8_t got[64];
      common::socket::Address from;
      auto r = peers[i]->ReadFromAddress(common::io::Bytes(got, sizeof got), &from);
      ASSERT_FALSE(r.err) << i << " " << k;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), std::to_string(i) + "-" + std::to_string(k));
      EXPECT_EQ(from.String(), "127.0.0.2:" + std::to_string(port));
    }
  }
  EXPECT_EQ(echo->off_loop_.load(), 0);
  {
    // Eight addresses spread over more than one socket, each on one.
    std::lock_guard lock(echo->mu);
    EXPECT_GT(echo->loops.size(), 1u);
    EXPECT_EQ(echo->by_address.size(), 8u);
    for (const auto& [address, loops] : echo->by_address) EXPECT_EQ(loops.size(), 1u) << address;
  }
  EXPECT_FALSE(ln->Close());
  // The loops let go of the sockets: the port is free again.
  auto again = Make({"udp"}, [&](Options& o) {
    o.Loops = loops.get();
    o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")};
    o.Listen.ListenPort = port;
  });
  EXPECT_TRUE(WaitFor([&] { return !again->Start(); }));
  (void)again->Close();
  loops->Stop();
  EXPECT_FALSE(lines_->Has(common::logger::Level::kError, "udp listener"));
}

// A client that keeps sending to one of the host's addresses while tens of
// thousands of other sources come and go: a reply written off the loops
// (the relay's plain flows answer from their poller's thread) still leaves
// from the address the client sends to, not from the route's choice.
TEST_F(ListenerTest, ASteadySourceIsAnsweredFromItsAddressAfterManyOthersCameAndWent) {
  auto loops = std::move(common::ioloop::LoopGroup::Start(2, "ln-loop").Value());
  auto ln = Make({"udp"}, [&](Options& o) {
    o.Loops = loops.get();
    o.ReplyFromDestination = true;
    o.Listen.Listen = json::badoption::Addr{*common::netip::ParseAddr("0.0.0.0")};
  });
  ASSERT_FALSE(ln->Start());
  const uint16_t port = ln->UDPConn()->LocalAddress().Port();
  const common::socket::Address to = *common::socket::Address::Parse("127.0.0.2", port);
  const common::io::ConstBytes ping(reinterpret_cast<const uint8_t*>("ping"), 4);
  auto steady = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(steady.Ok());
  size_t sent = 0;
  auto delivered = [&] {
    return WaitFor([&] {
      std::lock_guard lock(handlers_->mu);
      if (handlers_->packets.size() < sent) return false;
      handlers_->packets.clear();
      sent = 0;
      return true;
    });
  };
  // Past two generations of the tables' memory of others, a few at a time,
  // the steady client sending among them.
  const uint32_t others = 2 * ReplySources::kGeneration + 1024;
  for (uint32_t n = 0; n < others; n++) {
    if (n % 512 == 0) {
      ASSERT_FALSE((*steady)->WriteToAddress(ping, to).err);
      sent++;
    }
    auto other = common::socket::ListenUDP(
        *common::socket::Address::Parse("127.1." + std::to_string(n >> 8) + "." + std::to_string(n & 255), 0));
    ASSERT_TRUE(other.Ok()) << n;
    ASSERT_FALSE((*other)->WriteToAddress(ping, to).err);
    (void)(*other)->Close();
    sent++;
    if (sent >= 64) ASSERT_TRUE(delivered()) << n;
  }
  ASSERT_TRUE(delivered());
  EXPECT_EQ(PongFrom(*ln, **steady), to.String());
  EXPECT_FALSE(ln->Close());
  loops->Stop();
}

// UDPReadBuffer passes net.core.rmem_max when the process may
// (SO_RCVBUFFORCE needs CAP_NET_ADMIN), else stops there; zero leaves the
// system's default. The kernel reports twice what was set.
TEST_F(ListenerTest, UDPReadBufferPassesTheSystemCapWhenPermitted) {
  int cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  const int past = std::min(cap, 64 << 20) + (1 << 20);
  auto plain = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(plain.Ok());
  const int untouched = Option(**plain, SOL_SOCKET, SO_RCVBUF);
  bool permitted = false;
  (void)(*plain)->Control(
      [&](int fd) { permitted = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &past, sizeof past) == 0; });
  const struct {
    int asked;
    int reported;
  } cases[] = {{0, untouched}, {1 << 20, 2 * std::min(1 << 20, cap)}, {past, 2 * (permitted ? past : cap)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto ln = Make({"udp"}, [&](Options& o) { o.UDPReadBuffer = c.asked; });
    ASSERT_FALSE(ln->Start());
    EXPECT_EQ(Option(*ln->UDPConn(), SOL_SOCKET, SO_RCVBUF), c.reported);
    (void)ln->Close();
  }
}

TEST_F(ListenerTest, NegativeKeepAliveLeavesThePlatformDefault) {
  auto ln = Make({"tcp"}, [](Options& o) { o.Listen.TCPKeepAlive.ns = -1; });
  ASSERT_FALSE(ln->Start());
  auto client = common::socket::DialTCP(ln->TCPListener()->LocalAddress());
  ASSERT_TRUE(client.Ok());
  ASSERT_TRUE(WaitFor([&] { return handlers_->Conns() == 1; }));
  std::lock_guard lock(handlers_->mu);
  EXPECT_EQ(Option(*handlers_->conns[0].conn, SOL_SOCKET, SO_KEEPALIVE), 0);
  (void)ln->Close();
}

// Out of descriptors, the accept task backs off (5 ms doubling) instead of
// spinning, and accepts again once descriptors are back. In a child process:
// it lowers its own descriptor limit. Sanitizer run-times need descriptors
// of their own for their checks, so this runs in the plain build only.
TEST_F(ListenerTest, AcceptBacksOffWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need free descriptors";
#endif
  // A fresh process: a forked one would lack the clock's timer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto ln = Make({"tcp"});
        if (ln->Start()) std::_Exit(2);
        // The client socket exists before the limit drops; its connect needs no descriptor.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        int lowest_free = dup(0);
        close(lowest_free);
        rlimit low = old;
        low.rlim_cur = lowest_free;  // every new descriptor fails
        setrlimit(RLIMIT_NOFILE, &low);
        common::socket::Address at = ln->TCPListener()->LocalAddress();
        if (::connect(s, at.Raw(), at.Len()) != 0) std::_Exit(3);
        std::this_thread::sleep_for(200ms);
        size_t errors = 0;
        {
          std::lock_guard lock(lines_->mu);
          for (auto& [l, m] : lines_->lines) errors += l == common::logger::Level::kError;
        }
        setrlimit(RLIMIT_NOFILE, &old);
        bool accepted = WaitFor([&] { return handlers_->Conns() >= 1; });
        // One line for the period, however often accept failed in it.
        std::_Exit(errors == 1 && accepted ? 0 : 10 + static_cast<int>(std::min<size_t>(errors, 100)));
      },
      ::testing::ExitedWithCode(0), "");
}

// Holds each connection's task until released, as a slow handshake would.
class Holding final : public adapter::ConnectionHandlerEx {
 public:
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn, adapter::InboundContext,
                       common::network::CloseHandler) override {
    std::unique_lock lock(mu);
    held++;
    cv.wait(lock, [&] { return released > 0; });
    released--;
    held--;
    (void)conn->Close();
  }
  void Release(int n) {
    std::lock_guard lock(mu);
    released += n;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard lock(mu);
    return held;
  }
  std::mutex mu;
  std::condition_variable cv;
  int held = 0, released = 0;
};

// True when the server closed the client's connection without a byte.
bool ClosedByServer(common::network::Conn& client) {
  uint8_t b[1];
  (void)client.SetReadDeadline(runtime::SystemClock().Now() + 5s);
  common::io::IoResult r = client.Read(common::io::Bytes(b, 1));
  return r.n == 0 && common::exceptions::Is(r.err, common::exceptions::ErrEOF());
}

size_t ErrorLines(Lines& lines, const std::string& prefix) {
  std::lock_guard lock(lines.mu);
  size_t n = 0;
  for (auto& [l, m] : lines.lines) n += l == common::logger::Level::kError && m.rfind(prefix, 0) == 0;
  return n;
}

// A connection whose task cannot start is closed and counted; the accept task
// and the process go on, and a flood of such failures logs one line a period.
TEST_F(ListenerTest, ConnectionWhoseTaskCannotStartIsRefusedAndAcceptGoesOn) {
  runtime::FakeClock clock;
  auto ln = Make({"tcp"}, [&](Options& o) { o.Clock = &clock; });
  ASSERT_FALSE(ln->Start());
  common::socket::Address at = ln->TCPListener()->LocalAddress();
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "tcp-conn" ? EAGAIN : 0; });
  for (int i = 0; i < 3; i++) {
    auto client = common::socket::DialTCP(at);
    ASSERT_TRUE(client.Ok());
    EXPECT_TRUE(ClosedByServer(**client)) << i;
  }
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(ln->Refused(), 3u);
  EXPECT_EQ(ln->Active(), 0u);
  EXPECT_EQ(ErrorLines(*lines_, "refused connection from 127.0.0.1:"), 1u);

  clock.Advance(11s);
  auto served = common::socket::DialTCP(at);
  ASSERT_TRUE(served.Ok());
  ASSERT_TRUE(WaitFor([&] { return handlers_->Conns() == 1; }));

  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "tcp-conn" ? EAGAIN : 0; });
  auto late = common::socket::DialTCP(at);
  ASSERT_TRUE(late.Ok());
  EXPECT_TRUE(ClosedByServer(**late));
  runtime::SetStartFaultForTesting(nullptr);
  // The next period's line tells how many went unreported.
  EXPECT_TRUE(lines_->Has(common::logger::Level::kError, "refused connection from 127.0.0.1:"));
  {
    std::lock_guard lock(lines_->mu);
    EXPECT_NE(lines_->lines.back().second.find("(and 2 more since the last report)"), std::string::npos)
        << lines_->lines.back().second;
  }
  (void)ln->Close();
}

// At most max_connections connections hold tasks at once; one over is closed
// unserved, and a slot freed is a slot served again.
TEST_F(ListenerTest, ConnectionsOverTheBoundAreRefused) {
  auto holding = std::make_shared<Holding>();
  auto ln = Make({"tcp"}, [&](Options& o) {
    o.ConnectionHandler = holding;
    o.Listen.MaxConnections = 2;
  });
  ASSERT_FALSE(ln->Start());
  common::socket::Address at = ln->TCPListener()->LocalAddress();
  std::vector<std::shared_ptr<common::socket::StreamConn>> clients;
  for (int i = 0; i < 2; i++) {
    auto c = common::socket::DialTCP(at);
    ASSERT_TRUE(c.Ok());
    clients.push_back(*c);
  }
  ASSERT_TRUE(WaitFor([&] { return holding->Held() == 2; }));
  auto over = common::socket::DialTCP(at);
  ASSERT_TRUE(over.Ok());
  EXPECT_TRUE(ClosedByServer(**over));
  EXPECT_EQ(ln->Refused(), 1u);
  EXPECT_TRUE(lines_->Has(common::logger::Level::kError, "refused connection from 127.0.0.1:"));

  holding->Release(1);
  ASSERT_TRUE(WaitFor([&] { return ln->Active() == 1; }));
  auto again = common::socket::DialTCP(at);
  ASSERT_TRUE(again.Ok());
  ASSERT_TRUE(WaitFor([&] { return holding->Held() == 2; }));
  EXPECT_EQ(ln->Refused(), 1u);
  holding->Release(2);
  ASSERT_TRUE(WaitFor([&] { return ln->Active() == 0; }));
  (void)ln->Close();
}

// Keeps every connection it is given and returns at once, as a handler
// that hands its streams on does.
class Keeping final : public adapter::ConnectionHandlerEx {
 public:
  void NewConnectionEx(const runtime::Context&, std::shared_ptr<common::network::Conn> conn, adapter::InboundContext,
                       common::network::CloseHandler) override {
    std::lock_guard lock(mu);
    kept.push_back(std::move(conn));
  }
  size_t Kept() {
    std::lock_guard lock(mu);
    return kept.size();
  }
  void LetGo(size_t n) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < n && !kept.empty(); i++) {
      (void)kept.back()->Close();
      kept.pop_back();
    }
  }
  std::mutex mu;
  std::vector<std::shared_ptr<common::network::Conn>> kept;
};

// A connection its handler handed on keeps its slot after the handler's
// task ended, until whatever holds it lets it go.
TEST_F(ListenerTest, AConnectionHandedOnKeepsItsSlotUntilLetGo) {
  auto keeping = std::make_shared<Keeping>();
  auto ln = Make({"tcp"}, [&](Options& o) {
    o.ConnectionHandler = keeping;
    o.Listen.MaxConnections = 2;
  });
  ASSERT_FALSE(ln->Start());
  common::socket::Address at = ln->TCPListener()->LocalAddress();
  std::vector<std::shared_ptr<common::socket::StreamConn>> clients;
  for (int i = 0; i < 2; i++) clients.push_back(common::socket::DialTCP(at).Value());
  ASSERT_TRUE(WaitFor([&] { return keeping->Kept() == 2; }));
  EXPECT_EQ(ln->Active(), 2u);
  auto over = common::socket::DialTCP(at);
  ASSERT_TRUE(over.Ok());
  EXPECT_TRUE(ClosedByServer(**over));
  keeping->LetGo(1);
  EXPECT_EQ(ln->Active(), 1u);
  auto again = common::socket::DialTCP(at);
  ASSERT_TRUE(again.Ok());
  ASSERT_TRUE(WaitFor([&] { return keeping->Kept() == 2; }));
  keeping->LetGo(2);
  EXPECT_EQ(ln->Active(), 0u);
  (void)ln->Close();
}

// The table a loop keeps answers what its generations hold: a changed
// local address is learned again at once, a source that keeps sending
// outlives any number of generations, a silent one is gone after two.
TEST(ReplySources, ChangesAreLearnedAndOnlySilentSourcesAgeOut) {
  ReplySources table(false);
  auto source = [](uint32_t n) {
    return common::metadata::SocksaddrFrom(
        common::netip::Addr::V4(10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)), uint16_t(1000 + n % 7));
  };
  auto local = [](uint8_t last) {
    ReplySources::Local l;
    l.v4 = true;
    l.addr[0] = 192, l.addr[1] = 0, l.addr[2] = 2, l.addr[3] = last;
    return l;
  };
  const Socksaddr busy = source(1), silent = source(2);
  EXPECT_TRUE(table.Learn(busy, local(1)));
  EXPECT_FALSE(table.Learn(busy, local(1)));
  EXPECT_TRUE(table.Learn(busy, local(2)));  // moved to another local address
  EXPECT_EQ(table.Find(busy)->addr[3], 2);
  EXPECT_FALSE(table.Learn(busy, local(2)));
  EXPECT_TRUE(table.Learn(silent, local(9)));
  // Three generations of other sources, the busy one sending among them.
  for (uint32_t n = 100; n < 100 + 3 * ReplySources::kGeneration; n++) {
    (void)table.Learn(source(n), local(3));
    if (n % 1000 == 0) EXPECT_FALSE(table.Learn(busy, local(2))) << n;
  }
  ASSERT_TRUE(table.Find(busy).has_value());
  EXPECT_EQ(table.Find(busy)->addr[3], 2);
  EXPECT_FALSE(table.Find(silent).has_value());
  EXPECT_LE(table.Size(), 2 * ReplySources::kGeneration);
  // Back after it aged out: new to the table again.
  EXPECT_TRUE(table.Learn(silent, local(9)));
  EXPECT_EQ(table.Find(silent)->addr[3], 9);
}

// More local addresses than the recent table indexes: a source that moves
// to one past them is answered from there, not from where it was.
TEST(ReplySources, ASourceMovedPastTheRecentLocalsIsFoundWhereItWent) {
  ReplySources table(false);
  auto source = [](uint32_t n) {
    return common::metadata::SocksaddrFrom(common::netip::Addr::V4(10, 1, uint8_t(n >> 8), uint8_t(n)), 2000);
  };
  auto local = [](uint8_t last) {
    ReplySources::Local l;
    l.v4 = true;
    l.addr[0] = 192, l.addr[1] = 0, l.addr[2] = 2, l.addr[3] = last;
    return l;
  };
  const Socksaddr busy = source(0);
  EXPECT_TRUE(table.Learn(busy, local(1)));
  EXPECT_FALSE(table.Learn(busy, local(1)));
  for (uint32_t n = 2; n <= 200; n++) (void)table.Learn(source(n), local(uint8_t(n)));
  EXPECT_TRUE(table.Learn(busy, local(250)));
  ASSERT_TRUE(table.Find(busy).has_value());
  EXPECT_EQ(table.Find(busy)->addr[3], 250);
  EXPECT_FALSE(table.Learn(busy, local(250)));
  EXPECT_TRUE(table.Learn(busy, local(1)));  // and back to one the table indexes
  EXPECT_EQ(table.Find(busy)->addr[3], 1);
}

// A loop's table after the shared one began a generation: each source the
// loop still hears is told again, once (IPv4 sources through the recent
// table as well); one that went quiet is still answered on the loop.
TEST(ReplySources, EachSourceHeardIsToldAgainOnceAfterTheSharedTableMovedOn) {
  auto local = [](uint8_t last) {
    ReplySources::Local l;
    l.v4 = true;
    l.addr[0] = 192, l.addr[1] = 0, l.addr[2] = 2, l.addr[3] = last;
    return l;
  };
  for (const char* busy_at : {"10.1.0.1:2000", "[2001:db8::1]:2000"}) {
    SCOPED_TRACE(busy_at);
    ReplySources table(false);
    const Socksaddr busy = common::metadata::ParseSocksaddr(busy_at);
    const Socksaddr quiet = common::metadata::ParseSocksaddr("10.1.0.2:2000");
    EXPECT_TRUE(table.Learn(busy, local(1)));
    EXPECT_TRUE(table.Learn(quiet, local(2)));
    EXPECT_FALSE(table.Learn(busy, local(1)));
    table.Follow(0);  // no generation begun
    EXPECT_FALSE(table.Learn(busy, local(1)));
    table.Follow(1);
    EXPECT_TRUE(table.Learn(busy, local(1)));
    EXPECT_FALSE(table.Learn(busy, local(1)));
    EXPECT_TRUE(table.Learn(busy, local(3)));  // a move is news as ever
    ASSERT_TRUE(table.Find(quiet).has_value());
    EXPECT_EQ(table.Find(quiet)->addr[3], 2);
    EXPECT_EQ(table.Find(busy)->addr[3], 3);
  }
}

// A listener serves no more connections than the descriptor limit leaves
// room for, whatever its option says.
TEST(MaxConnections, HeldToTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t limit;
    uint32_t option;
    size_t want;
  };
  std::vector<Case> cases = {{1024, 0, (1024 - kReservedDescriptors) / kDescriptorsPerConnection}, {1024, 100, 100},
                             {100, 0, 1}};
  if (saved.rlim_max >= 8192) cases.push_back({8192, 0, kDefaultMaxConnections});
  for (const auto& c : cases) {
    rlimit r = saved;
    r.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    option::ListenOptions o;
    o.MaxConnections = c.option;
    EXPECT_EQ(MaxConnections(o), c.want) << c.limit << " " << c.option;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Controls, AppendStopsAtTheFirstError) {
  std::vector<int> ran;
  auto step = [&](int id, bool fail) -> common::control::Func {
    return [&ran, id, fail](std::string_view, std::string_view, common::network::RawConn&) -> Error {
      ran.push_back(id);
      return fail ? common::exceptions::New("step ", id) : Error();
    };
  };
  auto sock = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(sock.Ok());
  EXPECT_FALSE(Append(nullptr, nullptr));
  auto chain = Append(Append(step(1, false), step(2, true)), step(3, false));
  EXPECT_EQ(chain("udp4", "", **sock).String(), "step 2");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(ControlNetwork("tcp", true), "tcp6");
  EXPECT_EQ(ControlNetwork("udp4", true), "udp4");
  // Don't-fragment leaves stream sockets alone.
  EXPECT_FALSE(DisableUDPFragment()("tcp4", "", **sock));
}

// The dial guard covers the host's loopback and every address its
// interfaces hold; other addresses pass, and nothing is refused without it.
TEST(DialGuard, RefusesThisHostsAddresses) {
  auto own = HostAddresses();
  ASSERT_FALSE(own.empty());
  const auto refused = WithLoopbackRefused(runtime::Background());
  auto at = [](const common::netip::Addr& a) { return common::metadata::Socksaddr{a, 80}; };
  for (const auto& a : own) {
    SCOPED_TRACE(a.String());
    EXPECT_TRUE(IsThisHost(a));
    EXPECT_TRUE(CheckDialAddress(refused, at(a)));
    EXPECT_FALSE(CheckDialAddress(runtime::Background(), at(a)));
  }
  EXPECT_TRUE(IsThisHost(common::netip::Addr::V4(127, 3, 4, 5)));
  EXPECT_TRUE(IsThisHost(common::netip::Addr::IPv4Unspecified()));
  EXPECT_TRUE(IsThisHost(common::netip::Addr::IPv6Loopback()));
  const auto elsewhere = common::netip::Addr::V4(192, 0, 2, 77);  // documentation range
  EXPECT_FALSE(IsThisHost(elsewhere));
  EXPECT_FALSE(CheckDialAddress(refused, at(elsewhere)));
  EXPECT_NE(CheckDialAddress(refused, at(common::netip::Addr::V4(127, 0, 0, 1))).Text().find("loopback"), std::string::npos);
  // A port left open stays open at the host's own addresses, not on loopback.
  const auto echo = WithHostPortsAllowed(refused, {80});
  for (const auto& a : own) {
    if (a.IsLoopback()) continue;
    EXPECT_FALSE(CheckDialAddress(echo, at(a))) << a.String();
    EXPECT_TRUE(CheckDialAddress(echo, common::metadata::Socksaddr{a, 81})) << a.String();
  }
  EXPECT_TRUE(CheckDialAddress(echo, at(common::netip::Addr::V4(127, 0, 0, 1))));
}

}  // namespace
}  // namespace velkor::listener
