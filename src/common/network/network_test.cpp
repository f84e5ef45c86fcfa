/*
 * Exercises the connection helpers on short chains of fake layers that end in a fake socket, and
 * also close handlers, network names, address classes, packet record reuse and the dialer
 * contract. The chain tests build from the socket outward, call a helper on an upper layer, then
 * read fields of the fakes such as closes, half_closes, linger and failures to learn which layer
 * was reached. Counting layers write to a shared log, which makes the order of their counters
 * visible. The record test uses a process-wide pool, so it needs nothing else to take or return
 * records meanwhile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/network/network.h"
#include "common/network/test_layers.h"
#include "common/upstream.h"

namespace velkor::common::network {
namespace {

using namespace testing;

auto Log() { return std::make_shared<std::vector<std::string>>(); }

// Calls the counters in vector order, so the log they write shows the order in which an unwrap
// gathered them.
void RunAll(const std::vector<CountFunc>& counters, int64_t n) {
  for (const auto& c : counters) c(n);
}

TEST(Cast, OuterLayerWins) {
  auto sock = std::make_shared<FakeSocket>();
  auto inner = std::make_shared<Guarded>(sock, true);
  auto outer = std::make_shared<Guarded>(inner, false);
  // Both Guarded layers match CloseGuard. The search tests the value it is given before going
  // down, so the outer one hides the inner one.
  EXPECT_EQ(Cast<CloseGuard>(outer), static_cast<CloseGuard*>(outer.get()));
  // No match in either Guarded layer, so the search goes two levels down to the socket.
  EXPECT_EQ(Cast<WriteCloser>(outer), static_cast<WriteCloser*>(sock.get()));
  // The search goes downward only: a socket does not find the layers stacked on it.
  EXPECT_EQ(Cast<Guarded>(sock), nullptr);
  EXPECT_EQ(Cast<FakeSocket>(outer), sock.get());  // an exact type too
  EXPECT_EQ(Cast<FakeSocket>(static_cast<Conn*>(nullptr)), nullptr);
}

// A layer that exposes its stream only through NetConn, as TLS does.
class NetConnLayer : public Forward, public WithUpstreamNetConn {
 public:
  explicit NetConnLayer(std::shared_ptr<Conn> up) : Forward(std::move(up)) {}
};
// Derives from Conn directly, not from Forward, so NetConn is the link that leads a search down to
// the stream. NetConn hands out a raw pointer, which stays valid because up_ shares ownership of
// the stream.
class TlsLike : public Conn, public WithUpstreamNetConn {
 public:
  explicit TlsLike(std::shared_ptr<Conn> up) : up_(std::move(up)) {}
  io::IoResult Read(io::Bytes p) override { return up_->Read(p); }
  io::IoResult Write(io::ConstBytes p) override { return up_->Write(p); }
  Error Close() override { return up_->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(MonoTime) override { return Error(); }
  Error SetReadDeadline(MonoTime) override { return Error(); }
  Error SetWriteDeadline(MonoTime) override { return Error(); }
  Object* NetConn() const override { return up_.get(); }

 private:
  std::shared_ptr<Conn> up_;
};

TEST(Cast, WalksNetConn) {
  auto sock = std::make_shared<FakeSocket>();
  auto tls = std::make_shared<TlsLike>(sock);
  auto counted = std::make_shared<Counting>(tls, "a", Log());
  // The walk needs two kinds of link here: the ordinary upstream of Counting, then NetConn of
  // TlsLike. LingerSetter is matched only at the socket.
  EXPECT_EQ(Cast<LingerSetter>(counted), static_cast<LingerSetter*>(sock.get()));
}

TEST(CloseWrite, GuardDecides) {
  for (bool guard : {true, false}) {
    auto sock = std::make_shared<FakeSocket>();
    auto chain = std::make_shared<Counting>(std::make_shared<Guarded>(sock, guard), "c", Log());
    // An Error tests false when it holds none, so a guard that holds back the half-close still
    // counts as success. Only the socket's half_closes tells the two cases apart.
    EXPECT_FALSE(CloseWrite(chain.get()));
    EXPECT_EQ(sock->half_closes, guard ? 0 : 1);
  }
  // A null upstream ends this chain. Reaching the end without a match is also reported as success.
  auto plain = std::make_shared<Forward>(std::make_shared<Forward>(nullptr));
  EXPECT_FALSE(CloseWrite(plain.get()));  // no WriteCloser anywhere
}

TEST(Close, ClosersAndUpstreams) {
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  a->close_err = exceptions::New("a failed");
  b->close_err = exceptions::New("b failed");
  Error err = common::Close(a, b);
  EXPECT_EQ(err.Text(), "b failed");  // the last error met
  b->close_err = Error();
  // With b now succeeding, the earlier error of a must survive: a later success does not clear it.
  EXPECT_EQ(common::Close(a, b).Text(), "a failed");
  // One close for each of the two calls above. The failure of a did not keep b from being closed
  // in the first call, since the text of b came back.
  EXPECT_EQ(a->closes, 2);

  // A value that only wraps has its upstream closed.
  class OnlyWraps : public WithUpstream, public virtual Object {
   public:
    explicit OnlyWraps(Object* up) : up_(up) {}
    Object* Upstream() const override { return up_; }
    Object* up_;
  };
  // The wrapper has no Close of its own and holds a raw pointer, so b must outlive w.
  OnlyWraps w(b.get());
  FakeSocket* none = nullptr;
  // A typed null pointer among the arguments is skipped without an error.
  EXPECT_FALSE(common::Close(&w, none));
  // Two closes came from the calls with a and b, the third through the upstream of w.
  EXPECT_EQ(b->closes, 3);
}

TEST(Unwrap, WriterStopsAtNonReplaceable) {
  auto sock = std::make_shared<FakeSocket>();
  auto fixed = std::make_shared<Forward>(sock, false);
  auto outer = std::make_shared<Forward>(fixed, true);
  EXPECT_EQ(UnwrapWriter(fixed.get()), static_cast<io::Writer*>(fixed.get()));
  // The replaceable outer layer is passed, then the walk stops at fixed and returns that layer
  // itself, not the socket under it. Going past fixed would skip whatever work its Write does.
  EXPECT_EQ(UnwrapWriter(outer.get()), static_cast<io::Writer*>(fixed.get()));
  // Forward is replaceable unless told otherwise, so the walk reaches the socket. The temporary
  // layer lives until the end of the full expression, long enough for the comparison.
  EXPECT_EQ(UnwrapWriter(std::make_shared<Forward>(sock).get()), static_cast<io::Writer*>(sock.get()));
}

// A (counting) -> B (replaceable) -> C (counting) -> socket.
TEST(Unwrap, CountWriterGathersCountersInOrder) {
  auto log = Log();
  auto sock = std::make_shared<FakeSocket>();
  auto c = std::make_shared<Counting>(sock, "C", log);
  auto b = std::make_shared<Forward>(c);
  auto a = std::make_shared<Counting>(b, "A", log);
  Unwrapped<io::Writer> w = UnwrapCountWriter(a.get());
  EXPECT_EQ(w.inner, static_cast<io::Writer*>(sock.get()));
  // The outermost counter comes first. B is passed but adds no entry, so the two counters give A:5
  // and then C:5.
  RunAll(w.counters, 5);
  EXPECT_EQ(*log, (std::vector<std::string>{"A:5", "C:5"}));

  log->clear();
  Unwrapped<io::Reader> r = UnwrapCountReader(a.get());
  EXPECT_EQ(r.inner, static_cast<io::Reader*>(sock.get()));
  RunAll(r.counters, 1);
  EXPECT_EQ(*log, (std::vector<std::string>{"A:1", "C:1"}));
}

TEST(Unwrap, CountReaderStopsAtFastPaths) {
  auto log = Log();
  auto sock = std::make_shared<FakeSocket>();
  {  // a replaceable layer that can create a read waiter is not passed
    auto waiter = std::make_shared<WaiterLayer>(sock);
    auto counted = std::make_shared<Counting>(waiter, "A", log);
    Unwrapped<io::Reader> r = UnwrapCountReader(counted.get());
    EXPECT_EQ(r.inner, static_cast<io::Reader*>(waiter.get()));
    // The counter of the layer above the stop is kept, so bytes read directly from the waiter can
    // still be counted for it.
    EXPECT_EQ(r.counters.size(), 1u);
    // The writer walk does not stop there.
    EXPECT_EQ(UnwrapCountWriter(counted.get()).inner, static_cast<io::Writer*>(sock.get()));
  }
  {  // a SyscallReader layer stops the reader walk
    auto sys = std::make_shared<SyscallLayer>(sock);
    EXPECT_EQ(UnwrapCountReader(sys.get()).inner, static_cast<io::Reader*>(sys.get()));
  }
  {  // a non-replaceable layer stops it
    auto fixed = std::make_shared<Forward>(sock, false);
    EXPECT_EQ(UnwrapCountReader(fixed.get()).inner, static_cast<io::Reader*>(fixed.get()));
  }
}

TEST(Syscall, AvailabilityAndLookupAgree) {
  auto sock = std::make_shared<FakeSocket>();
  auto over = std::make_shared<Forward>(std::make_shared<Forward>(sock));
  EXPECT_TRUE(SyscallAvailableForRead(over.get()));
  EXPECT_TRUE(SyscallAvailableForWrite(over.get()));
  auto found = SyscallConnForRead(over.get());
  EXPECT_EQ(found.raw, &sock->raw);
  // The raw connection came from the socket itself and not from a SyscallReader layer, so no layer
  // is reported.
  EXPECT_EQ(found.layer, nullptr);
  EXPECT_EQ(SyscallConnForWrite(over.get()).raw, &sock->raw);

  auto fixed = std::make_shared<Forward>(sock, false);
  // One non-replaceable layer hides the socket's raw connection. Availability and lookup must give
  // the same answer, or a caller told that the fast path exists would get a null raw.
  EXPECT_FALSE(SyscallAvailableForRead(fixed.get()));
  EXPECT_EQ(SyscallConnForRead(fixed.get()).raw, nullptr);

  auto sys = std::make_shared<SyscallLayer>(fixed, false);
  // The layer is non-replaceable and sits on fixed, yet reads are available: a SyscallReader
  // answers for itself before the walk would have to pass it.
  EXPECT_TRUE(SyscallAvailableForRead(sys.get()));
  auto via = SyscallConnForRead(sys.get());
  EXPECT_EQ(via.raw, &sys->raw);
  EXPECT_EQ(via.layer, static_cast<SyscallReader*>(sys.get()));
  EXPECT_FALSE(SyscallAvailableForWrite(sys.get()));  // SyscallReader serves reads only
}

TEST(Handshake, FailureReports) {
  auto sock = std::make_shared<FakeSocket>();
  Error given = exceptions::New("dial failed");
  // With no layer that takes handshake reports, the very same error comes back, not a copy with
  // equal text.
  EXPECT_TRUE(ReportHandshakeFailure(sock.get(), given).SameAs(given));

  auto hs = std::make_shared<Handshaking>(sock, exceptions::New("reply lost"));
  auto chain = std::make_shared<Forward>(hs);
  Error err = ReportHandshakeFailure(chain.get(), given);
  // A report that fails is joined to the original error, which stays first. The Forward on top is
  // passed to find the reporter.
  EXPECT_EQ(err.Text(), "dial failed | write handshake failure: reply lost");
  // The layer is told the original error alone, without the text of its own failure.
  EXPECT_EQ(hs->failures, std::vector<std::string>{"dial failed"});

  auto quiet = std::make_shared<Handshaking>(sock, Error());
  // A report that succeeds adds nothing, so the given error is returned unchanged.
  EXPECT_TRUE(ReportHandshakeFailure(quiet.get(), given).SameAs(given));
}

TEST(Handshake, CloseOnFailure) {
  {  // no error: handler called with none, nothing closed
    auto sock = std::make_shared<FakeSocket>();
    int calls = 0;
    // Starts as a real error so that finding it empty later proves the handler ran and was handed
    // no error.
    Error seen = exceptions::New("x");
    Error r = CloseOnHandshakeFailure(sock.get(), [&](const Error& e) { calls++, seen = e; }, Error());
    EXPECT_FALSE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(seen);
    EXPECT_EQ(sock->closes, 0);
  }
  {  // plain TCP socket: linger 0 so the close resets
    auto sock = std::make_shared<FakeSocket>();
    Error r = CloseOnHandshakeFailure(sock.get(), nullptr, exceptions::New("refused"));
    EXPECT_EQ(r.Text(), "refused");
    EXPECT_EQ(sock->linger, 0);
    EXPECT_EQ(sock->closes, 1);
  }
  {  // the report fails and the close fails: all joined
    auto sock = std::make_shared<FakeSocket>();
    sock->close_err = exceptions::New("close broke");
    auto hs = std::make_shared<Handshaking>(sock, exceptions::New("reply lost"));
    Error r = CloseOnHandshakeFailure(hs.get(), nullptr, exceptions::New("refused"));
    // The close failure appears twice in the joined text, after the original error and the failed
    // report. The order is fixed: cause, report, close.
    EXPECT_EQ(r.Text(), "refused | write handshake failure: reply lost | close: close broke | close: close broke");
    // Linger was not set to 0 in this chain, unlike the plain socket above, where the close is
    // made to reset.
    EXPECT_EQ(sock->linger, -1);
  }
}

TEST(Handshake, SuccessReports) {
  auto sock = std::make_shared<FakeSocket>();
  auto hs = std::make_shared<Handshaking>(sock, Error());
  EXPECT_FALSE(ReportConnHandshakeSuccess(std::make_shared<Forward>(hs).get(), sock.get()));
  EXPECT_EQ(hs->successes, 1);
  // The packet form reports to the same layer and accepts a null connection; successes goes from 1
  // to 2.
  EXPECT_FALSE(ReportPacketConnHandshakeSuccess(hs.get(), nullptr));
  EXPECT_EQ(hs->successes, 2);
  // A socket with no layer that takes success reports is not an error.
  EXPECT_FALSE(ReportConnHandshakeSuccess(sock.get(), sock.get()));
}

TEST(CloseHandlers, AppendAndOnce) {
  std::vector<std::string> order;
  CloseHandler own = [&](const Error&) { order.push_back("own"); };
  // The first handler is required and a null one panics, while a null second handler is allowed
  // and leaves the first to run alone.
  EXPECT_THROW(AppendClose(nullptr, own), PanicException);
  CloseHandler alone = AppendClose(own, nullptr);
  alone(Error());
  EXPECT_EQ(order, std::vector<std::string>{"own"});
  order.clear();
  // The first handler runs before the appended one, and the error passed to the joined handler
  // reaches the appended one unchanged.
  CloseHandler both = AppendClose(own, [&](const Error& e) { order.push_back("given:" + e.Text()); });
  both(exceptions::New("x"));
  EXPECT_EQ(order, (std::vector<std::string>{"own", "given:x"}));

  std::atomic<int> calls{0};
  CloseHandler once = OnceClose([&](const Error&) { calls++; });
  std::vector<std::thread> ts;
  // Four threads make 100 calls each, so 400 calls race for a single run of the wrapped handler.
  // The counter is atomic because any of the threads may be the one that runs it.
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { for (int j = 0; j < 100; j++) once(Error()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Network, Names) {
  // "i" is shorter than the "ip" prefix and must come back whole, as must a name with no known
  // prefix such as "unix".
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"tcp4", "tcp"}, {"tcp", "tcp"}, {"udp6", "udp"}, {"ip4", "ip"}, {"unix", "unix"}, {"i", "i"}}) {
    EXPECT_EQ(NetworkName(in), out);
  }
  EXPECT_EQ(exceptions::Extend(ErrUnknownNetwork(), "sctp").Text(), "unknown network: sctp");
}

TEST(Network, PublicAndVirtual) {
  struct Case {
    const char* ip;
    bool pub, virt;
  };
  for (auto c : std::vector<Case>{{"8.8.8.8", true, false},
                                  {"192.168.1.1", false, false},
                                  {"fe80::1", false, false},
                                  {"::", false, false},
                                  {"0.0.0.0", false, false},
                                  {"127.0.0.1", false, true},
                                  {"ff01::1", false, true},
                                  {"224.0.0.1", false, true},
                                  {"2001:4860::8888", true, false},
                                  {"fc00::1", false, false}}) {
    netip::Addr a = netip::ParseAddr(c.ip).Value();
    EXPECT_EQ(IsPublicAddr(a), c.pub) << c.ip;
    EXPECT_EQ(IsVirtual(a), c.virt) << c.ip;
  }
  // The absent address matches none of the excluded classes, so it counts as public. Callers that
  // care must check for absence first.
  EXPECT_TRUE(IsPublicAddr(netip::Addr()));
}

TEST(PacketBuffer, RecordsRecycle) {
  PacketBufferPtr p = NewPacketBuffer();
  PacketBuffer* raw = p.get();
  p->Buffer = buf::NewSize(10);
  p->Destination.Port = 9;
  // Dropping the pointer clears the record and puts it at the back of the idle list.
  // NewPacketBuffer takes from the back, so the same address must return with no buffer and port
  // 0.
  PutPacketBuffer(std::move(p));
  PacketBufferPtr again = NewPacketBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_FALSE(again->Buffer);
  EXPECT_EQ(again->Destination.Port, 0);
  std::vector<PacketBufferPtr> list;
  list.push_back(std::move(again));
  list.push_back(NewPacketBuffer());
  list[1]->Buffer = buf::NewSize(5);
  ReleaseMultiPacketBuffer(list);
  // Release empties the entries but leaves the vector at its size, so list[0] is still there to
  // read, as null.
  EXPECT_FALSE(list[0]);
}

}  // namespace
}  // namespace velkor::common::network

#include "common/network/dialer.h"

namespace velkor::common::network {
namespace {

// The dialer contract is usable as declared: a fake that refuses networks
// it does not serve with the shared error.
class RefusingDialer : public Dialer {
 public:
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context&, std::string_view network,
                                            const Socksaddr&) override {
    // The refused name is added to the text while the shared error stays inside, so callers can
    // test for it with exceptions::Is and need not compare strings.
    return exceptions::Extend(ErrUnknownNetwork(), network);
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    return ErrUnknownNetwork();
  }
};

TEST(Dialer, UnknownNetwork) {
  RefusingDialer d;
  auto r = d.DialContext(runtime::Background(), "sctp", Socksaddr{});
  ASSERT_FALSE(r.Ok());
  // Identity survives the added name: the extended error still matches the shared one.
  EXPECT_TRUE(exceptions::Is(r.Err(), ErrUnknownNetwork()));
  EXPECT_EQ(r.Err().Text(), "unknown network: sctp");
}

}  // namespace
}  // namespace velkor::common::network
