#include "route/connection/manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/cached.h"
#include "common/bufio/counter.h"
#include "common/bufio/extended.h"
#include "dialer/datagram_wrapper.h"
#include "dialer/network.h"
#include "dialer/testing_fakes.h"
#include "common/ioloop/loop.h"
#include "common/ioloop/stream_pump.h"
#include "common/exceptions/exceptions.h"
#include "common/network/take_over.h"
#include "common/network/write_round.h"
#include "common/socket/socket.h"
#include "common/udpnat2/service.h"
#include "protocol/direct/outbound.h"
#include "route/connection/download_poller.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::route::connection {
namespace {

namespace exceptions = common::exceptions;
namespace network = common::network;
namespace socket = common::socket;
namespace io = common::io;
using common::logger::Level;
using common::metadata::ParseSocksaddr;
using Socksaddr = common::metadata::Socksaddr;
using namespace std::chrono_literals;

// Real-time bound on every wait for another task; never reached when the
// code works.
constexpr auto kWait = 10s;

// Records close-handler calls.
class Closes {
 public:
  CloseHandler Handler() {
    return [this](const Error& err) {
      std::lock_guard lock(mu_);
      errors_.push_back(err);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
  }
  std::vector<Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Error> errors_;
};

// A dialer that records its calls and dials loopback sockets: streams and
// connected datagram sockets to the destination's address, or to `target`
// for a destination without one; packet sockets on 127.0.0.1.
class LoopbackDialer : public network::Dialer {
 public:
  Socksaddr target;
  bool fail = false;
  std::vector<std::string> calls;
  // A layer over each listened socket.
  std::function<std::shared_ptr<network::DatagramConn>(std::shared_ptr<network::DatagramConn>)> wrap_listen;

  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context&, std::string_view net,
                                                     const Socksaddr& destination) override {
    Record(std::string(net) + " " + destination.String());
    if (fail) return exceptions::Errno(ECONNREFUSED);
    auto addr = socket::FromSocksaddr(destination.IsIP() ? destination : target);
    if (!addr.Ok()) return addr.Err();
    if (net == "udp") {
      auto c = socket::DialUDP(*addr);
      if (!c.Ok()) return c.Err();
      return std::shared_ptr<network::Conn>(*c);
    }
    auto c = socket::DialTCP(*addr);
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<network::Conn>(*c);
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context&,
                                                              const Socksaddr& destination) override {
    Record("listen " + destination.String());
    if (fail) return exceptions::Errno(EADDRINUSE);
    auto c = socket::ListenUDP(socket::Address::Loopback4());
    if (!c.Ok()) return c.Err();
    if (wrap_listen) return wrap_listen(*c);
    if (filter_writes) return std::shared_ptr<network::DatagramConn>(std::make_shared<WriteFiltered>(*c));
    return std::shared_ptr<network::DatagramConn>(*c);
  }
  // Packet sockets under a layer that filters writes only, as the loopback
  // guard of a client on another host is.
  bool filter_writes = false;
  struct WriteFiltered final : dialer::DatagramWrapper, network::WriteFilter {
    using DatagramWrapper::DatagramWrapper;
  };
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::mutex mu_;
};

class LoopbackOutbound : public adapter::Outbound {
 public:
  explicit LoopbackOutbound(std::shared_ptr<LoopbackDialer> inner) : inner_(std::move(inner)) {}
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "out"; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context& ctx, std::string_view net,
                                                     const Socksaddr& destination) override {
    return inner_->DialContext(ctx, net, destination);
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const Socksaddr& destination) override {
    return inner_->ListenPacket(ctx, destination);
  }

 private:
  std::shared_ptr<LoopbackDialer> inner_;
};

// An inbound stream that owes its client a reply, for the failure paths.
class PendingConn : public network::Conn, public network::WithHandshakeFailure {
 public:
  std::atomic<int> closes{0};
  Error failure;
  io::IoResult Read(io::Bytes) override { return {0, exceptions::ErrNetClosed()}; }
  io::IoResult Write(io::ConstBytes) override { return {0, exceptions::ErrNetClosed()}; }
  Error Close() override {
    closes++;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
  Error HandshakeFailure(const Error& err) override {
    failure = err;
    return {};
  }
};

// An inbound flow fed by the test. It takes no read deadline, so an idle
// time-out runs on the context's clock.
class Flow : public network::PacketConn, public network::WithHandshakeSuccess, public network::WithHandshakeFailure {
 public:
  Error refuse_success;  // what the success report answers

  void Inject(std::string data, Socksaddr destination) {
    std::lock_guard lock(mu_);
    in_.push_back({std::move(data), std::move(destination)});
    cv_.notify_all();
  }
  // The next datagram written back, with its source; empty on time-out.
  std::optional<std::pair<std::string, Socksaddr>> Reply() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !out_.empty(); })) return std::nullopt;
    auto r = std::move(out_.front());
    out_.pop_front();
    return r;
  }
  // The thread that wrote the last reply back.
  long ReplyThread() {
    std::lock_guard lock(mu_);
    return reply_thread_;
  }
  // Datagrams written back and not yet taken by Reply.
  size_t Pending() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return closed_; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  Error Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return exceptions::ErrNetClosed();
    auto [data, to] = std::move(in_.front());
    in_.pop_front();
    (void)buffer.Write(io::ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    return to;
  }
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr& source) override {
    std::lock_guard lock(mu_);
    if (closed_) return exceptions::ErrNetClosed();
    reply_thread_ = long(gettid());
    out_.push_back({std::string(reinterpret_cast<const char*>(buffer->Bytes().data()), buffer->Len()), source});
    cv_.notify_all();
    return {};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return exceptions::Errno(EINVAL); }
  Error SetReadDeadline(runtime::MonoTime) override { return exceptions::Errno(EINVAL); }
  Error SetWriteDeadline(runtime::MonoTime) override { return exceptions::Errno(EINVAL); }
  Error HandshakeSuccess() override { return refuse_success; }
  Error HandshakeFailure(const Error& err) override {
    std::lock_guard lock(mu_);
    failure_ = err;
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Socksaddr>> in_, out_;
  long reply_thread_ = 0;
  bool closed_ = false;
  Error failure_;
};

// A UDP echo server on 127.0.0.1; it ends when its socket is closed.
class Echo {
 public:
  Echo() {
    auto s = socket::ListenUDP(socket::Address::Loopback4());
    EXPECT_TRUE(s.Ok());
    socket_ = *s;
    task_ = runtime::Task::Spawn([s = socket_] {
      uint8_t buf[2048];
      for (int i = 0; i < 1000; i++) {
        auto r = s->ReadFrom(buf);
        if (r.err) return;
        (void)s->WriteTo(io::ConstBytes(buf, r.n), r.addr);
      }
    });
  }
  ~Echo() {
    (void)socket_->Close();
    task_.Join();
  }
  Socksaddr Addr() const { return socket_->LocalAddr(); }

 private:
  std::shared_ptr<socket::UDPConn> socket_;
  runtime::Task task_;
};

std::string ReadAll(network::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (int i = 0; i < 1000; i++) {
    io::IoResult r = c.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  return out;
}

// Both ends of a loopback TCP connection.
std::pair<std::shared_ptr<socket::StreamConn>, std::shared_ptr<socket::StreamConn>> TCPPair(
    socket::TCPListener& listener) {
  auto client = socket::DialTCP(socket::Address::Loopback4(listener.LocalAddress().Port()));
  EXPECT_TRUE(client.Ok());
  auto server = listener.Accept();
  EXPECT_TRUE(server.Ok());
  return {*client, *server};
}

// Keeps every line; a copy task may log after the close handler ran.
class Lines : public common::logger::ContextLogger {
 public:
  void Log(Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
    cv_.notify_all();
  }
  void LogContext(const runtime::Context&, Level level, std::string message) override {
    Log(level, std::move(message));
  }
  bool WaitLine(Level level, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& [l, m] : lines_) {
        if (l == level && m == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Level, std::string>> lines_;
};

// A loopback origin server and a client's stream, whose inbound side the
// manager is handed.
struct StreamSides {
  std::shared_ptr<socket::TCPListener> origin = socket::ListenTCP(socket::Address::Loopback4()).Value();
  std::shared_ptr<socket::TCPListener> inbound_side = socket::ListenTCP(socket::Address::Loopback4()).Value();
  std::shared_ptr<socket::StreamConn> client, inbound;
  StreamSides() { std::tie(client, inbound) = TCPPair(*inbound_side); }
  Socksaddr Destination() const { return socket::ToSocksaddr(origin->LocalAddress()); }
};

struct Fixture {
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<ConnectionManager> manager = std::make_shared<ConnectionManager>(log);
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
};

// Where a stream runs: on copy tasks, or as a record of an I/O loop named by
// its context (both ends plain sockets), on the fixture's clock.
struct StreamMode {
  bool on_loop = false;
  std::unique_ptr<common::ioloop::Loop> loop;
  StreamMode(Fixture& f, bool on) : on_loop(on) {
    if (!on) return;
    loop = std::move(common::ioloop::Loop::Start({.clock = &f.clock}).Value());
    f.ctx = common::ioloop::WithLoop(f.ctx, loop.get());
  }
  // What was posted to the loop before (a stream's start) has run.
  void Settle() {
    if (!loop) return;
    std::promise<void> ran;
    loop->Post([&] { ran.set_value(); });
    ran.get_future().wait();
  }
};

// The client half-closes: its bytes (after the sniffed ones, which the
// counting layer above the cache counts once) reach the server, which then answers and closes; only then is
// the handler called. On a loop the stream is pumped there, with no task.
TEST(ConnectionManager, CopiesStreamsWithHalfClose) {
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on a loop" : "on copy tasks");
    Fixture f;
    StreamMode mode(f, on_loop);
    StreamSides sides;
    auto& client = sides.client;

    auto sniffed = common::buf::NewSize(64);
    (void)sniffed->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("hello "), 6));
    std::atomic<int64_t> read{0}, written{0};
    std::shared_ptr<network::Conn> cached = common::bufio::NewCachedConn(sides.inbound, std::move(sniffed));
    cached = common::bufio::NewCounterConn(common::bufio::NewExtendedConn(cached), {[&](int64_t n) { read += n; }},
                                           {[&](int64_t n) { written += n; }});

    InboundContext md;
    md.Destination = sides.Destination();
    Closes closes;
    f.manager->NewConnection(f.ctx, f.dialer, cached, md, closes.Handler());
    auto server = sides.origin->Accept();
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ(f.manager->Count(), 1);
    EXPECT_EQ(common::ioloop::PumpsRunning(), on_loop ? 1u : 0u);

    ASSERT_FALSE(client->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4)).err);
    ASSERT_FALSE(client->CloseWrite());
    EXPECT_EQ(ReadAll(**server), "hello ping");  // ends with the upload's half-close
    EXPECT_TRUE(closes.Errors().empty());

    ASSERT_FALSE((*server)->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("pong"), 4)).err);
    ASSERT_FALSE((*server)->Close());
    EXPECT_EQ(ReadAll(*client), "pong");
    ASSERT_TRUE(closes.WaitFor(1));
    EXPECT_EQ(f.manager->Count(), 0);  // the entry goes before the caller's handler runs
    EXPECT_EQ(closes.Errors().size(), 1u);
    EXPECT_FALSE(closes.Errors()[0]) << closes.Errors()[0].Text();
    EXPECT_TRUE(f.log->WaitLine(Level::kDebug, on_loop ? "connection finished" : "connection upload finished"));
    EXPECT_EQ(read.load(), 10);
    EXPECT_EQ(written.load(), 4);
    EXPECT_TRUE(f.dialer->Calls().size() == 1);
    for (int i = 0; i < 1000 && common::ioloop::PumpsRunning() != 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(common::ioloop::PumpsRunning(), 0u);
  }
}

// A server that takes the request and never answers nor closes: once the
// client has left, the stream lasts its half-close time-out (on the
// context's clock, or its loop's) and then ends both sides, reported once.
// A stream that never carries a byte lasts its idle time-out.
TEST(ConnectionManager, StreamsEndAtTheirTimeOuts) {
  for (bool on_loop : {false, true}) {
    for (bool client_left : {true, false}) {
      SCOPED_TRACE(std::string(on_loop ? "on a loop" : "on copy tasks") + (client_left ? ", client left" : ""));
      Fixture f;
      StreamMode mode(f, on_loop);
      StreamSides sides;
      auto& client = sides.client;
      InboundContext md;
      md.Destination = sides.Destination();
      md.StreamIdleTimeout = 60s;
      md.StreamHalfCloseTimeout = 10s;
      Closes closes;
      f.manager->NewConnection(f.ctx, f.dialer, sides.inbound, md, closes.Handler());
      auto server = sides.origin->Accept();
      ASSERT_TRUE(server.Ok());
      mode.Settle();
      runtime::Duration limit = 60s;
      if (client_left) {
        ASSERT_FALSE(client->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("ping"), 4)).err);
        ASSERT_FALSE(client->CloseWrite());
        EXPECT_EQ(ReadAll(**server), "ping");
        limit = 10s;
      }
      f.clock.Advance(limit - 1s);
      EXPECT_FALSE(closes.WaitFor(1, 50ms));
      f.clock.Advance(2s);
      ASSERT_TRUE(closes.WaitFor(1));
      EXPECT_EQ(ReadAll(*client), "") << "the client's side was closed";
      EXPECT_EQ(ReadAll(**server), "") << "and the server's";
      EXPECT_EQ(f.manager->Count(), 0);
      EXPECT_EQ(closes.Errors().size(), 1u);
    }
  }
}

// A failed dial: the inbound side is told, closed once and its handler
// called once with the error that names the target and the outbound.
TEST(ConnectionManager, DialFailureClosesTheInboundSide) {
  struct Case {
    std::string destination;
    std::vector<std::string> addresses;
    bool outbound;
    bool no_dialer;
    std::string call;  // what the dialer saw
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:80", {}, true, false, "tcp 10.0.0.1:80",
       "open connection to 10.0.0.1:80 using outbound/direct[out]: connection refused"},
      {"example.com:443", {}, false, false, "tcp example.com:443",
       "open connection to example.com:443: connection refused"},
      {"example.com:443", {"10.0.0.1", "fd00::1"}, false, false, "tcp 10.0.0.1:443",
       "open connection to [10.0.0.1,fd00::1]: connection refused"},
      {"example.com:443", {}, false, true, "", "open connection to example.com:443: missing dialer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    f.dialer->fail = true;
    std::shared_ptr<network::Dialer> dialer = f.dialer;
    if (c.outbound) dialer = std::make_shared<LoopbackOutbound>(f.dialer);
    if (c.no_dialer) dialer = nullptr;
    InboundContext md;
    md.Destination = ParseSocksaddr(c.destination);
    for (const auto& a : c.addresses) md.DestinationAddresses.push_back(common::netip::ParseAddr(a).Value());
    auto conn = std::make_shared<PendingConn>();
    Closes closes;
    f.manager->NewConnection(f.ctx, dialer, conn, md, closes.Handler());

    ASSERT_EQ(closes.Errors().size(), 1u);  // before NewConnection returned
    EXPECT_EQ(closes.Errors()[0].Text(), c.error);
    EXPECT_EQ(conn->failure.Text(), c.error);
    EXPECT_EQ(conn->closes.load(), 1);
    EXPECT_EQ(f.manager->Count(), 0);
    EXPECT_TRUE(f.log->WaitLine(Level::kError, c.error));
    if (!c.call.empty()) {
      ASSERT_FALSE(f.dialer->Calls().empty());
      EXPECT_EQ(f.dialer->Calls()[0], c.call);
    }
  }
}

// A flow that cannot open its outbound side, or whose success report fails:
// told, closed, and its handler gets the wrapped error.
TEST(ConnectionManager, FlowOpeningFailures) {
  struct Case {
    bool connected;
    bool no_dialer;
    std::string error;
    std::string line;
    bool refuse_success = false;
  };
  const std::vector<Case> cases = {
      {false, false, "report handshake success: connection reset by peer",
       "report handshake success: connection reset by peer", true},
      {false, true, "listen packet connection to 10.0.0.1:53: missing dialer",
       "listen outbound packet connection: listen packet connection to 10.0.0.1:53: missing dialer"},
      {false, false, "listen packet connection to 10.0.0.1:53 using outbound/direct[out]: address already in use",
       "listen outbound packet connection: listen packet connection to 10.0.0.1:53 using outbound/direct[out]: "
       "address already in use"},
      {true, true, "open packet connection to 10.0.0.1:53: missing dialer",
       "open packet connection to 10.0.0.1:53: missing dialer"},
      {true, false, "open packet connection to 10.0.0.1:53 using outbound/direct[out]: connection refused",
       "open packet connection to 10.0.0.1:53 using outbound/direct[out]: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    f.dialer->fail = !c.refuse_success;
    std::shared_ptr<network::Dialer> dialer = std::make_shared<LoopbackOutbound>(f.dialer);
    if (c.no_dialer) dialer = nullptr;
    InboundContext md;
    md.Destination = ParseSocksaddr("10.0.0.1:53");
    md.UDPConnect = c.connected;
    auto flow = std::make_shared<Flow>();
    if (c.refuse_success) flow->refuse_success = exceptions::Errno(ECONNRESET);
    Closes closes;
    f.manager->NewPacketConnection(f.ctx, dialer, flow, md, closes.Handler());

    ASSERT_EQ(closes.Errors().size(), 1u);
    EXPECT_EQ(closes.Errors()[0].Text(), c.error);
    EXPECT_EQ(flow->Failure().Text(), c.error);
    EXPECT_TRUE(flow->Closed());
    EXPECT_EQ(f.manager->Count(), 0);
    EXPECT_TRUE(f.log->WaitLine(Level::kError, c.line));
  }
}

// Datagrams go out and come back; traffic keeps the flow past its first
// deadline, and the idle time-out on the fake clock then ends it.
TEST(ConnectionManager, FlowRelaysUntilIdle) {
  Fixture f;
  Echo echo;
  InboundContext md;
  md.Destination = echo.Addr();
  md.UDPTimeout = 10s;
  auto flow = std::make_shared<Flow>();
  Closes closes;
  f.manager->NewPacketConnection(f.ctx, f.dialer, flow, md, closes.Handler());
  EXPECT_EQ(f.manager->Count(), 1);

  f.clock.Advance(6s);
  flow->Inject("one", echo.Addr());
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "one");
  EXPECT_EQ(r->second, echo.Addr());

  f.clock.Advance(6s);  // past the first deadline, within the re-armed one
  flow->Inject("two", echo.Addr());
  r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "two");
  EXPECT_TRUE(closes.Errors().empty());

  // The reply's own activity report may land after it was delivered, and
  // re-arm the timer from the clock's new time; the next step ends it then.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    f.clock.Advance(30s);
    ended = closes.WaitFor(1, 100ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(flow->WaitClosed());
  EXPECT_EQ(f.manager->Count(), 0);  // the entry goes before the caller's handler runs
  EXPECT_EQ(closes.Errors().size(), 1u);
}

// A NAT table whose replies go to back, each new flow handed to route.
std::unique_ptr<common::udpnat2::Service> NATTable(std::shared_ptr<network::UDPConnectionHandlerEx> route,
                                                   std::shared_ptr<Flow> back, runtime::Clock& clock) {
  return std::make_unique<common::udpnat2::Service>(
      std::move(route),
      [back](const Socksaddr&, const Socksaddr&, const std::any&) {
        common::udpnat2::Prepared p;
        p.accept = true;
        p.writer = back;
        return p;
      },
      60s, false, clock);
}

// A flow of the NAT table under a sniffed datagram needs no copy task (its
// upload runs on the table's feeding thread, its replies on the shared
// poller): the sniffed datagram, the burst queued before the hand-over and
// what follows it reach the echo and come back in order; the table's purge
// ends the flow, reported once. Under a connection tracker's layers (a
// replaceable layer over a counting one) the flow is still taken over, and
// every datagram is counted once each way.
class TrackerLayer final : public network::PacketConn,
                           public network::ReaderWithUpstream,
                           public network::WriterWithUpstream,
                           public common::WithUpstream {
 public:
  explicit TrackerLayer(std::shared_ptr<network::PacketConn> counting) : counting_(std::move(counting)) {}
  Result<Socksaddr> ReadPacket(network::Buffer& b) override { return counting_->ReadPacket(b); }
  Error WritePacket(network::BufferPtr b, const Socksaddr& to) override {
    return counting_->WritePacket(std::move(b), to);
  }
  Error Close() override { return counting_->Close(); }
  Socksaddr LocalAddr() const override { return counting_->LocalAddr(); }
  Error SetDeadline(network::MonoTime t) override { return counting_->SetDeadline(t); }
  Error SetReadDeadline(network::MonoTime t) override { return counting_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::MonoTime t) override { return counting_->SetWriteDeadline(t); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Object* Upstream() const override { return counting_.get(); }

 private:
  std::shared_ptr<network::PacketConn> counting_;
};

TEST(ConnectionManager, NATFlowUploadsWithoutATask) {
  for (int variant : {0, 1, 2}) {
    const bool tracked = variant == 1;
    SCOPED_TRACE(variant == 0 ? "plain" : tracked ? "tracked" : "write-filtered socket");
    Fixture f;
    f.dialer->filter_writes = variant == 2;
    std::atomic<int64_t> counted_up{0}, counted_down{0};
    Echo echo;
    auto back = std::make_shared<Flow>();  // the table's reply side
    Closes closes;
    auto payload = [](int i) { return std::to_string(i) + std::string(64, '.'); };
    struct Route : network::UDPConnectionHandlerEx {
      Fixture* f = nullptr;
      Closes* closes = nullptr;
      Socksaddr to;
      std::string sniffed;
      std::function<std::shared_ptr<network::PacketConn>(std::shared_ptr<network::PacketConn>)> wrap;
      runtime::Chan<bool> routed{1};
      void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                                 const Socksaddr&, network::CloseHandler) override {
        InboundContext md;
        md.Destination = to;
        auto b = common::buf::NewSize(sniffed.size());
        (void)b->Write(io::AsBytes(sniffed));
        std::shared_ptr<network::PacketConn> cached = common::bufio::NewCachedPacketConn(std::move(conn), std::move(b), to);
        if (wrap) cached = wrap(cached);
        f->manager->NewPacketConnection(f->ctx, f->dialer, cached, md, closes->Handler());
        routed.Send(true);
      }
    };
    auto route = std::make_shared<Route>();
    route->f = &f;
    route->closes = &closes;
    route->to = echo.Addr();
    route->sniffed = payload(0);
    if (tracked) {
      route->wrap = [&](std::shared_ptr<network::PacketConn> c) -> std::shared_ptr<network::PacketConn> {
        return std::make_shared<TrackerLayer>(common::bufio::NewCounterPacketConn(
            std::move(c), {[&](int64_t n) { counted_up += n; }}, {[&](int64_t n) { counted_down += n; }}));
      };
    }
    ASSERT_NE(DownloadPoller::Shared(), nullptr);  // its own task starts before the fault applies
    runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) {
      return o.name == "packet-upload" || o.name == "packet-download" ? EAGAIN : 0;
    });
    auto table = NATTable(route, back, f.clock);
    const Socksaddr client = ParseSocksaddr("10.0.0.1:4000");
    auto send = [&](int i) {
      std::string text = payload(i);
      io::ConstBytes part = io::AsBytes(text);
      table->NewPacket({&part, 1}, client, echo.Addr());
    };
    for (int i = 1; i < 150; i++) send(i);  // some queued, some after the hand-over
    ASSERT_TRUE(route->routed.Recv().value_or(false));
    // Later datagrams go in rounds of 50, each read back before the next: a
    // burst of hundreds overflows the echo's receive buffer on a busy host.
    int next = 0;
    auto expect_until = [&](int end) {
      for (; next < end; next++) {
        auto r = back->Reply();
        ASSERT_TRUE(r) << next;
        ASSERT_EQ(r->first, payload(next));
      }
    };
    expect_until(150);
    for (int round = 150; round < 300 && !HasFatalFailure(); round += 50) {
      for (int i = round; i < round + 50; i++) send(i);
      expect_until(round + 50);
    }
    ASSERT_FALSE(HasFatalFailure());
    runtime::SetStartFaultForTesting(nullptr);
    EXPECT_EQ(f.manager->StartFailures(), 0u);
    EXPECT_EQ(f.manager->Count(), 1);
    table->Purge();
    ASSERT_TRUE(closes.WaitFor(1));
    EXPECT_EQ(closes.Errors().size(), 1u);
    EXPECT_EQ(f.manager->Count(), 0);
    if (tracked) {
      int64_t total = 0;
      for (int i = 0; i < 300; i++) total += static_cast<int64_t>(payload(i).size());
      EXPECT_EQ(counted_up.load(), total);
      EXPECT_EQ(counted_down.load(), total);
    }
  }
}

// A datagram connection whose writes wait until it is closed, as a relay
// pipe's do with a full window once its relay answers nothing; the dialer
// that hands it out for one destination.
class StuckPipe final : public network::DatagramConn {
 public:
  io::IoResult WriteTo(io::ConstBytes, const Socksaddr&) override {
    writes.fetch_add(1);
    closed_.Wait();
    return {0, exceptions::ErrClosedPipe()};
  }
  network::ReadFromResult ReadFrom(io::Bytes) override {
    closed_.Wait();
    return {0, {}, exceptions::ErrClosedPipe()};
  }
  Error Close() override {
    closed_.Fire();
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(network::MonoTime) override { return {}; }
  Error SetReadDeadline(network::MonoTime) override { return {}; }
  Error SetWriteDeadline(network::MonoTime) override { return {}; }
  std::atomic<int> writes{0};

 private:
  runtime::Signal closed_;
};

class StuckFor : public LoopbackDialer {
 public:
  Socksaddr stuck;
  std::shared_ptr<StuckPipe> pipe = std::make_shared<StuckPipe>();
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context& ctx,
                                                              const Socksaddr& destination) override {
    if (destination == stuck) return std::shared_ptr<network::DatagramConn>(pipe);
    return LoopbackDialer::ListenPacket(ctx, destination);
  }
};

// Two flows of one NAT table: the first one's outbound side waits on every
// write (its relay answers nothing). The table's feeding thread serves every
// flow, so the first gets an upload task of its own, and the second's
// datagrams keep reaching their echo and coming back.
TEST(ConnectionManager, AFlowWhoseOutboundWaitsDoesNotStallItsTable) {
  Fixture f;
  auto dialer = std::make_shared<StuckFor>();
  Echo echo;
  dialer->stuck = ParseSocksaddr("198.51.100.20:27015");
  auto back = std::make_shared<Flow>();
  Closes closes;
  struct Route : network::UDPConnectionHandlerEx {
    Fixture* f = nullptr;
    Closes* closes = nullptr;
    std::shared_ptr<network::Dialer> dialer;
    void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                               const Socksaddr& to, network::CloseHandler) override {
      InboundContext md;
      md.Destination = to;
      f->manager->NewPacketConnection(f->ctx, dialer, std::move(conn), md, closes->Handler());
    }
  };
  auto route = std::make_shared<Route>();
  route->f = &f;
  route->closes = &closes;
  route->dialer = dialer;
  auto table = NATTable(route, back, f.clock);
  auto send = [&](const char* client, const Socksaddr& to, const std::string& text) {
    io::ConstBytes part = io::AsBytes(text);
    table->NewPacket({&part, 1}, ParseSocksaddr(client), to);
  };
  send("10.0.0.1:4000", dialer->stuck, "game 0");
  for (int i = 0; i < 2000 && dialer->pipe->writes.load() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_GE(dialer->pipe->writes.load(), 1) << "the game's first datagram waits in its write";
  // The table's feeder, as the capture's: the game's next datagram, then
  // the other flow's, one after the other on one thread.
  std::thread feeder([&] {
    send("10.0.0.1:4000", dialer->stuck, "game 1");
    for (int i = 0; i < 3; i++) send("10.0.0.2:4000", echo.Addr(), "other " + std::to_string(i));
  });
  for (int i = 0; i < 3; i++) {
    auto r = back->Reply();
    EXPECT_TRUE(r) << "the other flow's datagram " << i << " came back";
    if (r) EXPECT_EQ(r->first, "other " + std::to_string(i));
  }
  // The relay session gives up: its pipe closes, the waiting write ends.
  (void)dialer->pipe->Close();
  feeder.join();
  table->Purge();
  ASSERT_TRUE(closes.WaitFor(2));
  EXPECT_EQ(f.manager->Count(), 0);
}

// An inbound flow that hands its datagrams over: Push goes to the handler
// once taken over; Close runs the close hook once.
class PushedFlow final : public Flow, public network::PacketReadTakeOver {
 public:
  bool TakeOverReads(std::shared_ptr<network::UDPHandlerEx> handler, std::function<void()> on_closed) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    on_closed_ = std::move(on_closed);
    return true;
  }
  bool Push(const std::string& data, const Socksaddr& to) {
    std::shared_ptr<network::UDPHandlerEx> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (!h) return false;
    auto b = common::buf::NewSize(data.size());
    (void)b->Write(io::AsBytes(data));
    h->NewPacketEx(std::move(b), to);
    return true;
  }
  Error Close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(on_closed_);
      on_closed_ = nullptr;
    }
    (void)Flow::Close();
    if (hook) hook();
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<network::UDPHandlerEx> handler_;
  std::function<void()> on_closed_;
};

// A pushed flow to an echo, as the inbound hands it on: its first datagram
// already read.
struct PushedCase {
  Fixture f;
  Echo echo;
  InboundContext md;
  std::shared_ptr<PushedFlow> flow = std::make_shared<PushedFlow>();
  std::shared_ptr<network::PacketConn> cached;
  Closes closes;

  PushedCase() {
    md.Destination = echo.Addr();
    auto first = common::buf::NewSize(16);
    (void)first->Write(io::AsBytes(std::string("sniffed")));
    cached = common::bufio::NewCachedPacketConn(flow, std::move(first), echo.Addr());
  }
};

// A flow that hands its datagrams over (a pipe session's packet view) runs
// no copy task: the sniffed datagram, then the pushed ones reach the echo
// and come back in order through the shared poller; its close ends the
// flow, reported once.
TEST(ConnectionManager, PushedFlowRunsNoCopyTask) {
  PushedCase pushed;
  auto& [f, echo, md, flow, cached, closes] = pushed;
  ASSERT_NE(DownloadPoller::Shared(), nullptr);  // its own task starts before the fault applies
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) {
    return o.name == "packet-upload" || o.name == "packet-download" ? EAGAIN : 0;
  });
  f.manager->NewPacketConnection(f.ctx, f.dialer, cached, md, closes.Handler());
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(f.manager->StartFailures(), 0u);
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "sniffed");
  EXPECT_EQ(r->second, echo.Addr());
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(flow->Push("p" + std::to_string(i), echo.Addr()));
    r = flow->Reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->first, "p" + std::to_string(i));
  }
  EXPECT_EQ(f.manager->Count(), 1);
  (void)flow->Close();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closes.Errors().size(), 1u);
  EXPECT_EQ(f.manager->Count(), 0);
}

// A layer that only looks at what is sent, as the dialer's loopback guard.
class SendGuard final : public dialer::DatagramWrapper, public network::WriteFilter {
 public:
  using DatagramWrapper::DatagramWrapper;
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& to) override {
    sent++;
    return conn_->WriteTo(p, to);
  }
  std::atomic<int> sent{0};
};

// Under a layer that filters writes only (the loopback guard of a relay's
// dials), a pushed flow still runs no copy task: its sends go through the
// layer, its replies are read off the socket; with a loop in its context
// that loop reads them.
TEST(ConnectionManager, PushedFlowUnderAWriteFilterIsServedOnItsLoop) {
  PushedCase pushed;
  auto& [f, echo, md, flow, cached, closes] = pushed;
  std::shared_ptr<SendGuard> guard;
  f.dialer->wrap_listen = [&](std::shared_ptr<network::DatagramConn> c) {
    guard = std::make_shared<SendGuard>(std::move(c));
    return guard;
  };
  auto loop = std::move(common::ioloop::Loop::Start({.name = "mgr-loop"}).Value());
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) {
    return o.name == "packet-upload" || o.name == "packet-download" ? EAGAIN : 0;
  });
  f.manager->NewPacketConnection(common::ioloop::WithLoop(f.ctx, loop.get()), f.dialer, cached, md, closes.Handler());
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(f.manager->StartFailures(), 0u);
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "sniffed");
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(flow->Push("p" + std::to_string(i), echo.Addr()));
    r = flow->Reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->first, "p" + std::to_string(i));
  }
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->sent.load(), 21);
  EXPECT_EQ(flow->ReplyThread(), loop->ThreadId());
  (void)flow->Close();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(f.manager->Count(), 0);
}

// A filter that decides by destination, as the loopback guard does: the
// upload may ask it and write below it, but what it drops stays dropped and
// the flow goes on.
class DestinationGuard final : public dialer::DatagramWrapper, public network::WriteFilter {
 public:
  DestinationGuard(std::shared_ptr<network::DatagramConn> conn, Socksaddr refused)
      : DatagramWrapper(std::move(conn)), refused_(std::move(refused)) {}
  io::IoResult WriteTo(io::ConstBytes p, const Socksaddr& to) override {
    if (!Passes(to)) return {p.size(), {}};
    return conn_->WriteTo(p, to);
  }
  bool DecidesByDestination() const override { return true; }
  bool Passes(const Socksaddr& to) const override {
    asked++;
    return to != refused_;
  }
  mutable std::atomic<int> asked{0};

 private:
  const Socksaddr refused_;
};

TEST(ConnectionManager, PushedFlowKeepsWhatAFilterByDestinationDrops) {
  PushedCase pushed;
  auto& [f, echo, md, flow, cached, closes] = pushed;
  Echo refused;
  std::shared_ptr<DestinationGuard> guard;
  f.dialer->wrap_listen = [&](std::shared_ptr<network::DatagramConn> c) {
    guard = std::make_shared<DestinationGuard>(std::move(c), refused.Addr());
    return guard;
  };
  f.manager->NewPacketConnection(f.ctx, f.dialer, cached, md, closes.Handler());
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "sniffed");
  constexpr int kEach = 10;
  for (int i = 0; i < kEach; i++) {
    {
      // Both in one round, the refused one first: only the other comes back.
      network::WriteRound round;
      ASSERT_TRUE(flow->Push("drop" + std::to_string(i), refused.Addr()));
      ASSERT_TRUE(flow->Push("p" + std::to_string(i), echo.Addr()));
    }
    r = flow->Reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->first, "p" + std::to_string(i));
    EXPECT_EQ(r->second, echo.Addr());
  }
  ASSERT_TRUE(guard);
  EXPECT_GE(guard->asked.load(), 2 * kEach + 1);
  EXPECT_EQ(f.manager->Count(), 1);
  EXPECT_EQ(f.manager->UploadDrops(), 0u);
  (void)flow->Close();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(f.manager->Count(), 0);
}

// A host that claims the shared poller reads the flows' replies in its own
// rounds (one host at a time), and datagrams pushed inside a write round
// leave at its end, in their order; released, the poller's task reads again.
TEST(ConnectionManager, PushedFlowServedByAHostOfThePoller) {
  PushedCase pushed;
  auto& [f, echo, md, flow, cached, closes] = pushed;
  f.manager->NewPacketConnection(f.ctx, f.dialer, cached, md, closes.Handler());
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  DownloadPoller* poller = DownloadPoller::Shared();
  ASSERT_NE(poller, nullptr);
  ASSERT_TRUE(poller->Claim());
  struct Released {
    DownloadPoller* p;
    bool done = false;
    void Now() {
      if (!done) p->Release();
      done = true;
    }
    ~Released() { Now(); }
  } released{poller};
  EXPECT_FALSE(poller->Claim());
  constexpr int kHeld = 5;
  {
    network::WriteRound round;
    for (int i = 0; i < kHeld; i++) ASSERT_TRUE(flow->Push("h" + std::to_string(i), echo.Addr()));
  }
  int rounds = 0;
  for (int i = 0; i < 1000 && flow->Pending() < size_t(kHeld); i++) {
    pollfd ready{poller->Fd(), POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    if (poller->RunOnce()) rounds++;
  }
  EXPECT_GT(rounds, 0);
  for (int i = 0; i < kHeld; i++) {
    r = flow->Reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->first, "h" + std::to_string(i));
  }
  released.Now();
  ASSERT_TRUE(flow->Push("after", echo.Addr()));
  r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "after");
  (void)flow->Close();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(f.manager->Count(), 0);
}

// A watched socket's peer answers a burst while the poller serves other
// flows (here: a host holds the rounds and runs none): a window of 256
// answers of 1,400 bytes waits in the socket, and once the rounds run every
// one is delivered, in order.
TEST(ConnectionManager, PollerKeepsABurstThatCameBeforeItsTurn) {
  constexpr int kBurst = 256;
  constexpr size_t kSize = 1400;
  auto watched = socket::ListenUDP(socket::Address::Loopback4());
  auto peer = socket::ListenUDP(socket::Address::Loopback4());
  ASSERT_TRUE(watched.Ok() && peer.Ok());
  {
    // Without CAP_NET_ADMIN a host's net.core.rmem_max caps any socket's buffer.
    auto scratch = socket::ListenUDP(socket::Address::Loopback4());
    ASSERT_TRUE(scratch.Ok());
    int granted = 0;
    (void)(*scratch)->Control([&](int fd) {
      const int ask = 1 << 20;
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
      }
      socklen_t len = sizeof granted;
      (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    });
    if (granted < 2 << 20) GTEST_SKIP() << "receive buffers capped at " << granted << " bytes here";
  }
  DownloadPoller* poller = DownloadPoller::Shared();
  ASSERT_NE(poller, nullptr);
  ASSERT_TRUE(poller->Claim());
  struct Released {
    DownloadPoller* p;
    ~Released() { p->Release(); }
  } released{poller};
  std::vector<std::string> got;  // written on the rounds this thread runs
  Closes ended;
  const uint64_t watch = poller->Watch(
      *watched, std::nullopt, network::ReadWaitOptions{},
      [&](network::BufferPtr b, const Socksaddr&) {
        got.emplace_back(reinterpret_cast<const char*>(b->Bytes().data()), b->Bytes().size());
        return Error{};
      },
      ended.Handler());
  ASSERT_NE(watch, 0u);
  auto message = [&](int i) {
    std::string m = std::to_string(i) + " ";
    return m + std::string(kSize - m.size(), 'x');
  };
  const auto to = (*watched)->LocalAddress();
  for (int i = 0; i < kBurst; i++) ASSERT_FALSE((*peer)->WriteToAddress(io::AsBytes(message(i)), to).err) << i;
  for (int i = 0; i < 10000 && got.size() < size_t(kBurst); i++) {
    pollfd ready{poller->Fd(), POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) break;  // nothing more comes
    (void)poller->RunOnce();
  }
  ASSERT_EQ(got.size(), size_t(kBurst));
  for (int i = 0; i < kBurst; i++) EXPECT_EQ(got[size_t(i)], message(i)) << i;
  poller->Unwatch(watch, exceptions::ErrClosedPipe());
  for (int i = 0; i < 10000 && ended.Errors().empty(); i++) {
    pollfd ready{poller->Fd(), POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) break;
    (void)poller->RunOnce();
  }
  EXPECT_EQ(ended.Errors().size(), 1u);
}

// A copy task that cannot start closes that one connection, reports it once
// through the handler and takes it off the list; the manager goes on.
TEST(ConnectionManager, CopyTaskThatCannotStartEndsOnlyItsConnection) {
  for (const char* refused : {"upload", "download", "packet-upload", "packet-download"}) {
    SCOPED_TRACE(refused);
    Fixture f;
    std::string name = refused;
    runtime::SetStartFaultForTesting([name](const runtime::TaskOptions& o) { return o.name == name ? EAGAIN : 0; });
    Closes closes;
    if (name.rfind("packet-", 0) == 0) {
      Echo echo;
      InboundContext md;
      md.Destination = echo.Addr();
      auto flow = std::make_shared<Flow>();
      f.manager->NewPacketConnection(f.ctx, f.dialer, flow, md, closes.Handler());
      EXPECT_TRUE(flow->WaitClosed());
    } else {
      auto origin = socket::ListenTCP(socket::Address::Loopback4());
      ASSERT_TRUE(origin.Ok());
      auto inbound_side = socket::ListenTCP(socket::Address::Loopback4());
      ASSERT_TRUE(inbound_side.Ok());
      auto [client, inbound] = TCPPair(**inbound_side);
      InboundContext md;
      md.Destination = socket::ToSocksaddr((*origin)->LocalAddress());
      f.manager->NewConnection(f.ctx, f.dialer, inbound, md, closes.Handler());
      EXPECT_EQ(ReadAll(*client), "");  // closed by the manager
    }
    runtime::SetStartFaultForTesting(nullptr);
    ASSERT_TRUE(closes.WaitFor(1));
    ASSERT_EQ(closes.Errors().size(), 1u);
    EXPECT_EQ(closes.Errors()[0].Text(), "create task: " + exceptions::Errno(EAGAIN).Text());
    EXPECT_EQ(f.manager->Count(), 0);
    EXPECT_EQ(f.manager->StartFailures(), 1u);
    EXPECT_TRUE(f.log->WaitLine(Level::kError, "connection closed: create task: " + exceptions::Errno(EAGAIN).Text()));
  }
}

TEST(ConnectionManager, IdleTimeoutTable) {
  struct Case {
    uint16_t port;
    std::string protocol;
    runtime::Duration own;
    runtime::Duration want;
  };
  const std::vector<Case> cases = {
      {53, "", {}, 10s},   {123, "", {}, 10s},    {3478, "", {}, 10s},  {443, "", {}, 30s},
      {5000, "", {}, 0s},  {5000, "dtls", {}, 30s}, {53, "quic", {}, 30s}, {53, "", 3s, 3s},
      {5000, "bittorrent", {}, 0s},
  };
  for (const auto& c : cases) {
    InboundContext md;
    md.Destination = common::metadata::SocksaddrFrom(common::netip::ParseAddr("10.0.0.1").Value(), c.port);
    md.Protocol = c.protocol;
    md.UDPTimeout = c.own;
    EXPECT_EQ(PacketIdleTimeout(md), c.want) << c.port << " " << c.protocol;
  }
}

// A dialer that applies the network strategy itself: it dials or listens
// for the first address.
class StrategyDialer : public LoopbackDialer, public dialer::ParallelNetworkDialer {
 public:
  Result<std::shared_ptr<network::Conn>> DialParallelNetwork(
      const runtime::Context& ctx, std::string_view net, const Socksaddr& destination,
      const std::vector<common::netip::Addr>& addresses, dialer::Strategy,
      const dialer::InterfaceTypes&, const dialer::InterfaceTypes&, runtime::Duration) override {
    RecordParallel("parallel " + std::string(net) + " " + destination.String());
    return DialContext(ctx, net, common::metadata::SocksaddrFrom(addresses.at(0), destination.Port));
  }
  Result<network::ListenSerialResult> ListenSerialNetworkPacket(
      const runtime::Context& ctx, const Socksaddr& destination, const std::vector<common::netip::Addr>& addresses,
      dialer::Strategy, const dialer::InterfaceTypes&, const dialer::InterfaceTypes&,
      runtime::Duration) override {
    RecordParallel("parallel listen " + destination.String());
    auto c = ListenPacket(ctx, common::metadata::SocksaddrFrom(addresses.at(0), destination.Port));
    if (!c.Ok()) return c.Err();
    return network::ListenSerialResult{*c, addresses.at(0)};
  }
  std::vector<std::string> parallel_calls;

 private:
  void RecordParallel(std::string call) {
    std::lock_guard lock(mu_);
    parallel_calls.push_back(std::move(call));
  }
  std::mutex mu_;
};

// Flows to a domain whose socket talks to its address: replies are reported
// from the domain, or from the real address when unmapping is off; dialers
// with a strategy of their own get the resolved addresses.
TEST(ConnectionManager, FlowsToADomain) {
  struct Case {
    bool connected;
    bool disable_unmapping;
    bool resolved;  // with resolved addresses, through a strategy dialer
    std::string parallel_call;
    std::string call;
  };
  const std::vector<Case> cases = {
      {true, false, false, "", "udp echo.test:P"},
      {true, true, false, "", "udp echo.test:P"},
      {true, false, true, "parallel udp echo.test:P", "udp 127.0.0.1:P"},
      {false, false, true, "parallel listen echo.test:P", "listen 127.0.0.1:P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parallel_call + " " + c.call + (c.disable_unmapping ? " no unmapping" : ""));
    Fixture f;
    Echo echo;
    auto port = std::to_string(echo.Addr().Port);
    auto with_port = [&](std::string text) { return text.replace(text.find(":P"), 2, ":" + port); };
    auto strategy = std::make_shared<StrategyDialer>();
    std::shared_ptr<LoopbackDialer> dialer = c.resolved ? strategy : f.dialer;
    dialer->target = echo.Addr();
    InboundContext md;
    md.Destination = common::metadata::ParseSocksaddrHostPort("echo.test", echo.Addr().Port);
    if (c.resolved) md.DestinationAddresses = {echo.Addr().Addr};
    md.UDPConnect = c.connected;
    md.UDPDisableDomainUnmapping = c.disable_unmapping;
    auto flow = std::make_shared<Flow>();
    Closes closes;
    f.manager->NewPacketConnection(f.ctx, dialer, flow, md, closes.Handler());
    EXPECT_EQ(dialer->Calls(), std::vector<std::string>{with_port(c.call)});
    if (c.resolved) {
      EXPECT_EQ(strategy->parallel_calls, std::vector<std::string>{with_port(c.parallel_call)});
    }

    flow->Inject("hi", md.Destination);
    auto r = flow->Reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "hi");
    EXPECT_EQ(r->second, c.disable_unmapping ? echo.Addr() : md.Destination);
    ASSERT_FALSE(f.manager->Close());
    ASSERT_TRUE(closes.WaitFor(1));
  }
}

// The direct outbound as the dialer: a stream and a flow over loopback, and
// a refused dial naming the outbound.
TEST(ConnectionManager, ThroughTheDirectOutbound) {
  runtime::Context base = service::ContextWith<adapter::NetworkManager>(
      service::ContextWithDefaultRegistry(runtime::Background()),
      std::make_shared<dialer::testing::FakeNetworkManager>());
  auto direct = protocol::direct::Outbound::New(base, nullptr, nullptr, "direct", {});
  ASSERT_TRUE(direct.Ok()) << direct.Err().Text();
  std::shared_ptr<adapter::Outbound> outbound = *direct;  // as the router hands it over
  Fixture f;

  auto origin = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(origin.Ok());
  auto inbound_side = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(inbound_side.Ok());
  auto [client, inbound] = TCPPair(**inbound_side);
  InboundContext stream_md;
  stream_md.Destination = socket::ToSocksaddr((*origin)->LocalAddress());
  Closes stream_closes;
  f.manager->NewConnection(base, outbound, inbound, stream_md, stream_closes.Handler());
  auto server = (*origin)->Accept();
  ASSERT_TRUE(server.Ok());
  ASSERT_FALSE(client->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("up"), 2)).err);
  ASSERT_FALSE(client->CloseWrite());
  EXPECT_EQ(ReadAll(**server), "up");
  ASSERT_FALSE((*server)->Write(io::ConstBytes(reinterpret_cast<const uint8_t*>("down"), 4)).err);
  ASSERT_FALSE((*server)->Close());
  EXPECT_EQ(ReadAll(*client), "down");
  ASSERT_TRUE(stream_closes.WaitFor(1));
  EXPECT_FALSE(stream_closes.Errors()[0]);

  Echo echo;
  InboundContext flow_md;
  flow_md.Destination = echo.Addr();
  auto flow = std::make_shared<Flow>();
  Closes flow_closes;
  f.manager->NewPacketConnection(base, outbound, flow, flow_md, flow_closes.Handler());
  flow->Inject("ping", echo.Addr());
  auto r = flow->Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "ping");
  EXPECT_EQ(r->second, echo.Addr());

  auto closed = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(closed.Ok());
  InboundContext refused_md;
  refused_md.Destination = socket::ToSocksaddr((*closed)->LocalAddress());
  ASSERT_FALSE((*closed)->Close());
  auto pending = std::make_shared<PendingConn>();
  Closes refused_closes;
  f.manager->NewConnection(base, outbound, pending, refused_md, refused_closes.Handler());
  ASSERT_EQ(refused_closes.Errors().size(), 1u);
  EXPECT_EQ(refused_closes.Errors()[0].Text(),
            "open connection to " + refused_md.Destination.String() + " using outbound/direct[direct]: " +
                "connection refused");

  ASSERT_FALSE(f.manager->Close());
  ASSERT_TRUE(flow_closes.WaitFor(1));
}

// Close ends every listed stream and flow; their handlers still run, once.
TEST(ConnectionManager, CloseEndsTrackedConnections) {
  Fixture f;
  auto origin = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(origin.Ok());
  auto inbound_side = socket::ListenTCP(socket::Address::Loopback4());
  ASSERT_TRUE(inbound_side.Ok());
  auto [client, inbound] = TCPPair(**inbound_side);
  Echo echo;

  InboundContext stream_md;
  stream_md.Destination = socket::ToSocksaddr((*origin)->LocalAddress());
  Closes stream_closes;
  f.manager->NewConnection(f.ctx, f.dialer, inbound, stream_md, stream_closes.Handler());
  auto server = (*origin)->Accept();
  ASSERT_TRUE(server.Ok());

  InboundContext flow_md;
  flow_md.Destination = echo.Addr();  // no idle time-out for this port
  auto flow = std::make_shared<Flow>();
  Closes flow_closes;
  f.manager->NewPacketConnection(f.ctx, f.dialer, flow, flow_md, flow_closes.Handler());
  EXPECT_EQ(f.manager->Count(), 2);

  ASSERT_FALSE(f.manager->Close());
  EXPECT_EQ(f.manager->Count(), 0);
  ASSERT_TRUE(stream_closes.WaitFor(1));
  ASSERT_TRUE(flow_closes.WaitFor(1));
  EXPECT_TRUE(flow->WaitClosed());
  EXPECT_EQ(ReadAll(*client), "");  // the client sees the end
  EXPECT_EQ(ReadAll(**server), "");
  EXPECT_EQ(stream_closes.Errors().size(), 1u);
  EXPECT_EQ(flow_closes.Errors().size(), 1u);
}

}  // namespace
}  // namespace velkor::route::connection
