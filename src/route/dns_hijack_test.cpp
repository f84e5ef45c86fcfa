#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/metadata/addr.h"
#include "common/bufio/extended.h"
#include "common/pipe/pipe.h"
#include "common/socket/socket.h"
#include "common/udpnat2/conn.h"
#include "dns/answer_limit.h"
#include "dns/blocking.h"
#include "dns/dns_testing.h"
#include "dns/message_util.h"
#include "dns/router.h"
#include "dns/transport_manager.h"
#include "dns/transport_registry.h"
#include "route/dns_hijack.h"
#include "route/router.h"
#include "route/rule/rule.h"
#include "route/testing.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::route {
namespace {

namespace exceptions = common::exceptions;
namespace network = common::network;
namespace message = dns::message;
using adapter::Socksaddr;
using common::buf::BufferPtr;
using common::metadata::ParseSocksaddr;
using dns::testing::Query;
using message::Msg;

struct Datagram {
  std::vector<uint8_t> data;
  Socksaddr address;
};

std::vector<uint8_t> Packed(const Msg& m) { return m.Pack().Value(); }

BufferPtr BufferOf(const std::vector<uint8_t>& data) {
  auto b = common::buf::NewSize(data.size());
  auto out = b->Extend(data.size());
  std::copy(data.begin(), data.end(), out.begin());
  return b;
}

// A UDP flow fed from a channel; replies go to another. Reads block until a
// datagram comes or the flow is closed.
class QueueFlow : public network::PacketConn {
 public:
  runtime::Chan<Datagram> inbox{16};
  runtime::Chan<Datagram> replies{16};
  runtime::Signal closed;
  std::atomic<int> closes{0};

  Result<Socksaddr> ReadPacket(common::buf::Buffer& buffer) override {
    std::optional<Datagram> got;
    runtime::RecvCase<Datagram> data(inbox, got);
    runtime::SignalCase end(closed);
    if (runtime::Select({&data, &end}) != 0 || !got) return exceptions::ErrClosedPipe();
    (void)buffer.Write(got->data);
    return got->address;
  }
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    auto bytes = buffer->Bytes();
    Datagram d{{bytes.begin(), bytes.end()}, destination};
    (void)replies.TrySend(d);
    return {};
  }
  Error Close() override {
    closes++;
    closed.Fire();
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
};

class ReplyWriter : public network::PacketWriter {
 public:
  runtime::Chan<Datagram> replies{16};
  Error WritePacket(BufferPtr buffer, const Socksaddr& destination) override {
    auto bytes = buffer->Bytes();
    Datagram d{{bytes.begin(), bytes.end()}, destination};
    (void)replies.TrySend(d);
    return {};
  }
};

Msg Unpacked(const Datagram& d) { return message::Unpack(d.data).Value(); }

// The answers of the fake upstream: many A records for "many.", a TXT
// answer of about 65,000 bytes for "big.", a failure for "fail.", and for
// "slow." an answer held until the test releases it.
struct Upstream {
  runtime::Signal release;
  Result<Msg> Answer(const Msg& q) {
    const std::string& name = q.Question[0].Name;
    std::vector<message::RR> rrs;
    if (name == "fail.example.") return exceptions::New("upstream failed");
    if (name == "slow.example.") release.Wait();
    if (name == "many.example.") {
      for (int i = 1; i <= 60; i++) {
        rrs.push_back(message::NewA(name, 60, dns::testing::IP("198.51.100." + std::to_string(i))));
      }
    } else if (name == "big.example.") {
      const std::string text = "big.example. 60 IN TXT \"" + std::string(250, 'x') + "\"";
      for (int i = 0; i < 238; i++) rrs.push_back(*message::NewRR(text).Value());
    } else {
      rrs.push_back(message::NewA(name, 60, dns::testing::IP("192.0.2.1")));
    }
    return dns::testing::Answer(q, rrs);
  }
};

struct HijackFixture {
  runtime::FakeClock clock;
  Upstream upstream;
  std::shared_ptr<dns::TransportRegistry> registry = std::make_shared<dns::TransportRegistry>();
  std::shared_ptr<dns::TransportManager> manager;
  std::shared_ptr<dns::Router> dns;
  std::shared_ptr<testing::LinesFactory> logs = std::make_shared<testing::LinesFactory>();
  runtime::Context ctx;
  std::unique_ptr<Router> router;

  explicit HijackFixture(bool fake_clock = true, std::function<void(option::RouteOptions&)> tune = nullptr) {
    runtime::Clock& routing_clock = fake_clock ? static_cast<runtime::Clock&>(clock) : runtime::SystemClock();
    auto transport = std::make_shared<dns::testing::FakeTransport>("remote");
    transport->handler = [this](const runtime::Context&, const Msg& q) { return upstream.Answer(q); };
    registry->Register(
        "remote", [] { return option::OptionsValue(); },
        [transport](const runtime::Context&, adapter::LoggerPtr, std::string, const std::any&) {
          return Result<std::shared_ptr<adapter::DNSTransport>>(transport);
        });
    manager = std::make_shared<dns::TransportManager>(nullptr, registry, "remote");
    // Two registries: the DNS router keeps its context, which must not hold
    // the router itself.
    auto dns_ctx = runtime::WithClock(runtime::Background(), clock);
    dns_ctx = service::ContextWith<adapter::DNSTransportManager>(dns_ctx, manager);
    EXPECT_FALSE(manager->Create(dns_ctx, nullptr, "remote", "remote", {}));
    dns::RouterOptions options;
    options.Clock = &clock;
    options.Client.DisableCache = true;
    dns = std::make_shared<dns::Router>(dns_ctx, nullptr, std::move(options));
    ctx = runtime::WithClock(runtime::Background(), routing_clock);
    ctx = service::ContextWith<adapter::DNSRouter>(ctx, dns);
    option::RouteOptions route;
    EXPECT_FALSE(json::Unmarshal(R"([{"tag":"dns","port":53,"action":"hijack-dns"}])", &route.Rules));
    if (tune) tune(route);
    router = std::make_unique<Router>(ctx, logs, route, nullptr);
    EXPECT_FALSE(router->Initialize(route.Rules));
  }

  adapter::InboundContext Metadata() {
    adapter::InboundContext m;
    m.Source = ParseSocksaddr("10.0.0.2:40000");
    m.Destination = ParseSocksaddr("192.0.2.53:53");
    return m;
  }
};

void WriteFrame(network::Conn& conn, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame{uint8_t(data.size() >> 8), uint8_t(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  ASSERT_FALSE(common::io::WriteAll(conn, frame).err);
}

Result<Msg> ReadFrame(network::Conn& conn, size_t* length = nullptr) {
  uint8_t prefix[2];
  if (auto r = common::io::ReadFull(conn, prefix); r.err) return r.err;
  std::vector<uint8_t> body(size_t(prefix[0]) << 8 | prefix[1]);
  if (auto r = common::io::ReadFull(conn, body); r.err) return r.err;
  if (length) *length = body.size();
  return message::Unpack(body);
}

TEST(DNSHijack, StreamAnswersPipelinedAndWhole) {
  HijackFixture f;
  auto [client, server] = common::pipe::Pipe(f.clock);
  Error result = exceptions::New("not returned");
  runtime::Task hijack = runtime::Task::Spawn([&, server = server] {
    result = f.router->HijackDNSStream(f.ctx, server, f.Metadata());
  });
  WriteFrame(*client, Packed(Query("slow.example", message::TypeA, 1)));
  WriteFrame(*client, Packed(Query("fast.example", message::TypeA, 2)));
  // The second answer overtakes the first, held upstream.
  auto first = ReadFrame(*client);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->Hdr.Id, 2);
  f.upstream.release.Fire();
  auto second = ReadFrame(*client);
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second->Hdr.Id, 1);
  // Beyond the 16 KiB a fixed buffer would hold, close to the frame limit.
  WriteFrame(*client, Packed(Query("big.example", message::TypeTXT, 3)));
  size_t length = 0;
  auto big = ReadFrame(*client, &length);
  ASSERT_TRUE(big.Ok()) << big.Err().Text();
  EXPECT_GT(length, 60000u);
  EXPECT_LE(length, 65535u);
  EXPECT_EQ(big->Answer.size(), 238u);
  (void)client->Close();
  hijack.Join();
  EXPECT_FALSE(result) << result.Text();  // an end by close is quiet
}

// dig as the client over loopback TCP: it takes the 64 KB answer whole.
TEST(DNSHijack, DigOverTCP) {
  HijackFixture f(false);  // kernel sockets keep deadlines on the system clock
  auto listener = common::socket::ListenTCP(common::socket::Address::Loopback4());
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  const uint16_t port = (*listener)->LocalAddress().Port();
  std::atomic<int> calls{0};
  Error last = exceptions::New("not called");
  runtime::Task serve = runtime::Task::Spawn([&] {
    auto conn = (*listener)->Accept();
    if (!conn.Ok()) return;
    f.router->RouteConnectionEx(f.ctx, *conn, f.Metadata(), [&](const Error& err) {
      last = err;
      calls++;
    });
  });
  const std::string command = "dig +tcp +tries=1 +time=5 +short -p " + std::to_string(port) +
                              " @127.0.0.1 big.example TXT 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  int lines = 0;
  char line[512];
  for (int i = 0; i < 10000 && fgets(line, sizeof line, out); i++) lines += std::string_view(line).starts_with("\"x");
  EXPECT_EQ(pclose(out), 0);
  serve.Join();
  EXPECT_EQ(lines, 238);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(last) << last.Text();
}

int DigLines(const std::string& args, uint16_t port) {
  const std::string command =
      "dig +tries=1 +time=5 +short -p " + std::to_string(port) + " @127.0.0.1 " + args + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  int lines = 0;
  char line[512];
  for (int i = 0; i < 10000 && fgets(line, sizeof line, out); i++) lines += std::string_view(line).starts_with("198.");
  return pclose(out) == 0 ? lines : -1;
}

// dig over a loopback UDP socket routed as one flow: without EDNS the reply
// is cut to 512 bytes, with a 4096-byte EDNS size it is whole.
TEST(DNSHijack, DigOverUDP) {
  HijackFixture f(false);
  auto socket = common::socket::ListenUDP(common::socket::Address::Loopback4());
  ASSERT_TRUE(socket.Ok()) << socket.Err().Text();
  const uint16_t port = (*socket)->LocalAddress().Port();
  auto flow = common::bufio::NewPacketConn(*socket);
  std::atomic<int> calls{0};
  runtime::Task serve = runtime::Task::Spawn([&] {
    f.router->RoutePacketConnectionEx(f.ctx, flow, f.Metadata(), [&](const Error&) { calls++; });
  });
  const int cut = DigLines("+noedns +ignore many.example A", port);
  EXPECT_GT(cut, 0);
  EXPECT_LT(cut, 60);
  EXPECT_EQ(DigLines("+bufsize=4096 many.example A", port), 60);
  (void)(*socket)->Close();
  serve.Join();
  EXPECT_EQ(calls.load(), 1);
}

// Through the router: the stream ends closed and reported once, whether the
// hijack ended with an error (a zero length) or quietly (10 s of silence).
TEST(DNSHijack, RoutedStreamAlwaysCloses) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "zero length");
    HijackFixture f;
    auto [client, server] = common::pipe::Pipe(f.clock);
    std::atomic<int> calls{0};
    Error last;
    const size_t baseline = f.clock.PendingTimers();
    runtime::Task route = runtime::Task::Spawn([&, server = server] {
      f.router->RouteConnectionEx(f.ctx, server, f.Metadata(), [&](const Error& err) {
        last = err;
        calls++;
      });
    });
    if (silent) {
      // Wait for the read deadline to be armed, then let it pass.
      for (int i = 0; i < 1000000 && f.clock.PendingTimers() == baseline; i++) std::this_thread::yield();
      ASSERT_GT(f.clock.PendingTimers(), baseline);
      f.clock.Advance(std::chrono::seconds(10));
    } else {
      ASSERT_FALSE(common::io::WriteAll(*client, std::vector<uint8_t>{0, 0}).err);
    }
    route.Join();
    EXPECT_EQ(calls.load(), 1);
    if (silent) {
      EXPECT_FALSE(last) << last.Text();
    } else {
      EXPECT_EQ(dns::RcodeOf(last), 1);
    }
    uint8_t byte;
    EXPECT_TRUE(exceptions::IsClosed(client->Read({&byte, 1}).err));
  }
}

TEST(DNSHijack, FlowRepliesCutToTheAnnouncedSize) {
  HijackFixture f;
  auto flow = std::make_shared<QueueFlow>();
  const Socksaddr query_address = ParseSocksaddr("192.0.2.53:53");
  // Read during sniffing: answered before anything new is read.
  std::vector<network::PacketBufferPtr> sniffed;
  sniffed.push_back(network::NewPacketBuffer());
  sniffed[0]->Buffer = BufferOf(Packed(Query("many.example", message::TypeA, 1)));
  sniffed[0]->Destination = query_address;
  Msg with_edns = Query("many.example", message::TypeA, 2);
  with_edns.SetEdns0(4096, false);
  Datagram queued{Packed(with_edns), query_address};
  ASSERT_TRUE(flow->inbox.TrySend(queued));

  std::atomic<int> calls{0};
  Error result = exceptions::New("not returned");
  runtime::Task hijack = runtime::Task::Spawn([&] {
    result = f.router->HijackDNSPacket(f.ctx, flow, std::move(sniffed), [&](const Error&) { calls++; }, f.Metadata());
  });
  std::map<uint16_t, std::pair<Msg, size_t>> got;
  for (int i = 0; i < 2; i++) {
    auto reply = flow->replies.Recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address, query_address);
    got[Unpacked(*reply).Hdr.Id] = {Unpacked(*reply), reply->data.size()};
  }
  EXPECT_LE(got[1].second, 512u);
  EXPECT_TRUE(got[1].first.Hdr.Truncated);
  EXPECT_FALSE(got[2].first.Hdr.Truncated);
  EXPECT_EQ(got[2].first.Answer.size(), 60u);
  // Quiet for 10 s: the flow ends, closed and reported once.
  EXPECT_EQ(calls.load(), 0);
  f.clock.Advance(std::chrono::seconds(10));
  hijack.Join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GE(flow->closes.load(), 1);
}

TEST(DNSHijack, FailedQueryEndsAPlainFlow) {
  HijackFixture f;
  auto flow = std::make_shared<QueueFlow>();
  Datagram queued{Packed(Query("fail.example", message::TypeA, 1)), ParseSocksaddr("192.0.2.53:53")};
  ASSERT_TRUE(flow->inbox.TrySend(queued));
  std::atomic<int> calls{0};
  Error result = f.router->HijackDNSPacket(f.ctx, flow, {}, [&](const Error&) { calls++; }, f.Metadata());
  EXPECT_FALSE(result) << result.Text();  // a failed query ends the flow as a cancel
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GE(flow->closes.load(), 1);
}

TEST(DNSHijack, NATFlowStaysThroughFailuresAndReportsItsEnd) {
  HijackFixture f;
  auto writer = std::make_shared<ReplyWriter>();
  const Socksaddr query_address = ParseSocksaddr("192.0.2.53:53");
  auto flow = std::make_shared<common::udpnat2::NATConn>(std::weak_ptr<common::udpnat2::FlowCache>(), writer,
                                                         ParseSocksaddr("10.0.0.2:40000"), query_address, f.clock);
  // Queued by the table before the hijack took the flow.
  ASSERT_TRUE(flow->Deliver(BufferOf(Packed(Query("a.example", message::TypeA, 1))), query_address));
  runtime::Signal ended;
  std::atomic<int> calls{0};
  Error result = f.router->HijackDNSPacket(f.ctx, flow, {}, [&](const Error& err) {
    EXPECT_FALSE(err);
    calls++;
    ended.Fire();
  }, f.Metadata());
  EXPECT_FALSE(result);
  auto handler = flow->CurrentHandler().handler;
  ASSERT_NE(handler, nullptr);
  handler->NewPacketEx(BufferOf(Packed(Query("fail.example", message::TypeA, 2))), query_address);
  handler->NewPacketEx(BufferOf({1, 2, 3}), query_address);  // not a DNS message
  handler->NewPacketEx(BufferOf(Packed(Query("b.example", message::TypeA, 3))), query_address);
  std::set<uint16_t> ids;
  for (int i = 0; i < 2; i++) {
    auto reply = writer->replies.Recv();
    ASSERT_TRUE(reply);
    ids.insert(Unpacked(*reply).Hdr.Id);
  }
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 3}));
  EXPECT_EQ(calls.load(), 0);
  (void)flow->Close();
  ended.Wait();
  EXPECT_EQ(calls.load(), 1);
  // Both failures were logged; the order of the tasks is free.
  int failures = 0;
  for (int i = 0; i < 100000 && failures < 2; i++) {
    failures = 0;
    for (const auto& line : f.logs->logger->Snapshot()) failures += line.rfind("process DNS packet: ", 0) == 0;
    if (failures < 2) std::this_thread::yield();
  }
  EXPECT_EQ(failures, 2);
}

// A NAT-table flow from one client handed to the hijack; its replies land
// in `writer`, its datagrams go to `handler`.
struct NATClient {
  std::shared_ptr<ReplyWriter> writer = std::make_shared<ReplyWriter>();
  std::shared_ptr<common::udpnat2::NATConn> flow;
  std::shared_ptr<network::UDPHandlerEx> handler;
  runtime::Signal ended;

  NATClient(HijackFixture& f, const char* source, std::optional<runtime::Context> ctx = std::nullopt) {
    adapter::InboundContext md = f.Metadata();
    md.Source = ParseSocksaddr(source);
    flow = std::make_shared<common::udpnat2::NATConn>(std::weak_ptr<common::udpnat2::FlowCache>(), writer,
                                                      md.Source, Address(), f.clock);
    EXPECT_FALSE(f.router->HijackDNSPacket(ctx ? *ctx : f.ctx, flow, {}, [this](const Error&) { ended.Fire(); },
                                           md));
    handler = flow->CurrentHandler().handler;
  }
  static Socksaddr Address() { return ParseSocksaddr("192.0.2.53:53"); }
  void Send(const Msg& query) { handler->NewPacketEx(BufferOf(Packed(query)), Address()); }
  // The replies written so far, without waiting.
  std::vector<Msg> Ready() {
    std::vector<Msg> out;
    for (int i = 0; i < 1000; i++) {
      auto reply = writer->replies.TryRecv();
      if (!reply) break;
      out.push_back(Unpacked(*reply));
    }
    return out;
  }
  void End() {
    (void)flow->Close();
    ended.Wait();
  }
};

std::set<uint16_t> IdsWithRcode(const std::vector<Msg>& replies, int rcode) {
  std::set<uint16_t> ids;
  for (const auto& m : replies) {
    if (m.Hdr.Rcode == rcode) ids.insert(m.Hdr.Id);
  }
  return ids;
}

// Queries the upstream never answers may hold only so many exchanges: per
// source, then in all; the rest get SERVFAIL at once, with no task.
TEST(DNSHijack, ExchangesUnderWayAreBoundedPerSourceAndInAll) {
  HijackFixture f(true, [](option::RouteOptions& r) {
    r.DNSHijackMaxInFlight = 3;
    r.DNSHijackMaxInFlightPerSource = 2;
  });
  NATClient a(f, "10.0.0.2:40000"), b(f, "10.0.0.3:40000"), c(f, "10.0.0.4:40000");
  for (uint16_t id = 1; id <= 4; id++) a.Send(Query("slow.example", message::TypeA, id));
  EXPECT_EQ(IdsWithRcode(a.Ready(), message::RcodeServerFailure), (std::set<uint16_t>{3, 4}));
  b.Send(Query("slow.example", message::TypeA, 5));
  b.Send(Query("slow.example", message::TypeA, 6));
  EXPECT_EQ(IdsWithRcode(b.Ready(), message::RcodeServerFailure), (std::set<uint16_t>{6}));
  c.Send(Query("a.example", message::TypeA, 7));  // the total is full
  EXPECT_EQ(IdsWithRcode(c.Ready(), message::RcodeServerFailure), (std::set<uint16_t>{7}));
  const auto& limits = f.router->DNSLimits();
  EXPECT_EQ(limits->InFlight(), 3u);
  EXPECT_EQ(limits->Refused(), 4u);

  // Once the upstream answers, the slots come back.
  f.upstream.release.Fire();
  for (auto* client : {&a, &b, &c}) client->End();
  EXPECT_EQ(IdsWithRcode(a.Ready(), message::RcodeSuccess), (std::set<uint16_t>{1, 2}));
  EXPECT_EQ(IdsWithRcode(b.Ready(), message::RcodeSuccess), (std::set<uint16_t>{5}));
  EXPECT_EQ(limits->InFlight(), 0u);
  NATClient again(f, "10.0.0.4:40001");
  again.Send(Query("a.example", message::TypeA, 8));
  again.End();
  EXPECT_EQ(IdsWithRcode(again.Ready(), message::RcodeSuccess), (std::set<uint16_t>{8}));
  EXPECT_EQ(limits->Refused(), 4u);
}

// A query whose task cannot start (a task cap) is refused with SERVFAIL and
// logged; the process and the flow go on.
// An exchange that cannot get a task (its upstream waits on one) is refused
// at once, counted and logged, its slot given back; the next is answered.
TEST(DNSHijack, AQueryWhoseExchangeCannotGetATaskIsRefused) {
  HijackFixture f;
  NATClient a(f, "10.0.0.2:40000");
  // The pool's tasks of earlier tests end when idle; then none can start.
  for (int i = 0; i < 3000 && dns::BlockingTasks() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(dns::BlockingTasks(), 0u);
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "dns-blocking" ? EAGAIN : 0; });
  a.Send(Query("a.example", message::TypeA, 1));
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(IdsWithRcode(a.Ready(), message::RcodeServerFailure), (std::set<uint16_t>{1}));
  EXPECT_EQ(f.router->DNSLimits()->Refused(), 1u);
  EXPECT_EQ(f.router->DNSLimits()->InFlight(), 0u);
  int refused = 0;
  for (const auto& line : f.logs->logger->Snapshot()) refused += line.rfind("DNS query refused: ", 0) == 0;
  EXPECT_EQ(refused, 1);
  a.Send(Query("a.example", message::TypeA, 2));
  a.End();
  EXPECT_EQ(IdsWithRcode(a.Ready(), message::RcodeSuccess), (std::set<uint16_t>{2}));
}

// A burst of datagrams that are no DNS message gives a few error lines per
// window, not one each; the next window names how many were held back.
TEST(DNSHijack, MalformedDatagramsAreLoggedAtABoundedRate) {
  HijackFixture f;
  NATClient a(f, "10.0.0.2:40000");
  auto failures = [&] {
    std::vector<std::string> out;
    for (const auto& line : f.logs->logger->Snapshot()) {
      if (line.rfind("process DNS packet: ", 0) == 0) out.push_back(line);
    }
    return out;
  };
  for (int i = 0; i < 20; i++) a.handler->NewPacketEx(BufferOf({1, 2, 3}), NATClient::Address());
  EXPECT_EQ(failures().size(), DNSHijackLimits::kLogBurst);
  f.clock.Advance(DNSHijackLimits::kLogWindow);
  a.handler->NewPacketEx(BufferOf({1, 2, 3}), NATClient::Address());
  auto lines = failures();
  ASSERT_EQ(lines.size(), DNSHijackLimits::kLogBurst + 2);
  EXPECT_EQ(lines[lines.size() - 2], "process DNS packet: 15 more failures not logged");
  EXPECT_NE(lines.back().find("unpack request"), std::string::npos) << lines.back();
  a.End();
}

// A listener that anyone may reach (its flows carry an answer limit): UDP
// answers stay within 1,232 bytes, cut with TC so clients ask over TCP,
// and each source gets its bucket's worth of answers; the rest is dropped.
TEST(DNSHijack, ListenerAnswerLimitBoundsRateAndSize) {
  HijackFixture f;
  auto limit = std::make_shared<dns::AnswerLimit>(2, f.clock);  // a burst of 4
  NATClient a(f, "198.51.100.7:40000", dns::WithAnswerLimit(f.ctx, limit));
  Msg big = Query("big.example", message::TypeTXT, 1);
  big.SetEdns0(4096, false);
  a.Send(big);
  for (uint16_t id = 2; id <= 6; id++) a.Send(Query("a.example", message::TypeA, id));
  std::vector<Datagram> replies;
  for (int i = 0; i < 4; i++) replies.push_back(*a.writer->replies.Recv());
  f.clock.Advance(std::chrono::seconds(1));  // two more tokens
  for (uint16_t id = 7; id <= 9; id++) a.Send(Query("a.example", message::TypeA, id));
  a.End();
  std::set<uint16_t> ids;
  for (int i = 0; i < 1000; i++) {
    auto d = a.writer->replies.TryRecv();
    if (!d) break;
    replies.push_back(*d);
  }
  for (const auto& d : replies) {
    Msg m = Unpacked(d);
    ids.insert(m.Hdr.Id);
    if (m.Hdr.Id == 1) {
      EXPECT_LE(d.data.size(), dns::AnswerLimit::kUnverifiedUDPSize);
      EXPECT_TRUE(m.Hdr.Truncated);
    }
  }
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 3, 4, 7, 8}));
  EXPECT_EQ(limit->Limited(), 3u);
}

}  // namespace
}  // namespace velkor::route
