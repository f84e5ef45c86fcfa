/*
 * Runs the SOCKS4, 4a and 5 code over real loopback sockets and socket pairs and compares what
 * crosses them with bytes written as hex. Server cases queue the client's bytes, run
 * HandleConnectionEx and check its error, its reply and what reached a RecordingHandler. Client
 * cases queue the server's whole answer in a PairDialer before the dial, so a single thread can
 * play both ends. UDP ASSOCIATE needs a second thread, because its handshake blocks until the
 * first accepted datagram, and the results it stores may be read once that thread is joined.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/socket/socket.h"
#include "common/socks/association.h"
#include "common/socks/client.h"
#include "common/socks/handshake.h"
#include "common/socks/lazy_conn.h"
#include "runtime/task.h"

namespace velkor::common::socks {
namespace {

using metadata::ParseSocksaddr;
using metadata::Socksaddr;

// The high nibble goes first, so the text keeps wire order: the byte 0x5a becomes "5a".
std::string Hex(io::ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
std::string Hex(const std::string& s) { return Hex(io::AsBytes(s)); }

// Takes two digits at a time, "0050" giving the bytes 0x00 and 0x50. An odd last digit is dropped,
// and a pair that doesn't start with a number makes std::stoi throw.
std::string Unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

// ASSERT leaves this helper alone on a failed write; the calling test carries on.
void Send(network::Conn& c, const std::string& bytes) { ASSERT_FALSE(c.Write(io::AsBytes(bytes)).err); }

// Everything the peer writes until it closes or goes quiet for 300 ms.
std::string Drain(network::Conn& c) {
  // The cap is 64 reads of 512 bytes, 32768 in all, so a peer that never stops writing can't hang
  // the test. The deadline is set again before each read, which makes it measure silence and not
  // the total time.
  std::string out;
  uint8_t b[512];
  for (int i = 0; i < 64; ++i) {
    (void)c.SetReadDeadline(runtime::SystemClock().Now() + std::chrono::milliseconds(300));
    auto r = c.Read(b);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  (void)c.SetReadDeadline(network::kNoDeadline);
  // The deadline is lifted by now; left in place, it could make a later read on the same
  // connection fail by timeout.
  return out;
}

// Waits without a limit for n bytes. On an early end the string is cut to what arrived, so a
// comparison in the caller fails too.
std::string ReadN(network::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = io::ReadFull(c, io::Bytes(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(r.err) << r.err.String();
  s.resize(r.n);
  return s;
}

// A handler call sets exactly one of conn and packet. Both stay null when the handshake ended
// before reaching the handler.
struct Recorded {
  std::shared_ptr<network::Conn> conn;
  std::shared_ptr<network::PacketConn> packet;
  Socksaddr destination;
  std::optional<std::string> user;
};

// Holding the connection in `got` keeps it open after the handshake returns. A second call would
// overwrite the first, and the close handler is never run.
class RecordingHandler : public HandlerEx {
 public:
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler) override {
    got = {std::move(conn), nullptr, destination, auth::UserFromContext(ctx)};
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination, network::CloseHandler) override {
    got = {nullptr, std::move(conn), destination, auth::UserFromContext(ctx)};
  }
  Recorded got;
};

// SOCKS4 sends a user name but no password, so the empty ones matter: bob passes there, alice
// doesn't, and carol does because one of her two entries is empty.
std::shared_ptr<auth::Authenticator> Users() {
  return auth::NewAuthenticator({{"alice", "secret"}, {"bob", ""}, {"carol", "x"}, {"carol", ""}});
}

// One handshake over a Unix stream pair: the client's bytes are sent first.
struct ServerRun {
  Error err;
  std::string reply;
  Recorded got;
  std::shared_ptr<socket::StreamConn> client;
};

// Null users means no authentication is asked for. On failure `reply` holds what the client
// received; on success it stays empty, since the reply to a CONNECT is still outstanding.
ServerRun Handshake(const std::string& client_bytes, std::shared_ptr<auth::Authenticator> users,
                    const HandshakeOptions& options = {}) {
  auto pair = socket::StreamPair();
  EXPECT_TRUE(pair.Ok());
  auto [client, server] = *pair;
  // Must come before the handshake, which runs on this same thread and would otherwise wait for
  // bytes nobody sends.
  Send(*client, client_bytes);
  RecordingHandler handler;
  bufio::BufferedReader reader(server);
  ServerRun run;
  run.err = HandleConnectionEx(runtime::Background(), server, reader, users, handler, nullptr, nullptr, {}, options);
  // Closing the server's end lets Drain stop at the end of the stream instead of sitting out its
  // 300 ms.
  if (run.err) (void)server->Close();
  run.got = handler.got;
  run.client = client;
  if (!run.got.conn) {
    run.reply = Drain(*client);
  }
  return run;
}

TEST(SocksServer, Handshakes) {
  struct Case {
    // More than a label: a name that starts with "socks4" makes the loop put the version byte 4 in
    // front of `wire`.
    const char* name;
    std::string wire;
    bool users;
    // Compared only when `err` is set.
    std::string reply_hex;
    std::string err;  // empty: handed to the handler
    std::string destination = "";
    std::string user = "";
  } cases[] = {
      {"bad version", "47455420", false, "", "invalid argument"},
      {"socks5 without users takes any method", "0501020501000301610050", false, "0500", "", "a:80"},
      {"socks5 users refuse method 0", "050100", true, "05ff", "socks5: no acceptable authentication method"},
      {"socks5 wrong password", "05010201" "05616c696365" "0377726f", true, "05020101",
       "socks5: authentication failed, username=alice"},
      {"socks5 good password", "05010201" "05616c696365" "06736563726574" "050100017f0000010016", true, "0502" "0100",
       "", "127.0.0.1:22", "alice"},
      {"socks5 bind", "050100" "050200017f0000010016", false, "0500" "05070001000000000000",
       "socks5: unsupported command 2"},
      {"socks5 unknown address type", "050100" "0501000201", false, "0500", "unknown address family: 2"},
      {"socks4 user with empty password", "01005001020304" "626f6200", true, "", "", "1.2.3.4:80", "bob"},
      {"socks4 user with another empty password", "01005001020304" "6361726f6c00", true, "", "", "1.2.3.4:80",
       "carol"},
      {"socks4 user with a password", "01005001020304" "616c69636500", true, "005b000000000000",
       "socks4: authentication failed, username=alice"},
      {"socks4 without users", "01005001020304" "7a00", false, "", "", "1.2.3.4:80", "z"},
      {"socks4a", "010050000000ff" "00" "6578616d706c652e636f6d00", false, "", "", "example.com:80", ""},
      {"socks4 bind", "02005001020304" "00", false, "005b000000000000", "socks4: unsupported command 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = Unhex(c.wire);
    // Version byte 4 for the socks4 cases is part of the first byte.
    if (std::string(c.name).rfind("socks4", 0) == 0) wire = std::string(1, 4) + wire;
    ServerRun run = Handshake(wire, c.users ? Users() : nullptr);
    EXPECT_EQ(run.err.Text(), c.err);
    // A failed handshake is judged by its reply and by the handler never being called; destination
    // and user have no meaning there.
    if (!c.err.empty()) {
      EXPECT_EQ(Hex(run.reply), c.reply_hex);
      EXPECT_FALSE(run.got.conn);
      continue;
    }
    ASSERT_TRUE(run.got.conn);
    EXPECT_EQ(run.got.destination.String(), c.destination);
    if (c.user.empty()) {
      // A missing user and an empty one both count as anonymous, as in the socks4a case, whose
      // user field is empty.
      EXPECT_TRUE(!run.got.user || run.got.user->empty());
    } else {
      EXPECT_EQ(run.got.user.value_or(""), c.user);
    }
  }
}

// The reply of a CONNECT waits for the report of the outbound side.
TEST(SocksServer, LazyReplies) {
  // The third reply byte 5 for ECONNREFUSED is found even through the "dial tcp" wrapper,
  // ENETUNREACH gives 3, and an error with no errno gives the general 1. SOCKS4 has the single
  // refusal code 5b for its case.
  struct Case {
    uint8_t version;
    Error failure;
    std::string reply_hex;
  } cases[] = {
      {5, exceptions::Cause(exceptions::Errno(ECONNREFUSED), "dial tcp"), "05050001000000000000"},
      {5, exceptions::Errno(ENETUNREACH), "05030001000000000000"},
      {5, exceptions::New("no route rule"), "05010001000000000000"},
      {4, exceptions::Errno(ECONNREFUSED), "005b000000000000"},
  };
  for (const auto& c : cases) {
    auto [client, server] = *socket::StreamPair();
    auto lazy = NewLazyConn(server, c.version);
    // The failure goes in through the same helper that closes the connection, so the reply has to
    // be written before the close for Drain to see it.
    EXPECT_FALSE(network::CloseOnHandshakeFailure(lazy.get(), nullptr, c.failure).IsNil());
    EXPECT_EQ(Hex(Drain(*client)), c.reply_hex);
  }

  // A read before any report answers with the server's own address; later
  // reports write nothing.
  auto listener = *socket::ListenTCP(*socket::Address::Parse("127.0.0.1", 0));
  // Connecting before Accept works on one thread, because the kernel completes the connection in
  // the listener's backlog.
  auto client = *socket::DialTCP(listener->LocalAddress());
  auto server = *listener->Accept();
  auto lazy = NewLazyConn(server, 5);
  // With this byte already waiting, the Read below can return at once after it has sent the reply.
  Send(*client, "x");
  uint8_t b[1];
  EXPECT_EQ(lazy->Read(b).n, 1u);
  // Four header bytes, four of IPv4 address and two of port.
  std::string reply = ReadN(*client, 10);
  uint16_t port = listener->LocalAddress().Port();
  // The port is high byte first: 8080 is 0x1f90 and would show as "1f90".
  EXPECT_EQ(Hex(reply), "050000017f000001" + Hex(std::string{char(port >> 8), char(port & 255)}));
  // With the reply out, reads need nothing more from the wrapper, so it may be bypassed.
  EXPECT_TRUE(lazy->ReaderReplaceable());
  EXPECT_FALSE(lazy->ConnHandshakeSuccess(client.get()));
  // A late success is accepted silently, while a late failure is turned down, as the client has
  // already been told the connection is up.
  EXPECT_EQ(lazy->HandshakeFailure(exceptions::New("late")).Text(), "invalid argument");
  // If either late report had written something, the client's next byte would not be "y".
  Send(*server, "y");
  EXPECT_EQ(ReadN(*client, 1), "y");
}

// Bytes a client sends right behind its request are not lost.
TEST(SocksServer, EarlyDataKept) {
  // The buffered reader may take "hello" in together with the request, and that reader is gone
  // once Handshake returns. The connection handed over must therefore give those bytes back
  // itself.
  ServerRun run = Handshake(Unhex("050100" "050100017f0000010016") + "hello", nullptr);
  ASSERT_TRUE(run.got.conn);
  EXPECT_EQ(ReadN(*run.got.conn, 5), "hello");
}

// The server thread writes `handler` and `err` through a reference, so join `server` before
// reading them and before this object goes away.
struct Associated {
  std::shared_ptr<socket::StreamConn> control;
  std::shared_ptr<socket::UDPConn> udp;
  socket::Address relay;
  std::thread server;
  RecordingHandler handler;
  Error err;
};

// UDP ASSOCIATE over loopback; the handshake runs on its own thread because
// it waits for the first datagram.
void Associate(Associated& a, runtime::Duration first_packet_timeout = std::chrono::seconds(30),
               HandshakeOptions options = {}) {
  auto listener = *socket::ListenTCP(*socket::Address::Parse("127.0.0.1", 0));
  a.control = *socket::DialTCP(listener->LocalAddress());
  auto server = *listener->Accept();
  // Overrides whatever limit the caller's options carried.
  options.first_packet_timeout = first_packet_timeout;
  // The socket and options are copied into the thread, because Associate returns while the
  // handshake is still waiting.
  a.server = std::thread([&a, server, options] {
    bufio::BufferedReader reader(server);
    a.err = HandleConnectionEx(runtime::Background(), server, reader, nullptr, a.handler, nullptr, nullptr,
                               server->RemoteAddr(), options);
    if (a.err) (void)server->Close();
  });
  // An all-zero address and port leave open where the datagrams will come from.
  Send(*a.control, Unhex("050100" "05030001000000000000"));
  // Two bytes choose the method and ten answer the request. This arrives before any datagram is
  // sent, since the client needs the relay's port from it.
  std::string reply = ReadN(*a.control, 2 + 10);
  ASSERT_EQ(Hex(reply.substr(0, 10)), "0500" "05000001" "7f000001");
  // The uint8_t casts stop a byte above 0x7f from being sign-extended: 0x1f and 0x90 give 0x1f90 =
  // 8080.
  uint16_t port = static_cast<uint16_t>(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
  a.relay = *socket::Address::Parse("127.0.0.1", port);
  a.udp = *socket::ListenUDP(*socket::Address::Parse("127.0.0.1", 0));
}

TEST(SocksServer, UDPAssociate) {
  Associated a;
  Associate(a);
  // Another IP address than the client's is dropped, and so is a fragment.
  auto stranger = *socket::ListenUDP(*socket::Address::Parse("127.0.0.2", 0));
  // The header is two reserved bytes, the fragment number, address type 1, four address bytes and
  // the port, 0x0035 = 53. This one is well formed, so only its sender can be the reason to drop
  // it.
  ASSERT_FALSE(stranger->WriteToAddress(io::AsBytes(Unhex("000000017f0000020035") + "evil"), a.relay).err);
  // Sent from the right address but with fragment number 1.
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("000001017f0000030035") + "frag"), a.relay).err);
  // The first acceptable datagram, and the one that lets the handshake thread finish.
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("00000001010101010035") + "query"), a.relay).err);
  a.server.join();
  ASSERT_FALSE(a.err) << a.err.String();
  ASSERT_TRUE(a.handler.got.packet);
  EXPECT_EQ(a.handler.got.destination.String(), "1.1.1.1:53");
  auto packet = a.handler.got.packet;
  auto b = buf::NewPacket();
  // The handshake has already looked at this datagram to learn the destination, yet its payload
  // must still come out of the first read.
  auto from = packet->ReadPacket(*b);
  ASSERT_TRUE(from.Ok());
  EXPECT_EQ(from->String(), "1.1.1.1:53");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->Bytes().data()), b->Len()), "query");

  // The answer goes back to the client with the origin in front.
  auto answer = buf::NewSize(kAssociateHeadroom + 16);
  // Starts the payload at an offset, leaving space in front for the address header.
  answer->Resize(kAssociateHeadroom, 0);
  (void)answer->WriteString("answer");
  ASSERT_FALSE(packet->WritePacket(std::move(answer), ParseSocksaddr("1.1.1.1:53")));
  uint8_t got[64];
  socket::Address sender;
  auto r = a.udp->ReadFromAddress(got, &sender);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Hex(io::ConstBytes(got, r.n)), "00000001010101010035" + Hex("answer"));

  // The control connection's close ends the association.
  (void)a.control->Close();
  auto again = buf::NewPacket();
  // Nothing was closed on the UDP side, so this read can end only because the association noticed
  // the control connection's close.
  EXPECT_FALSE(packet->ReadPacket(*again).Ok());
}

TEST(SocksServer, FirstDatagramTimeLimit) {
  Associated a;
  // No datagram follows, so the wait runs out after 50 ms and the handler is never called.
  Associate(a, std::chrono::milliseconds(50));
  a.server.join();
  EXPECT_EQ(a.err.Text(), "socks5: read first packet: i/o timeout");
  EXPECT_FALSE(a.handler.got.packet);
}

TEST(SocksServer, FirstDatagramWaitEndsWithControl) {
  Associated a;
  // Uses the default limit of 30 s, far longer than the close below should need to end the wait.
  Associate(a);
  (void)a.control->Close();
  a.server.join();
  // Only the prefix is compared; the reason after it is left open.
  EXPECT_TRUE(a.err.Text().rfind("socks5: read first packet: ", 0) == 0) << a.err.String();
}

// True means refuse. A domain name isn't an IP, so it passes without being resolved.
bool RefuseLoopback(const Socksaddr& d) { return d.IsIP() && d.Addr.IsLoopback(); }

// A refused CONNECT gets "not allowed" in its version's words; an
// association's datagrams to a refused destination are dropped.
TEST(SocksServer, RefusedDestinations) {
  HandshakeOptions options;
  options.refuse_destination = RefuseLoopback;
  struct Case {
    std::string wire, reply_hex, err;
  } cases[] = {
      {"05010005" "0100017f0000010016", "0500" "05020001000000000000", "socks5: destination not allowed: 127.0.0.1:22"},
      {"0401" "0016" "7f000001" "00", "005b000000000000", "socks4: destination not allowed: 127.0.0.1:22"},
  };
  for (const auto& c : cases) {
    ServerRun run = Handshake(Unhex(c.wire), nullptr, options);
    EXPECT_EQ(run.err.Text(), c.err);
    EXPECT_EQ(Hex(run.reply), c.reply_hex);
    EXPECT_FALSE(run.got.conn);
  }
  EXPECT_TRUE(Handshake(Unhex("050100" "050100010a0000010016"), nullptr, options).got.conn);

  Associated a;
  Associate(a, std::chrono::seconds(30), options);
  // One refused datagram comes before the first good one and another between the two, so both the
  // handshake's wait and the later reads have to skip one.
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("000000017f0000010035") + "inside"), a.relay).err);
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("00000001010101010035") + "first"), a.relay).err);
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("000000017f0000010035") + "inside"), a.relay).err);
  ASSERT_FALSE(a.udp->WriteToAddress(io::AsBytes(Unhex("00000001010101010035") + "second"), a.relay).err);
  a.server.join();
  ASSERT_FALSE(a.err) << a.err.String();
  ASSERT_TRUE(a.handler.got.packet);
  EXPECT_EQ(a.handler.got.destination.String(), "1.1.1.1:53");
  auto packet = a.handler.got.packet;
  // ReadPacket passes over the refused datagram without an error: the second read gives "second",
  // not "inside".
  for (const char* want : {"first", "second"}) {
    auto b = buf::NewPacket();
    auto from = packet->ReadPacket(*b);
    ASSERT_TRUE(from.Ok());
    EXPECT_EQ(from->String(), "1.1.1.1:53");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->Bytes().data()), b->Len()), want);
  }
  (void)a.control->Close();
}

// A client that stalls anywhere in its handshake is cut off at the limit; one
// that completes it keeps its stream with no limit left on it.
TEST(SocksServer, HandshakeTimeLimit) {
  HandshakeOptions options;
  options.handshake_timeout = std::chrono::milliseconds(50);
  // The stalls are: nothing sent, a version alone, a method count without its method, a password
  // message cut after the name's length, and a bare SOCKS4 version. The fourth gets that far only
  // because Users() makes the server accept method 2.
  for (const char* partial : {"", "05", "0501", "050102" "0105", "04"}) {
    SCOPED_TRACE(partial);
    ServerRun run = Handshake(Unhex(partial), Users(), options);
    EXPECT_TRUE(exceptions::IsTimeout(run.err)) << run.err.String();
    EXPECT_FALSE(run.got.conn);
  }
  ServerRun done = Handshake(Unhex("050100" "050100010a0000010016"), nullptr, options);
  ASSERT_TRUE(done.got.conn);
  // Past the handshake's limit, the stream still reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The sleep above is more than twice the 50 ms limit, so a deadline left on the stream would
  // have expired and failed this read.
  Send(*done.client, "late");
  EXPECT_EQ(ReadN(*done.got.conn, 4), "late");
}

// The control connection's watch task cannot start: the association ends
// at once with the reason, and the process goes on.
TEST(SocksServer, AssociationWhoseTaskCannotStart) {
  // The hook returns an errno to fail a start, or 0 to let it go ahead, and picks its task by
  // name. The handshake's own std::thread doesn't go through it.
  runtime::SetStartFaultForTesting([](const runtime::TaskOptions& o) { return o.name == "socks-control" ? EAGAIN : 0; });
  Associated a;
  Associate(a);
  a.server.join();
  // Cleared only after the join, because the task is started on the handshake's thread, and before
  // the checks, so later tests start tasks normally.
  runtime::SetStartFaultForTesting(nullptr);
  EXPECT_EQ(a.err.Text(), "socks5: associate: create task: " + exceptions::Errno(EAGAIN).Text());
  EXPECT_FALSE(a.handler.got.packet);
}

// The relay datagram codec over a connected UDP pair.
TEST(SocksAssociation, Datagrams) {
  auto [peer, local] = *socket::DatagramPair();
  auto [ctl_a, ctl_b] = *socket::StreamPair();
  // The association takes over ctl_a as well; ctl_b stays here to observe its closing.
  auto assoc = NewAssociatePacketConn(local, ParseSocksaddr("9.9.9.9:1"), ctl_a);

  ASSERT_FALSE(assoc->WriteTo(io::AsBytes("abcd"), ParseSocksaddr("10.0.0.1:53")).err);
  uint8_t got[64];
  auto r = peer->Read(got);
  EXPECT_EQ(Hex(io::ConstBytes(got, r.n)), "000000010a0000010035" + Hex("abcd"));

  // One byte is too short for a header. The read reports it, and the association stays usable for
  // the next datagram.
  ASSERT_FALSE(peer->Write(io::AsBytes(Unhex("00"))).err);
  uint8_t p[64];
  EXPECT_EQ(assoc->ReadFrom(p).err.Text(), "socks5: invalid packet");
  ASSERT_FALSE(peer->Write(io::AsBytes(Unhex("000000010808080800350000"))).err);
  auto rf = assoc->ReadFrom(p);
  ASSERT_FALSE(rf.err);
  // The datagram has 12 bytes: 10 of header and 2 of payload, which alone count in n.
  EXPECT_EQ(rf.n, 2u);
  EXPECT_EQ(rf.addr.String(), "8.8.8.8:53");
  // Write answers the address of the latest read.
  ASSERT_FALSE(assoc->Write(io::AsBytes("z")).err);
  r = peer->Read(got);
  EXPECT_EQ(Hex(io::ConstBytes(got, r.n)), "00000001080808080035" + Hex("z"));

  ASSERT_FALSE(assoc->Close());
  uint8_t one[1];
  EXPECT_TRUE(ctl_b->Read(one).err);  // the control connection went with it
}

// A scripted SOCKS server on the other end of a stream pair made up front,
// so that its answer can be queued before the dial.
class PairDialer : public network::Dialer {
 public:
  // `mine` goes to the client under test, while the test reads and writes `peer`.
  PairDialer() {
    auto [a, b] = *socket::StreamPair();
    mine = a;
    peer = b;
  }
  Result<std::shared_ptr<network::Conn>> DialContext(const runtime::Context&, std::string_view network,
                                                     const Socksaddr& destination) override {
    // Counts TCP and UDP dials alike, so zero proves that the client never tried to connect.
    ++dials;
    // Each UDP dial gets a fresh pair, with the far end kept in `udp_peer` so that it stays open.
    // TCP dials all return the same stream, which makes a dialer good for one client connection.
    if (network == "udp") {
      udp_destination = destination;
      auto [a, b] = *socket::DatagramPair();
      udp_peer = b;
      return std::shared_ptr<network::Conn>(a);
    }
    return std::shared_ptr<network::Conn>(mine);
  }
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const runtime::Context&, const Socksaddr&) override {
    // An error here means that a client opening its UDP side this way, instead of by DialContext,
    // would fail its test.
    return exceptions::New("unused");
  }
  int dials = 0;
  std::shared_ptr<network::Conn> mine;
  std::shared_ptr<network::Conn> peer;
  std::shared_ptr<network::Conn> udp_peer;
  Socksaddr udp_destination;
};

struct ClientRun {
  Error err;
  std::string sent;
};

// Queues the server's answer, runs one dial and records what the client sent.
ClientRun Dial(Version version, std::string user, std::string network, Socksaddr destination,
               const std::string& answer) {
  auto dialer = std::make_shared<PairDialer>();
  // The password is "pw" throughout; an empty user is what makes the client offer method 0 only.
  auto client = NewClient(dialer, ParseSocksaddr("127.0.0.1:1080"), version, std::move(user), "pw");
  // Holds the answers to all steps at once, and the client takes them from the stream one by one.
  Send(*dialer->peer, answer);
  ClientRun run;
  auto conn = client->DialContext(runtime::Background(), network, destination);
  run.err = conn.Ok() ? Error() : conn.Err();
  // Closing lets Drain reach the end of the stream without waiting for silence.
  if (conn.Ok()) (void)(*conn)->Close();
  run.sent = Drain(*dialer->peer);
  return run;
}

TEST(SocksClient, Handshakes) {
  struct Case {
    const char* name;
    Version version;
    std::string user;
    std::string network;
    std::string destination;
    std::string answer_hex;
    std::string sent_hex;
    std::string err;
  } cases[] = {
      {"socks5 no user", Version::kSocks5, "", "tcp4", "1.2.3.4:80", "0500" "05000001000000000000",
       "050100" "05010001010203040050", ""},
      {"socks5 user", Version::kSocks5, "u", "tcp", "1.2.3.4:80", "0502" "0100" "05000001000000000000",
       "050102" "0101750270770501000101020304" "0050", ""},
      {"socks5 refused method", Version::kSocks5, "", "tcp", "1.2.3.4:80", "05ff", "050100",
       "socks5: unsupported auth method: 255"},
      {"socks5 bad password", Version::kSocks5, "u", "tcp", "1.2.3.4:80", "0502" "0101", "050102" "01017502" "7077",
       "socks5: incorrect user name or password"},
      {"socks5 rejected", Version::kSocks5, "", "tcp", "1.2.3.4:80", "0500" "05020001000000000000",
       "050100" "05010001010203040050", "socks5: request rejected, code=2"},
      {"socks4a name", Version::kSocks4A, "", "tcp", "example.com:80", "005a000000000000",
       "04010050000000010065" "78616d706c652e636f6d00", ""},
      {"socks4 rejected", Version::kSocks4, "", "tcp", "1.2.3.4:80", "005b000000000000", "040100500102030400",
       "socks4: request rejected, code= 91"},
      {"socks4 resolves names", Version::kSocks4, "", "tcp", "localhost:80", "005a000000000000",
       "04010050" "7f000001" "00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun run = Dial(c.version, c.user, c.network, ParseSocksaddr(c.destination), Unhex(c.answer_hex));
    EXPECT_EQ(run.err.Text(), c.err);
    EXPECT_EQ(Hex(run.sent), c.sent_hex);
  }
}

TEST(SocksClient, RefusedBeforeDialing) {
  struct Case {
    Version version;
    std::string network;
    // The network's trailing digit is gone from the message: "ip4" is reported as "ip".
    std::string err;
  } cases[] = {
      {Version::kSocks4A, "udp", "socks4: udp unsupported"},
      {Version::kSocks5, "ip4", "unknown network: ip"},
      {Version::kSocks5, "unix", "unknown network: unix"},
  };
  for (const auto& c : cases) {
    auto dialer = std::make_shared<PairDialer>();
    auto client = NewClient(dialer, ParseSocksaddr("127.0.0.1:1080"), c.version, "", "");
    auto conn = client->DialContext(runtime::Background(), c.network, ParseSocksaddr("1.2.3.4:53"));
    EXPECT_EQ(conn.Err().Text(), c.err);
    // These refusals depend on the arguments alone, so they must come before a connection is
    // opened.
    EXPECT_EQ(dialer->dials, 0);
  }
  // The parser is case-sensitive: "4a" is known, "4A" isn't.
  EXPECT_EQ(ParseVersion("4A").Err().Text(), "unknown socks version: 4A");
  EXPECT_FALSE(ParseVersion("").Ok());
  EXPECT_EQ(VersionString(*ParseVersion("4a")), "4a");
}

TEST(SocksClient, AssociateAddresses) {
  struct Case {
    std::string destination;
    std::string request_hex;
  } cases[] = {
      {"192.168.1.10:53", "050300" "04" + std::string(30, '0') + "01" "0000"},
      {"[fd00::1]:53", "050300" "017f000001" "0000"},
      {"8.8.8.8:53", "050300" "0100000000" "0000"},
      {"[2001:4860::8888]:53", "050300" "04" + std::string(32, '0') + "0000"},
      {"example.com:53", "050300" "04" + std::string(32, '0') + "0000"},
      {"127.0.0.1:53", "050300" "04" + std::string(32, '0') + "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    ClientRun run = Dial(Version::kSocks5, "", "udp", ParseSocksaddr(c.destination),
                         Unhex("0500" "050000017f0000010035"));
    EXPECT_FALSE(run.err) << run.err.String();
    EXPECT_EQ(Hex(run.sent), "050100" + c.request_hex);
  }
}

TEST(SocksClient, AssociationClosesControl) {
  auto dialer = std::make_shared<PairDialer>();
  auto client = NewClient(dialer, ParseSocksaddr("127.0.0.1:1080"), Version::kSocks5, "", "");
  Send(*dialer->peer, Unhex("0500" "050000017f0000010035"));
  auto packet = client->ListenPacket(runtime::Background(), ParseSocksaddr("8.8.8.8:53"));
  ASSERT_TRUE(packet.Ok()) << packet.Err().String();
  // The UDP side is dialed to the address in the server's answer, 7f000001 and 0x0035 = 53, not to
  // the server's own port 1080.
  EXPECT_EQ(dialer->udp_destination.String(), "127.0.0.1:53");
  (void)(*packet)->Close();
  // Only the packet connection was closed, yet the stream ends as well after these two messages.
  EXPECT_EQ(Hex(Drain(*dialer->peer)), "050100" "05030001000000000000");
  uint8_t b[1];
  EXPECT_TRUE(dialer->peer->Read(b).err);
}

}  // namespace
}  // namespace velkor::common::socks
