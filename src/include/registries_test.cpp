/*
 * Checks the registries from the outside: which words have an options record, what text a failed
 * creation carries, and that adapters can be built and closed. Routers and loggers are null
 * throughout, so the constructors reached here have to accept that. The last test also opens real
 * UDP sockets on the local machine to see who holds a port.
 */
#include "include/registries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/base64/base64.h"
#include "common/socket/socket.h"
#include "option/endpoint.h"
#include "option/inbound.h"
#include "option/outbound.h"
#include "transport/wireguard/crypto.h"

namespace velkor::include {
namespace {

TEST(Registries, WordsAndOptionRecords) {
  auto inbound = InboundRegistry();
  for (const char* word : {"tun", "direct", "socks", "http", "vrn", "ndis"}) {
    EXPECT_TRUE(inbound->CreateOptions(std::string(word)).second) << word;
  }
  // Words known to other registries, such as "wireguard" for endpoints and "resolved" for
  // services, must not be found among the inbounds, and neither must the empty word.
  for (const char* word : {"wireguard", "tcp", "resolved", ""}) {
    EXPECT_FALSE(inbound->CreateOptions(std::string(word)).second) << word;
  }
  // Finding the word is not enough: the record must also be of the type the constructor takes.
  EXPECT_NE(inbound->CreateOptions(std::string("ndis")).first.Get<option::NDISInboundOptions>(), nullptr);

  auto outbound = OutboundRegistry();
  auto [stub, found] = outbound->CreateOptions(std::string("vrn"));
  ASSERT_TRUE(found);
  EXPECT_NE(stub.Get<option::StubOptions>(), nullptr);
  // "http" is registered as an inbound only.
  EXPECT_FALSE(outbound->CreateOptions(std::string("http")).second);
  EXPECT_TRUE(EndpointRegistry()->CreateOptions(std::string("wireguard")).second);
  EXPECT_TRUE(DNSTransportRegistry()->CreateOptions(std::string_view("dhcp")).has_value());
}

// Two kinds of failure are told apart by their exact text: a registered word reaches its
// constructor, which refuses, while an unknown word is turned down by the registry itself.
TEST(Registries, StubsAndUnknownWords) {
  auto dns = DNSTransportRegistry();
  EXPECT_EQ(dns->CreateDNSTransport(runtime::Background(), nullptr, "r", "resolved", {}).Err().Text(),
            "resolved DNS server is only supported on Linux");
  EXPECT_EQ(dns->CreateDNSTransport(runtime::Background(), nullptr, "q", "quic", {}).Err().Text(),
            "transport type not found: quic");
  EXPECT_EQ(ServiceRegistry()->Create(runtime::Background(), nullptr, "r", "resolved", {}).Err().Text(),
            "resolved service is only supported on Linux");
  EXPECT_EQ(ServiceRegistry()->Create(runtime::Background(), nullptr, "x", "ssm", {}).Err().Text(),
            "outbound type not found: ssm");
  // The bare context has no network manager. This message shows that the word leads to the real
  // tun constructor.
  EXPECT_EQ(InboundRegistry()->Create(runtime::Background(), nullptr, nullptr, "t", "tun", {}).Err().Text(),
            "missing network manager");
}

}  // namespace
}  // namespace velkor::include

namespace velkor::include {
namespace {

TEST(Registries, ProxyAdapters) {
  auto ctx = runtime::Background();
  for (const char* word : {"socks", "http"}) {
    auto made = InboundRegistry()->Create(ctx, nullptr, nullptr, "in", word, {});
    ASSERT_TRUE(made.Ok()) << word << ": " << made.Err().Text();
    EXPECT_EQ((*made)->Type(), word);
    // Close returns an error value, so false means success; an adapter that was never started must
    // still close without complaint.
    EXPECT_FALSE((*made)->Close());
  }
  option::SOCKSOutboundOptions o;
  // The version is checked at creation, before any connection is tried.
  o.Version = "5x";
  EXPECT_EQ(OutboundRegistry()->CreateOutbound(ctx, nullptr, nullptr, "out", "socks", o).Err().Text(),
            "unknown socks version: 5x");
  auto vrn = OutboundRegistry()->CreateOutbound(ctx, nullptr, nullptr, "relay", "vrn", option::StubOptions{});
  ASSERT_TRUE(vrn.Ok()) << vrn.Err().Text();
  EXPECT_EQ((*vrn)->Type(), "vrn");
  EXPECT_EQ((*vrn)->Tag(), "relay");
}

}  // namespace
}  // namespace velkor::include

namespace velkor::include {
namespace {

namespace socket = common::socket;

// The peer: a socket that takes the handshakes and never answers (a closed
// port would refuse them, and the bind would drop its connection and redial).
option::OptionsValue WireGuardOptions(uint16_t listenPort, uint16_t peerPort) {
  auto o = std::make_shared<option::WireGuardEndpointOptions>();
  o->Address = {json::badoption::Prefix{*common::netip::ParsePrefix("10.0.0.2/32")}};
  o->PrivateKey = common::base64::Encode(transport::wireguard::NewPrivateKey());
  o->ListenPort = listenPort;
  option::WireGuardPeer peer;
  peer.Address = "127.0.0.1";
  peer.Port = peerPort;
  // The private key behind this public key is dropped at once, so no one can answer the handshake.
  peer.PublicKey = common::base64::Encode(transport::wireguard::PublicKey(transport::wireguard::NewPrivateKey()));
  peer.AllowedIPs = {json::badoption::Prefix{*common::netip::ParsePrefix("10.0.0.0/24")}};
  o->Peers = {peer};
  return option::OptionsValue::Of(o);
}

// listen_port is the tunnel's local UDP port from the start on; a port that is
// taken fails the start and says which port.
TEST(Registries, WireGuardBindsItsListenPort) {
  auto ctx = runtime::Background();
  // Port 0 lets the system pick a free port, which is then read back from the socket.
  auto peer = socket::ListenUDP(socket::Address::Parse("127.0.0.1", 0).Value());
  ASSERT_TRUE(peer.Ok());
  const uint16_t peerPort = (*peer)->LocalAddress().Port();
  uint16_t port;
  {
    // Finds a free port for the tunnel. The probe is closed again before the endpoint starts, or
    // it would itself block the port.
    auto probe = socket::ListenUDP(socket::Address::Parse("0.0.0.0", 0).Value());
    ASSERT_TRUE(probe.Ok());
    port = (*probe)->LocalAddress().Port();
    (void)(*probe)->Close();
  }
  auto made = EndpointRegistry()->Create(ctx, nullptr, nullptr, "wg", "wireguard", WireGuardOptions(port, peerPort));
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  ASSERT_FALSE((*made)->Start(adapter::StartStateStart));
  // The device coming up may reopen the bind, which then makes its
  // connection again (once a second while the port is busy): bounded retries.
  bool held = false;
  // A bind that succeeds means the tunnel does not hold the port at this moment. The socket is
  // closed before the pause so that the tunnel can take the port; 100 tries with 50 ms between
  // them give it about five seconds.
  for (int i = 0; i < 100 && !held; i++) {
    auto again = socket::ListenUDP(socket::Address::Parse("0.0.0.0", port).Value());
    held = !again.Ok();
    if (again.Ok()) {
      (void)(*again)->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(held) << "port " << port << " is not held by the tunnel";
  EXPECT_FALSE((*made)->Close());

  // Serves twice: binding proves that Close released the port, and keeping the socket open creates
  // the conflict for the second endpoint.
  auto holder = socket::ListenUDP(socket::Address::Parse("0.0.0.0", port).Value());
  ASSERT_TRUE(holder.Ok()) << "the closed tunnel still holds its port";
  auto taken = EndpointRegistry()->Create(ctx, nullptr, nullptr, "wg", "wireguard", WireGuardOptions(port, peerPort));
  // Creation succeeds even with the port taken, because the port is only bound by Start.
  ASSERT_TRUE(taken.Ok()) << taken.Err().Text();
  Error err = (*taken)->Start(adapter::StartStateStart);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(err.Text().rfind("listen_port " + std::to_string(port) + ": ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  // An endpoint whose start failed must still close without an error.
  EXPECT_FALSE((*taken)->Close());
  (void)(*holder)->Close();
  (void)(*peer)->Close();
}

}  // namespace
}  // namespace velkor::include
