/*
 * Checks how the router treats ordinary, legacy and current-marker streams, and a request cut
 * short. Each test writes the client's bytes into one end of a stream pair, routes the other end,
 * and inspects what the recording router and logger received. Everything runs on one thread, so
 * the client's bytes must be written before a call that reads them.
 */
#include "common/uot/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "common/logger/logger_testing.h"
#include "common/socket/socket.h"
#include "common/uot/uot.h"

namespace velkor::common::uot {
namespace {

using logger::Level;
using netip::Addr;

// The next router: records each call and keeps what it was handed.
struct NextRouter final : adapter::ConnectionRouterEx {
  // One of conn and packet_conn is set, according to packet. Holding the pointer keeps the
  // connection alive, so a test can read from it after routing has returned.
  struct Call {
    bool packet;
    adapter::InboundContext metadata;
    std::shared_ptr<adapter::Conn> conn;
    std::shared_ptr<adapter::PacketConn> packet_conn;
  };
  void RouteConnectionEx(const runtime::Context&, std::shared_ptr<adapter::Conn> conn, adapter::InboundContext md,
                         adapter::CloseHandler) override {
    calls.push_back({false, std::move(md), std::move(conn), nullptr});
  }
  void RoutePacketConnectionEx(const runtime::Context&, std::shared_ptr<adapter::PacketConn> conn,
                               adapter::InboundContext md, adapter::CloseHandler) override {
    calls.push_back({true, std::move(md), nullptr, std::move(conn)});
  }
  std::vector<Call> calls;
};

// next and log are declared ahead of router because its initialiser uses them.
struct Fixture {
  std::shared_ptr<NextRouter> next = std::make_shared<NextRouter>();
  std::shared_ptr<logger::testing::RecordingLogger> log = std::make_shared<logger::testing::RecordingLogger>();
  Router router{next, log};
  std::shared_ptr<socket::StreamConn> client, server;
  Fixture() {
    auto pair = socket::StreamPair();
    client = pair.Value().first;
    server = pair.Value().second;
  }
  adapter::InboundContext To(std::string fqdn) {
    adapter::InboundContext md;
    md.Source = metadata::SocksaddrFrom(Addr::V4(127, 0, 0, 1), 40000);
    md.Destination.Fqdn = std::move(fqdn);
    md.Destination.Port = 443;
    return md;
  }
};

Socksaddr Dns() { return metadata::SocksaddrFrom(Addr::V4(1, 1, 1, 1), 53); }

// A failed read returns its error text as the payload, so the comparison in the test fails and
// shows the cause.
std::string ReadPayload(adapter::PacketConn& conn, Socksaddr* from) {
  auto b = buf::NewSize(2048);
  auto r = conn.ReadPacket(*b);
  if (!r.Ok()) return "error: " + r.Err().Text();
  *from = r.Value();
  return std::string(reinterpret_cast<const char*>(b->Bytes().data()), b->Bytes().size());
}

TEST(UoTRouter, OrdinaryStreamsPassThroughUntouched) {
  // A marker in another letter case is an ordinary domain.
  for (std::string fqdn : {"game.example", "UDP-OVER-STREAM.VELKOR.ARPA", "Legacy.udp-over-stream.velkor.arpa", ""}) {
    Fixture f;
    auto md = f.To(fqdn);
    f.router.RouteConnectionEx(runtime::Background(), f.server, md, nullptr);
    ASSERT_EQ(f.next->calls.size(), 1u) << fqdn;
    EXPECT_FALSE(f.next->calls[0].packet) << fqdn;
    // The same pointer must arrive, which shows that the stream was not wrapped.
    EXPECT_EQ(f.next->calls[0].conn, f.server) << fqdn;
    EXPECT_EQ(f.next->calls[0].metadata.Destination, md.Destination) << fqdn;
    // Domain is filled in by the marker branches, so an empty one shows that neither was taken.
    EXPECT_TRUE(f.next->calls[0].metadata.Domain.empty()) << fqdn;
    EXPECT_TRUE(f.log->Lines().empty()) << fqdn;
  }
}

TEST(UoTRouter, LegacyMarkerBecomesAPacketConnectionWithAddressedDatagrams) {
  Fixture f;
  f.router.RouteConnectionEx(runtime::Background(), f.server, f.To(std::string(kLegacyMagicAddress)), nullptr);
  ASSERT_EQ(f.next->calls.size(), 1u);
  const auto& call = f.next->calls[0];
  ASSERT_TRUE(call.packet);
  EXPECT_EQ(call.metadata.Destination, metadata::SocksaddrFrom(Addr::IPv4Unspecified(), 0));
  EXPECT_EQ(call.metadata.Domain, kLegacyMagicAddress);
  EXPECT_EQ(f.log->Messages(Level::kInfo), (std::vector<std::string>{"inbound legacy UoT connection"}));
  // No header: each datagram carries its own address.
  auto peer = NewConn(f.client, Request{});
  // The peer writes a frame with no request ahead of it, as a legacy client does.
  ASSERT_TRUE(peer->WriteTo(io::ConstBytes(reinterpret_cast<const uint8_t*>("hello"), 5), Dns()).Ok());
  Socksaddr from;
  EXPECT_EQ(ReadPayload(*call.packet_conn, &from), "hello");
  EXPECT_EQ(from, Dns());
}

TEST(UoTRouter, CurrentMarkerReadsTheRequestFirst) {
  struct Case {
    bool connect;
    std::string log;
  };
  for (const Case& c : {Case{true, "inbound UoT connect connection to 1.1.1.1:53"},
                        Case{false, "inbound UoT connection to 1.1.1.1:53"}}) {
    Fixture f;
    Request request{c.connect, Dns()};
    // The request and the first frame are written before routing, since RouteConnectionEx blocks
    // on this same thread until it has read the request.
    ASSERT_FALSE(WriteRequest(*f.client, request));
    // Differs from the request's destination so that the two modes can be told apart at the far
    // end.
    Socksaddr other = metadata::SocksaddrFrom(Addr::V4(192, 0, 2, 7), 9);
    auto peer = NewConn(f.client, request);
    ASSERT_TRUE(peer->WriteTo(io::ConstBytes(reinterpret_cast<const uint8_t*>("query"), 5), other).Ok());
    f.router.RouteConnectionEx(runtime::Background(), f.server, f.To(std::string(kMagicAddress)), nullptr);
    ASSERT_EQ(f.next->calls.size(), 1u);
    const auto& call = f.next->calls[0];
    ASSERT_TRUE(call.packet);
    EXPECT_EQ(call.metadata.Destination, Dns());
    EXPECT_EQ(call.metadata.Domain, kMagicAddress);
    EXPECT_EQ(f.log->Messages(Level::kInfo), (std::vector<std::string>{c.log}));
    // In connect mode every datagram goes to the request's destination.
    Socksaddr from;
    EXPECT_EQ(ReadPayload(*call.packet_conn, &from), "query");
    EXPECT_EQ(from, c.connect ? Dns() : other);
  }
}

TEST(UoTRouter, CutRequestClosesTheStreamAndRoutesNothing) {
  Fixture f;
  auto encoded = EncodeRequest(Request{true, Dns()});
  ASSERT_TRUE(encoded.Ok());
  // Half of the header, then the client is gone.
  auto bytes = encoded.Value()->Bytes();
  // Half the bytes followed by a close make the request read fail at end of stream instead of
  // waiting for more.
  ASSERT_TRUE(f.client->Write(bytes.subspan(0, bytes.size() / 2)).Ok());
  (void)f.client->Close();
  std::vector<std::string> closed;
  f.router.RouteConnectionEx(runtime::Background(), f.server, f.To(std::string(kMagicAddress)),
                             [&](const Error& err) { closed.push_back(err.Text()); });
  EXPECT_TRUE(f.next->calls.empty());
  // The recording router ignores its close handler, so this single call comes from the router's
  // own failure path.
  ASSERT_EQ(closed.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the text depends on the underlying read
  // error.
  EXPECT_EQ(closed[0].rfind("UoT read request: ", 0), 0u) << closed[0];
  auto errors = f.log->Messages(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "process connection from 127.0.0.1:40000: " + closed[0]);
  EXPECT_TRUE(f.server->Closed());
}

}  // namespace
}  // namespace velkor::common::uot
