/*
 * Tests how dialers are selected and how they behave, using real loopback sockets plus fakes for
 * the network manager, DNS and outbounds. Services reach the dialers through the context, so a
 * test registers its fakes there first and later changes the same shared objects to alter the
 * outcome. LoopbackServer gives stream dials a real peer, while ScriptedDialer answers by address
 * without a network, which makes the order of attempts visible. Timing relies on a fake clock
 * moved by hand where a delay is measured, and on short real waits where background threads must
 * catch up.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dialer/default.h"
#include "dialer/detour.h"
#include "dialer/network.h"
#include "dialer/resolve.h"
#include "dialer/testing_fakes.h"
#include "dialer/tfo.h"
#include "common/exceptions/exceptions.h"
#include "listener/listener.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::dialer {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSRouter;
using testing::FakeNetworkManager;
using testing::FakeTransport;
using testing::FakeTransportManager;
using testing::Iface;

Socksaddr S(const char* text) { return common::metadata::ParseSocksaddr(text); }
// The result is dereferenced unchecked, so pass only literals that parse.
common::netip::Addr IP(const char* text) { return *common::netip::ParseAddr(text); }

std::string ErrText(const Error& e) { return e ? e.String() : "nil"; }

// Reads the option back from the kernel through the raw descriptor. value stays -1 if getsockopt
// fails, so a failed read cannot pass for the 0 or 1 expected of SO_REUSEADDR.
int IntOption(const std::shared_ptr<DatagramConn>& conn, int level, int name) {
  int value = -1;
  auto* sock = dynamic_cast<common::socket::Socket*>(conn.get());
  EXPECT_NE(sock, nullptr);
  (void)sock->Control([&](int fd) {
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
  });
  return value;
}

// A loopback TCP server that accepts in the background.
struct LoopbackServer {
  // Port 0 lets the kernel choose, and the real port is read back before the thread starts. The
  // thread is started in the constructor body, when the members declared after it, mu and
  // accepted, already exist.
  LoopbackServer() {
    auto ln = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
    EXPECT_TRUE(ln.Ok());
    listener = *ln;
    port = listener->LocalAddress().Port();
    acceptor = std::thread([this] {
      for (;;) {
        auto c = listener->Accept();
        // Any accept error ends the loop; the destructor depends on this by closing the listener.
        if (!c.Ok()) return;
        std::lock_guard lock(mu);
        accepted.push_back(*c);
      }
    });
  }
  ~LoopbackServer() {
    (void)listener->Close();
    // Must follow the Close: the thread sits in Accept until the listener is closed, so joining
    // first would wait forever. Joining here also means the thread is gone before mu and accepted
    // are destroyed.
    acceptor.join();
  }
  std::shared_ptr<common::socket::TCPListener> listener;
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  // Keeps every accepted connection open until the server goes away; read it only while holding
  // mu, as the accept thread appends to it.
  std::vector<std::shared_ptr<common::socket::StreamConn>> accepted;
};

// A port on loopback that refuses connections.
uint16_t ClosedPort() {
  // Lets the kernel pick a free port and gives it up at once, so a connect finds no listener.
  // Nothing reserves the port afterwards, so it should be used straight away.
  auto ln = common::socket::ListenTCP(common::socket::Address::Loopback4(0));
  uint16_t port = (*ln)->LocalAddress().Port();
  (void)(*ln)->Close();
  return port;
}

TEST(NewDefault, ConstructionErrors) {
  struct Case {
    const char* name;
    std::function<void(option::DialerOptions&)> set;
    const char* error;  // nullptr: builds
  } cases[] = {
      {"nothing", [](auto&) {}, nullptr},
      {"routing mark", [](auto& o) { o.RoutingMark.value = 1; }, "`routing_mark` is only supported on Linux"},
      {"routing mark before conflict",
       [](auto& o) {
         // Both complaints apply to these options; expecting the routing mark's text fixes which
         // one is reported first.
         o.RoutingMark.value = 1;
         o.TCPFastOpen = true;
         o.NetworkStrategy = option::NetworkStrategy{constant::NetworkStrategyFallback};
       },
       "`routing_mark` is only supported on Linux"},
      {"fast open and strategy",
       [](auto& o) {
         o.TCPFastOpen = true;
         o.NetworkStrategy = option::NetworkStrategy{constant::NetworkStrategyFallback};
       },
       "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
       "`tcp_fast_open`"},
      {"bind interface and types alone",
       [](auto& o) {
         // No strategy is set here: a list of network types is enough to conflict with a bound
         // interface.
         o.BindInterface = "lo";
         o.NetworkType = {option::InterfaceType{constant::InterfaceTypeWIFI}};
       },
       "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
       "`tcp_fast_open`"},
      {"fast open, types and a fallback delay",
       [](auto& o) {
         // The counterpart of the case above: fast open conflicts with a strategy but not with
         // types alone, even with a fallback delay, here 500,000,000 ns or half a second.
         o.TCPFastOpen = true;
         o.NetworkType = {option::InterfaceType{constant::InterfaceTypeWIFI}};
         o.FallbackDelay.ns = 500'000'000;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    option::DialerOptions o;
    c.set(o);
    auto d = NewDefault(runtime::Background(), o);
    if (c.error) {
      ASSERT_FALSE(d.Ok()) << c.name;
      EXPECT_EQ(d.Err().String(), c.error) << c.name;
    } else {
      EXPECT_TRUE(d.Ok()) << c.name << ": " << ErrText(d.Ok() ? Error() : d.Err());
    }
  }
}

TEST(NewDefault, DefaultsAndBindAddresses) {
  option::DialerOptions o;
  // Only the IPv6 side is bound, so its listen address becomes [::1]:0, where port 0 leaves the
  // choice to the kernel, and the IPv4 one stays empty. The socket's local address then shows that
  // the setting reached the bind.
  o.Inet6BindAddress = json::badoption::Addr{IP("::1")};
  auto d = NewDefault(runtime::Background(), o);
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ((*d)->Dialer4().timeout, 5s);
  EXPECT_EQ((*d)->Dialer4().keep_alive_idle, 600);
  EXPECT_EQ((*d)->UDPAddr6(), "[::1]:0");
  EXPECT_EQ((*d)->UDPAddr4(), "");
  auto v6 = (*d)->ListenPacket(runtime::Background(), S("[::1]:53"));
  ASSERT_TRUE(v6.Ok()) << ErrText(v6.Err());
  EXPECT_EQ((*v6)->LocalAddr().Addr, IP("::1"));
  (void)(*v6)->Close();
}

TEST(DefaultDialer, ListenPacketFamiliesFragmentAndReuse) {
  option::DialerOptions o;
  o.ReuseAddr = true;
  auto d = NewDefault(runtime::Background(), o);
  ASSERT_TRUE(d.Ok());
  auto any = (*d)->ListenPacket(runtime::Background(), S("0.0.0.0:53"));
  auto v4 = (*d)->ListenPacket(runtime::Background(), S("192.0.2.1:53"));
  ASSERT_TRUE(any.Ok() && v4.Ok());
  EXPECT_EQ(dynamic_cast<common::socket::Socket*>(any->get())->Family(), AF_INET6);  // "udp": both families
  EXPECT_EQ(dynamic_cast<common::socket::Socket*>(v4->get())->Family(), AF_INET);
  EXPECT_EQ(IntOption(*v4, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(*v4, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  // The don't-fragment setting belongs to one IP version, so the dual-family socket is asked at
  // the IPv6 level and the IPv4 socket at the IP level.
  EXPECT_EQ(IntOption(*any, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
  (void)(*any)->Close();
  (void)(*v4)->Close();

  // Dialled sockets get no address reuse; fragmentation allowed: no don't-fragment.
  o.UDPFragment = true;
  // o.ReuseAddr is still true from the first half, so reading 0 from the dialled socket shows that
  // the option applies to listening sockets only.
  d = NewDefault(runtime::Background(), o);
  auto dialled = (*d)->DialContext(runtime::Background(), "udp", S("127.0.0.1:9"));
  auto listened = (*d)->ListenPacket(runtime::Background(), S("192.0.2.1:53"));
  ASSERT_TRUE(dialled.Ok() && listened.Ok());
  auto udp = std::dynamic_pointer_cast<DatagramConn>(*dialled);
  EXPECT_EQ(IntOption(udp, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(IntOption(*listened, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
}

TEST(DefaultDialer, DestinationErrorsAndLoopbackDials) {
  auto d = NewDefault(runtime::Background(), {});
  ASSERT_TRUE(d.Ok());
  auto ctx = runtime::Background();
  // An empty Socksaddr has neither an address nor a name, which is a different error from having a
  // name nobody resolved.
  EXPECT_EQ(ErrText((*d)->DialContext(ctx, "tcp", Socksaddr{}).Err()), "invalid address");
  EXPECT_EQ(ErrText((*d)->DialContext(ctx, "tcp", S("example.com:80")).Err()), "domain not resolved");
  // Not a valid name either: still never handed to the system resolver.
  EXPECT_EQ(ErrText((*d)->DialContext(ctx, "tcp", S("bad..name:80")).Err()), "domain not resolved");
  LoopbackServer server;
  auto conn = (*d)->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port));
  ASSERT_TRUE(conn.Ok()) << ErrText(conn.Err());
  EXPECT_EQ((*conn)->RemoteAddr().Port, server.port);
  (void)(*conn)->Close();
  auto refused = (*d)->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), ClosedPort()));
  // Compared by errno and not by text, so the wording wrapped around the system error may change
  // freely.
  EXPECT_TRUE(common::exceptions::Is(refused.Err(), common::exceptions::Errno(ECONNREFUSED))) << ErrText(refused.Err());
}

// The direct outbound's dialer under a context that refuses loopback:
// stream dials to loopback fail, datagrams to it are dropped; without the
// refusal, or on another dialer, both go through.
TEST(DefaultDialer, LoopbackGuardOnDialsAndDatagrams) {
  LoopbackServer server;
  auto udp = common::socket::ListenUDP(*common::socket::Address::Parse("127.0.0.1", 0)).Value();
  const Socksaddr udp_at = udp->LocalAddr();
  const runtime::Context refused = listener::WithLoopbackRefused(runtime::Background());
  auto guarded = NewDefault(runtime::Background(), {}).Value();
  guarded->GuardLoopback();
  auto plain = NewDefault(runtime::Background(), {}).Value();
  // Each row pairs a dialer with a context. The second row calls WithLoopbackRefused(..., false)
  // on a context that already refuses, so the later setting must win. The last two show that the
  // guard and the refusal each do nothing on their own.
  struct Case {
    std::shared_ptr<DefaultDialer> dialer;
    runtime::Context ctx;
    bool passes;
  } cases[] = {
      {guarded, refused, false},
      {guarded, listener::WithLoopbackRefused(refused, false), true},
      {guarded, runtime::Background(), true},
      {plain, refused, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // The guard has to cover more than one spelling of the local host: a second 127/8 address, the
    // IPv6 loopback and the unspecified address, as well as 127.0.0.1.
    for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "0.0.0.0"}) {
      auto conn = c.dialer->DialContext(c.ctx, "tcp", common::metadata::SocksaddrFrom(IP(host), server.port));
      if (c.passes) {
        // Only 127.0.0.1 has the server; the others fail at the socket, not the guard.
        EXPECT_EQ(ErrText(conn.Err()).find("destination not allowed"), std::string::npos) << host;
      } else {
        EXPECT_NE(ErrText(conn.Err()).find("destination not allowed"), std::string::npos) << host;
      }
      if (conn.Ok()) (void)(*conn)->Close();
    }
    auto packets = c.dialer->ListenPacket(c.ctx, udp_at);
    ASSERT_TRUE(packets.Ok()) << ErrText(packets.Err());
    // The row number makes each payload distinct, so a datagram arriving late from an earlier row
    // is not taken for this one.
    const std::string text = "probe " + std::to_string(i);
    auto w = (*packets)->WriteTo(common::io::AsBytes(text), udp_at);
    // The write reports full success in every row, including the one where the datagram is
    // dropped. A sender cannot tell the difference, so the verdict has to come from the receiving
    // socket.
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.n, text.size());
    (void)udp->SetReadDeadline(runtime::SystemClock().Now() + (c.passes ? 5s : 300ms));
    uint8_t b[64];
    auto r = udp->ReadFrom(b);
    // In the refused row the read times out, r.err is set and the left side is false, which equals
    // c.passes.
    EXPECT_EQ(!r.err && std::string(reinterpret_cast<char*>(b), r.n) == text, c.passes);
    (void)(*packets)->Close();
  }
}

TEST(DefaultDialer, UnknownBindInterfaceFailsEachDial) {
  option::DialerOptions o;
  o.BindInterface = "vk-no-such-if";
  // Building succeeds although no such interface exists; the name matters first when a socket is
  // dialled. Connecting a UDP socket sends no packet, so the failure below does not depend on a
  // reply from 192.0.2.1.
  auto d = NewDefault(runtime::Background(), o);
  ASSERT_TRUE(d.Ok());
  LoopbackServer server;
  // Loopback destinations are never bound: use one that is not.
  auto conn = (*d)->DialContext(runtime::Background(), "udp", S("192.0.2.1:9"));
  EXPECT_FALSE(conn.Ok());
}

TEST(DefaultDialer, NetworkManagerDefaultMarkConflictsWithAutoRedirect) {
  auto nm = std::make_shared<FakeNetworkManager>();
  nm->defaults.RoutingMark = 7;
  nm->auto_redirect_mark = 9;
  auto ctx = service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm);
  auto d = NewDefault(ctx, {});
  // The conflict between default mark 7 and auto-redirect mark 9 does not stop construction. It
  // appears on the dial, and setting the 9 to 0 on the shared fake lets the same dialer through,
  // so the value is read at dial time.
  ASSERT_TRUE(d.Ok());
  auto conn = (*d)->DialContext(ctx, "udp", S("127.0.0.1:9"));
  EXPECT_EQ(ErrText(conn.Err()), "`route.default_mark` is conflict with `tun.auto_redirect`");
  nm->auto_redirect_mark = 0;
  EXPECT_TRUE((*d)->DialContext(ctx, "udp", S("127.0.0.1:9")).Ok());
}

// Interface selection over loopback ("lo" and an index no interface has).
// Loopback destinations are never bound, so racing itself is tested in the
// namespace test.
class InterfaceRace : public ::testing::Test {
 protected:
  void SetUp() override {
    nm_ = std::make_shared<FakeNetworkManager>();
    auto lo = common::control::NewDefaultInterfaceFinder()->ByName("lo");
    ASSERT_TRUE(lo.Ok());
    // lo carries its real index, so binding to it can work, while index 99999 makes binding to the
    // other fail. The two get different types so that a type filter can tell them apart.
    lo_ = Iface("lo", lo->Index, constant::InterfaceTypeEthernet);
    bogus_ = Iface("vk-bogus", 99999, constant::InterfaceTypeWIFI);
    // The dialer is built from this context and shares nm_ with the test, so a test can change
    // nm_->interfaces after SetUp and the next dial sees it.
    ctx_ = runtime::WithClock(service::ContextWith<adapter::NetworkManager>(runtime::Background(), nm_), clock_);
    auto d = NewDefault(ctx_, {});
    ASSERT_TRUE(d.Ok());
    dialer_ = *d;
  }
  // The destination is always the fixture's own server, so a failed dial points to the interface
  // selection and not to the peer.
  Result<std::shared_ptr<Conn>> Dial(std::optional<constant::NetworkStrategy> strategy,
                                     std::vector<constant::InterfaceType> types = {},
                                     std::vector<constant::InterfaceType> fallback = {}) {
    return dialer_->DialParallelInterface(ctx_, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server_.port),
                                          strategy, types, fallback, {});
  }
  // Being declared first, the clock is destroyed after ctx_ and dialer_, which were set up with
  // it.
  runtime::FakeClock clock_;
  std::shared_ptr<FakeNetworkManager> nm_;
  adapter::NetworkInterface lo_, bogus_;
  runtime::Context ctx_;
  std::shared_ptr<DefaultDialer> dialer_;
  LoopbackServer server_;
};

TEST_F(InterfaceRace, SelectionErrors) {
  nm_->interfaces = {bogus_, lo_};
  EXPECT_EQ(ErrText(Dial(constant::NetworkStrategy{3}).Err()), "no available network interface");
  // The listed interfaces are WIFI and Ethernet, so a filter for cellular leaves nothing to dial
  // on.
  EXPECT_EQ(ErrText(Dial(constant::NetworkStrategyHybrid, {constant::InterfaceTypeCellular}).Err()),
            "no available network interface");
  // "default" without types while the default interface is not listed.
  nm_->SetDefault(Iface("other", 4242, constant::InterfaceTypeOther));
  // The default interface has index 4242, which is not among the listed ones. The strategy does
  // not fall back to the interfaces that are there.
  EXPECT_EQ(ErrText(Dial(constant::NetworkStrategyDefault).Err()), "no available network interface");
}

TEST_F(InterfaceRace, NoStrategyIsAPlainDial) {
  // With no interfaces listed, any selection would end in "no available network interface". A
  // successful dial therefore shows that a missing strategy skips selection altogether.
  nm_->interfaces = {};
  auto r = Dial(std::nullopt);
  ASSERT_TRUE(r.Ok()) << ErrText(r.Err());
  (void)(*r)->Close();
  auto p = dialer_->ListenSerialInterfacePacket(ctx_, S("192.0.2.1:53"), std::nullopt, {}, {}, {});
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(dynamic_cast<common::socket::Socket*>(p->get())->Family(), AF_INET);
}

TEST_F(InterfaceRace, ListenSerialTriesInterfacesInOrder) {
  // The interface that cannot be bound comes first, so success means its failure was passed over
  // and lo was tried next.
  nm_->interfaces = {bogus_, lo_};
  auto p = dialer_->ListenSerialInterfacePacket(ctx_, S("192.0.2.1:53"), constant::NetworkStrategyHybrid, {}, {}, {});
  ASSERT_TRUE(p.Ok()) << ErrText(p.Err());
  EXPECT_EQ(dynamic_cast<common::socket::Socket*>(p->get())->Family(), AF_INET);
  nm_->interfaces = {bogus_};
  p = dialer_->ListenSerialInterfacePacket(ctx_, S("[2001:db8::1]:53"), constant::NetworkStrategyHybrid, {}, {}, {});
  ASSERT_FALSE(p.Ok());
  // rfind with position 0 tests for a prefix: name and index are fixed, while the text after them
  // comes from the system.
  EXPECT_EQ(p.Err().String().rfind("listen vk-bogus (99999): ", 0), 0u) << p.Err().String();
}

// A dialer whose answers are chosen per address: refuse, hang until
// cancelled, or connect.
class ScriptedDialer final : public common::network::Dialer {
 public:
  // kRefuse is the zero value on purpose of lookup: an address missing from modes is inserted as
  // kRefuse by operator[], so unlisted addresses refuse.
  enum Mode { kRefuse, kHang, kConnect };
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context& ctx, std::string_view,
                                            const Socksaddr& destination) override {
    Mode mode;
    {
      // The lock covers only the bookkeeping. Holding it during a hang would block Order() and
      // every other dial. The address is recorded before the answer is given, so a dial that hangs
      // still shows up in order.
      std::lock_guard lock(mu);
      order.push_back(destination.Addr.String());
      mode = modes[destination.Addr.String()];
    }
    if (mode == kRefuse) return common::exceptions::New("refused ", destination.Addr.String());
    if (mode == kHang) {
      // A hanging dial ends only when its context is done, and then returns the context's error.
      ctx.Done().Wait();
      return ctx.Err();
    }
    // The caller gets one end of a connected socket pair, so a dial can succeed without any
    // network.
    auto pair = common::socket::StreamPair();
    return std::shared_ptr<Conn>(pair->first);
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr& destination) override {
    std::lock_guard lock(mu);
    order.push_back(destination.Addr.String());
    // Listening has no hang: every mode other than kConnect refuses.
    if (modes[destination.Addr.String()] != kConnect) return common::exceptions::New("refused ", destination.Addr.String());
    auto pair = common::socket::DatagramPair();
    return std::shared_ptr<DatagramConn>(pair->first);
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }
  std::mutex mu;
  std::map<std::string, Mode> modes;
  std::vector<std::string> order;
};

// Polls up to 400 times with 5 ms between, so it gives up after about 2 s, with one last look at
// the end. The condition runs without a lock and has to take those it needs.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(NetworkDialing, SerialTriesInOrderAndJoinsErrors) {
  auto d = std::make_shared<ScriptedDialer>();
  d->modes = {{"192.0.2.1", ScriptedDialer::kRefuse}, {"198.51.100.1", ScriptedDialer::kConnect}};
  auto ctx = runtime::Background();
  auto r = DialSerialNetwork(ctx, d, "tcp", S("192.0.2.1:443"), {IP("192.0.2.1"), IP("198.51.100.1")}, {}, {}, {}, {});
  EXPECT_TRUE(r.Ok());
  d->modes["198.51.100.1"] = ScriptedDialer::kRefuse;
  r = DialSerialNetwork(ctx, d, "tcp", S("192.0.2.1:443"), {IP("192.0.2.1"), IP("198.51.100.1")}, {}, {}, {}, {});
  ASSERT_FALSE(r.Ok());
  // Every attempt's error is kept, joined in the order of the addresses.
  EXPECT_EQ(r.Err().String(), "refused 192.0.2.1 | refused 198.51.100.1");
  // An empty list takes the destination's address.
  d->order.clear();
  (void)DialSerialNetwork(ctx, d, "tcp", S("192.0.2.7:443"), {}, {}, {}, {}, {});
  EXPECT_EQ(d->Order(), std::vector<std::string>{"192.0.2.7"});
  // A domain with an empty address list leaves nothing to dial. That is treated as a caller's
  // mistake and throws, where a failed dial would return an error.
  EXPECT_THROW((void)DialSerialNetwork(ctx, d, "tcp", S("example.com:443"), {}, {}, {}, {}, {}),
               common::exceptions::PanicException);
  auto l = ListenSerialNetworkPacket(ctx, d, S("example.com:53"), {IP("192.0.2.1"), IP("192.0.2.9")}, {}, {}, {}, {});
  EXPECT_FALSE(l.Ok());
  d->modes["192.0.2.9"] = ScriptedDialer::kConnect;
  l = ListenSerialNetworkPacket(ctx, d, S("example.com:53"), {IP("192.0.2.1"), IP("192.0.2.9")}, {}, {}, {}, {});
  ASSERT_TRUE(l.Ok());
  // The destination is a domain, so the returned address is how the caller learns which candidate
  // the socket was opened for.
  EXPECT_EQ(l->addr, IP("192.0.2.9"));
}

TEST(NetworkDialing, FamilyRaceWaitsForTheDelayUnlessThePreferredFails) {
  runtime::FakeClock clock;
  auto ctx = runtime::WithClock(runtime::Background(), clock);
  auto d = std::make_shared<ScriptedDialer>();
  // IPv4 (preferred) hangs: IPv6 starts only after the delay.
  d->modes = {{"::ffff:192.0.2.1", ScriptedDialer::kHang}, {"2001:db8::1", ScriptedDialer::kConnect}};
  // Result needs some value to start with; the thread overwrites this one, and the test reads it
  // only after the join.
  Result<std::shared_ptr<Conn>> result = Error(common::exceptions::ErrCanceled());
  std::atomic<bool> finished{false};
  std::thread t([&] {
    // The IPv6 address comes first in the list and is the destination too, so the false argument
    // alone makes IPv4 the preferred family.
    result = DialParallelNetwork(ctx, d, "tcp", S("[2001:db8::1]:443"), {IP("2001:db8::1"), IP("::ffff:192.0.2.1")},
                                 false, {}, {}, {}, {});
    finished = true;
  });
  // The clock is left alone until the preferred dial has been recorded, so the delay is measured
  // against a dial already under way.
  ASSERT_TRUE(WaitFor([&] { return d->Order().size() == 1; }));
  EXPECT_EQ(d->Order()[0], "::ffff:192.0.2.1");  // mapped counts as IPv4
  // 299 ms is one short of the delay and the next 1 ms completes 300. The real 20 ms sleep between
  // them gives a fallback that started too early time to show up in the order.
  clock.Advance(299ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d->Order().size(), 1u);
  clock.Advance(1ms);
  t.join();
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(d->Order().size(), 2u);

  // The preferred family refuses: the other starts at once; both failing
  // gives the preferred one's error.
  d->order.clear();
  d->modes = {{"192.0.2.1", ScriptedDialer::kRefuse}, {"2001:db8::1", ScriptedDialer::kRefuse}};
  // The clock is not advanced in this half, so a fallback that still waited for its delay would
  // never start and the call would not return.
  auto r = DialParallelNetwork(ctx, d, "tcp", S("[2001:db8::1]:443"), {IP("2001:db8::1"), IP("192.0.2.1")}, true, {},
                               {}, {}, {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().String(), "refused 2001:db8::1");
  EXPECT_EQ(d->Order(), (std::vector<std::string>{"2001:db8::1", "192.0.2.1"}));
}

// Answers every call with an error that carries its tag. A test can thus read from the error text
// which outbound a dial reached, without opening a connection.
class FakeOutbound final : public adapter::Outbound, public DirectDialer {
 public:
  FakeOutbound(std::string tag, bool empty_direct) : tag_(std::move(tag)), empty_(empty_direct) {}
  std::string Type() const override { return "fake"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  bool IsEmpty() const override { return empty_; }
  Result<std::shared_ptr<Conn>> DialContext(const runtime::Context&, std::string_view,
                                            const Socksaddr& destination) override {
    dialed.push_back(destination.String());
    return common::exceptions::New("dialed by ", tag_);
  }
  Result<std::shared_ptr<DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    return common::exceptions::New("listened by ", tag_);
  }
  std::vector<std::string> dialed;

 private:
  std::string tag_;
  bool empty_;
};

class FakeOutboundManager final : public adapter::OutboundManager {
 public:
  Error Create(const runtime::Context&, std::shared_ptr<adapter::Router>, adapter::LoggerPtr, std::string,
               std::string, adapter::OptionsValue) override {
    return {};
  }
  Error Remove(std::string_view tag) override {
    std::lock_guard lock(mu);
    outbounds.erase(std::string(tag));
    return {};
  }
  // Returns a shared pointer copied under the lock, so an outbound stays alive for a caller that
  // is using it while Remove erases the tag.
  std::shared_ptr<adapter::Outbound> Outbound(std::string_view tag) override {
    std::lock_guard lock(mu);
    auto it = outbounds.find(std::string(tag));
    return it == outbounds.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<adapter::Outbound>> Outbounds() override { return {}; }
  std::shared_ptr<adapter::Outbound> Default() override { return nullptr; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<adapter::Outbound>> outbounds;
};

TEST(Detour, LookedUpOnEveryDial) {
  DialerSetup setup;
  setup.Options.Detour = "proxy";
  // The manager is required at construction, unlike the tag, which may name nothing until the
  // first dial.
  EXPECT_EQ(ErrText(NewWithOptions(setup).Err()), "missing outbound manager");
  auto manager = std::make_shared<FakeOutboundManager>();
  setup.Context = service::ContextWith<adapter::OutboundManager>(runtime::Background(), manager);
  auto d = NewWithOptions(setup);
  ASSERT_TRUE(d.Ok());
  EXPECT_NE(dynamic_cast<DetourDialer*>(d->get()), nullptr);
  EXPECT_EQ(ErrText((*d)->DialContext(setup.Context, "tcp", S("1.2.3.4:80")).Err()), "outbound detour not found: proxy");
  EXPECT_EQ(ErrText(InitializeDetour(d->get())), "outbound detour not found: proxy");
  // Added later, replaced and removed at run time: each dial sees the current one.
  manager->outbounds["proxy"] = std::make_shared<FakeOutbound>("proxy", false);
  EXPECT_FALSE(InitializeDetour(d->get()));
  EXPECT_EQ(ErrText((*d)->DialContext(setup.Context, "tcp", S("1.2.3.4:80")).Err()), "dialed by proxy");
  // The map key stays "proxy" while the outbound calls itself "proxy2", so the error text proves
  // that the replacement was used.
  manager->outbounds["proxy"] = std::make_shared<FakeOutbound>("proxy2", false);
  EXPECT_EQ(ErrText((*d)->ListenPacket(setup.Context, S("1.2.3.4:80")).Err()), "listened by proxy2");
  manager->outbounds["proxy"] = std::make_shared<FakeOutbound>("direct", true);
  EXPECT_EQ(ErrText((*d)->DialContext(setup.Context, "tcp", S("1.2.3.4:80")).Err()),
            "detour to an empty direct outbound makes no sense");
  // The dialer copies this flag when it is built, so the existing one would not notice the change
  // and a new one is made.
  setup.LegacyDNSDetour = true;
  d = NewWithOptions(setup);
  EXPECT_EQ(ErrText((*d)->DialContext(setup.Context, "tcp", S("1.2.3.4:80")).Err()), "dialed by direct");
  (void)manager->Remove("proxy");
  EXPECT_EQ(ErrText((*d)->DialContext(setup.Context, "tcp", S("1.2.3.4:80")).Err()), "outbound detour not found: proxy");
}

TEST(Selection, WhenTheResolvingDialerWrapsAndWithWhichTransport) {
  auto transports = std::make_shared<FakeTransportManager>();
  auto outbounds = std::make_shared<FakeOutboundManager>();
  auto ctx = service::ContextWith<adapter::DNSTransportManager>(runtime::Background(), transports);
  ctx = service::ContextWith<adapter::OutboundManager>(ctx, outbounds);
  // Starts from a fresh DialerSetup each time, so flags never carry over between cases. The fakes
  // behind ctx are shared, so transports added later affect the builds after them.
  auto build = [&](std::function<void(DialerSetup&)> set) {
    DialerSetup setup;
    setup.Context = ctx;
    set(setup);
    return NewWithOptions(setup);
  };
  auto is_resolving = [](const Result<std::shared_ptr<common::network::Dialer>>& d) {
    return d.Ok() && dynamic_cast<ResolveDialer*>(d->get()) != nullptr;
  };
  option::DomainResolveOptions resolver;
  resolver.Server = "dns-a";
  // A configured resolver alone does not cause wrapping; ResolveDestination has to be set as well.
  EXPECT_FALSE(is_resolving(build([&](auto& s) { s.Options.DomainResolver = resolver; })));
  // Here the name is left for outbound "x" to handle. That outbound is not registered, which does
  // not matter while building.
  EXPECT_FALSE(is_resolving(build([&](auto& s) {
    s.ResolveDestination = true;
    s.Options.Detour = "x";
  })));
  EXPECT_TRUE(is_resolving(build([&](auto& s) {
    s.ResolveDestination = true;
    s.ResolveThroughDetour = true;
    s.Options.Detour = "x";
  })));
  // No transport is registered at this point, so an ordinary dialer fails while being built and
  // not on its first dial.
  EXPECT_EQ(ErrText(build([&](auto& s) {
                      s.ResolveDestination = true;
                      s.Options.DomainResolver = resolver;
                    }).Err()),
            "domain resolver not found: dns-a");
  // A DNS transport passes the tag on, even before that transport exists.
  EXPECT_TRUE(is_resolving(build([&](auto& s) {
    s.ResolveDestination = true;
    s.ForDNSTransport = true;
    s.Options.DomainResolver = resolver;
  })));
  EXPECT_EQ(ErrText(build([&](auto& s) {
                      s.ResolveDestination = true;
                      s.ForDNSTransport = true;
                    }).Err()),
            "missing domain resolver for domain server address");
  // One transport: it is used; three and RequireResolver: refused.
  transports->transports = {std::make_shared<FakeTransport>("only")};
  auto one = build([&](auto& s) { s.ResolveDestination = true; });
  ASSERT_TRUE(is_resolving(one));
  EXPECT_EQ(dynamic_cast<ResolveDialer*>(one->get())->QueryOptions().Transport, transports->transports[0]);
  transports->transports.push_back(std::make_shared<FakeTransport>("b"));
  transports->transports.push_back(std::make_shared<FakeTransport>("c"));
  EXPECT_EQ(ErrText(build([&](auto& s) {
                      s.ResolveDestination = true;
                      s.RequireResolver = true;
                    }).Err()),
            "missing domain resolver for domain server address");
  // The same three transports without RequireResolver: building succeeds, and the query is left
  // without a chosen transport.
  auto none = build([&](auto& s) { s.ResolveDestination = true; });
  ASSERT_TRUE(is_resolving(none));
  EXPECT_EQ(dynamic_cast<ResolveDialer*>(none->get())->QueryOptions().Transport, nullptr);
  // The default resolver of the network manager.
  auto nm = std::make_shared<FakeNetworkManager>();
  // Three transports are registered by now, yet the manager's default tag matches none of them.
  // The error shows that a named default is looked up strictly and does not fall back to another
  // transport.
  nm->defaults.DomainResolver = "missing";
  auto with_nm = service::ContextWith<adapter::NetworkManager>(ctx, nm);
  DialerSetup s;
  s.Context = with_nm;
  s.ResolveDestination = true;
  EXPECT_EQ(ErrText(NewWithOptions(s).Err()), "default domain resolver not found: missing");
}

TEST(Resolve, DomainsResolveThroughTheRouterAddressesPassStraight) {
  auto router = std::make_shared<FakeDNSRouter>();
  auto transports = std::make_shared<FakeTransportManager>();
  auto ctx = service::ContextWith<adapter::DNSRouter>(runtime::Background(), router);
  ctx = service::ContextWith<adapter::DNSTransportManager>(ctx, transports);
  LoopbackServer server;
  router->answers["svc.example"] = {IP("127.0.0.1")};
  auto inner = NewDefault(ctx, {});
  ASSERT_TRUE(inner.Ok());
  // The true asks for the parallel variant, which the cast below confirms; the empty tag means no
  // transport is looked up.
  auto d = NewResolveDialer(ctx, *inner, true, "", {}, {});
  EXPECT_NE(dynamic_cast<ParallelInterfaceDialer*>(d.get()), nullptr);
  Socksaddr named;
  named.Fqdn = "svc.example";
  named.Port = server.port;
  auto conn = d->DialContext(ctx, "tcp", named);
  ASSERT_TRUE(conn.Ok()) << ErrText(conn.Err());
  (void)(*conn)->Close();
  // An address in text form is not looked up.
  auto direct = d->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port));
  ASSERT_TRUE(direct.Ok());
  // Still one lookup after two successful dials: the domain caused it and the plain address added
  // none.
  EXPECT_EQ(router->lookups.size(), 1u);
  named.Fqdn = "missing.example";
  EXPECT_EQ(ErrText(d->DialContext(ctx, "tcp", named).Err()), "lookup missing.example: no such host");

  // An unknown server tag fails every call, and nothing is dialed.
  auto bad = NewResolveDialer(ctx, *inner, false, "nope", {}, {});
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ErrText(bad->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port)).Err()),
              "domain resolver not found: nope");
  }
  // A known tag fills in the transport.
  transports->transports = {std::make_shared<FakeTransport>("dns-a")};
  auto good = NewResolveDialer(ctx, *inner, false, "dns-a", {}, {});
  (void)good->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port));
  // Read after a dial, since the tag is looked up when the dialer is used; the dial's own result
  // is irrelevant here.
  EXPECT_EQ(good->QueryOptions().Transport, transports->transports[0]);
}

TEST(Resolve, PacketsFromTheResolvedAddressReadAsFromTheDomain) {
  auto router = std::make_shared<FakeDNSRouter>();
  auto ctx = service::ContextWith<adapter::DNSRouter>(runtime::Background(), router);
  router->answers["peer.example"] = {IP("127.0.0.1")};
  auto peer = common::socket::ListenUDP(common::socket::Address::Loopback4(0));
  ASSERT_TRUE(peer.Ok());
  uint16_t peer_port = (*peer)->LocalAddress().Port();
  auto inner = NewDefault(ctx, {});
  auto d = NewResolveDialer(ctx, *inner, false, "", {}, {});
  Socksaddr named;
  named.Fqdn = "peer.example";
  named.Port = 53;
  auto conn = d->ListenPacket(ctx, named);
  ASSERT_TRUE(conn.Ok()) << ErrText(conn.Err());
  Socksaddr to = named;
  to.Port = peer_port;  // any port of the domain goes to the chosen address
  std::string hello = "hello";
  ASSERT_FALSE((*conn)->WriteTo(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), to).err);
  uint8_t buf[64];
  common::socket::Address from;
  // from receives the sender's real socket address, which the peer needs for its reply.
  auto got = (*peer)->ReadFromAddress(common::io::Bytes(buf, sizeof buf), &from);
  ASSERT_EQ(got.n, 5u);
  ASSERT_FALSE((*peer)->WriteToAddress(common::io::ConstBytes(buf, 5), from).err);
  auto back = (*conn)->ReadFrom(common::io::Bytes(buf, sizeof buf));
  ASSERT_FALSE(back.err);
  // The reply really comes from 127.0.0.1. The connection turns that address back into the name
  // the caller used and keeps the sender's port, not the 53 it was opened with.
  EXPECT_EQ(back.addr.Fqdn, "peer.example");
  EXPECT_EQ(back.addr.Port, peer_port);
}

TEST(FastOpen, LazyConnectionErrorsAndClose) {
  option::DialerOptions o;
  o.TCPFastOpen = true;
  auto d = NewDefault(runtime::Background(), o);
  ASSERT_TRUE(d.Ok());
  auto ctx = runtime::Background();
  // Returns at once even toward a closed port; the first write reports the error.
  auto conn = (*d)->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), ClosedPort()));
  ASSERT_TRUE(conn.Ok());
  auto* slow = dynamic_cast<SlowOpenConn*>(conn->get());
  ASSERT_NE(slow, nullptr);
  EXPECT_TRUE(slow->NeedHandshake());
  // Before the first write there is no socket to put a deadline on, so the call is refused with
  // EINVAL.
  EXPECT_TRUE(common::exceptions::Is((*conn)->SetReadDeadline(runtime::MonoTime{}), common::exceptions::Errno(EINVAL)));
  std::string data = "GET";
  auto w = (*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(w.n, 0u);  // a failed first write sent nothing
  EXPECT_TRUE(common::exceptions::Is(w.err, common::exceptions::Errno(ECONNREFUSED))) << ErrText(w.err);
  uint8_t buf[8];
  // The failure of the opening write is remembered: a later read returns it at once and does not
  // wait for another write.
  EXPECT_TRUE(common::exceptions::Is((*conn)->Read(common::io::Bytes(buf, 8)).err, common::exceptions::Errno(ECONNREFUSED)));

  // Closed before any write: reads and writes fail closed, WriteTo ends quietly.
  auto closed = (*d)->DialContext(ctx, "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), ClosedPort()));
  ASSERT_TRUE(closed.Ok());
  EXPECT_FALSE((*closed)->Close());
  EXPECT_TRUE(common::exceptions::IsClosed((*closed)->Read(common::io::Bytes(buf, 8)).err));
  EXPECT_TRUE(common::exceptions::IsClosed((*closed)->Write(common::io::ConstBytes(buf, 1)).err));
  struct Discard : common::io::Writer {
    common::io::IoResult Write(common::io::ConstBytes p) override { return {p.size(), {}}; }
  } discard;
  // The copy ends with zero bytes and no error, where Read on the same closed connection reports
  // that it is closed.
  auto copied = dynamic_cast<SlowOpenConn*>(closed->get())->WriteTo(discard);
  EXPECT_EQ(copied.n, 0u);
  EXPECT_FALSE(copied.err);
}

TEST(FastOpen, ReadBeforeWriteWaitsAndTheFirstWriteOpens) {
  option::DialerOptions o;
  o.TCPFastOpen = true;
  auto d = NewDefault(runtime::Background(), o);
  LoopbackServer server;
  auto conn = (*d)->DialContext(runtime::Background(), "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port));
  ASSERT_TRUE(conn.Ok());
  std::atomic<bool> read_done{false};
  std::string got;
  // Reads on another thread because a read before the first write blocks until the connection is
  // opened. got is a plain string, so it may be looked at only after the join.
  std::thread reader([&] {
    uint8_t buf[16];
    auto r = (*conn)->Read(common::io::Bytes(buf, sizeof buf));
    got.assign(reinterpret_cast<char*>(buf), r.n);
    read_done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(read_done);
  // An empty first write opens the connection without opening data.
  auto w = (*conn)->Write(common::io::ConstBytes());
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err) << ErrText(w.err);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mu);
    return !server.accepted.empty();
  }));
  std::shared_ptr<common::socket::StreamConn> peer;
  {
    // Copies the pointer under the lock and uses it outside, so the accept thread is not held up
    // during the exchange.
    std::lock_guard lock(server.mu);
    peer = server.accepted[0];
  }
  ASSERT_FALSE(peer->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("pong"), 4)).err);
  reader.join();
  EXPECT_EQ(got, "pong");
  // The same call gives EINVAL on a connection that has not been opened; here it reaches a real
  // socket.
  EXPECT_FALSE((*conn)->SetReadDeadline(runtime::MonoTime{}));
  EXPECT_EQ((*conn)->RemoteAddr().Port, server.port);
  (void)(*conn)->Close();
}

TEST(FastOpen, ConcurrentFirstWritesOpenOnce) {
  option::DialerOptions o;
  o.TCPFastOpen = true;
  auto d = NewDefault(runtime::Background(), o);
  LoopbackServer server;
  auto conn = (*d)->DialContext(runtime::Background(), "tcp", common::metadata::SocksaddrFrom(IP("127.0.0.1"), server.port));
  ASSERT_TRUE(conn.Ok());
  // Both threads may find the connection unopened. One write has to do the opening while the other
  // waits and then sends its byte over the same connection, so each must report 1.
  std::thread a([&] { EXPECT_EQ((*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("A"), 1)).n, 1u); });
  std::thread b([&] { EXPECT_EQ((*conn)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>("B"), 1)).n, 1u); });
  a.join();
  b.join();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(server.mu);
    return !server.accepted.empty();
  }));
  std::shared_ptr<common::socket::StreamConn> peer;
  {
    std::lock_guard lock(server.mu);
    // Had both writes opened a connection of their own, a second one could appear here, and the
    // single peer below would not receive both bytes.
    EXPECT_EQ(server.accepted.size(), 1u);
    peer = server.accepted[0];
  }
  (void)peer->SetReadDeadline(runtime::SystemClock().Now() + 2s);
  std::string got;
  uint8_t buf[4];
  // TCP may deliver the two bytes together or apart, so reading goes on until both are in. The 2 s
  // deadline ends the loop if one never comes.
  while (got.size() < 2) {
    auto r = peer->Read(common::io::Bytes(buf, sizeof buf));
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  // Either thread may write first, so "BA" is as valid as "AB"; sorting removes the difference.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "AB");
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace velkor::dialer
