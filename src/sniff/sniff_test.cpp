/*
 * Drives the sniffers through PeekStream and PeekPacket and checks the protocol, domain and client
 * they leave in a Metadata. Stream cases go through Peek, where a thread writes segments into one
 * end of a pipe while PeekStream reads the other end into a buffer. Packet cases hand over one
 * datagram directly. Time comes from a fake clock, so a deadline passes only when a test advances
 * it.
 */
#include "sniff/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/buf/buffer.h"
#include "common/pipe/pipe.h"
#include "runtime/clock.h"

namespace velkor::sniff {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& name) {
  std::ifstream f(std::string(VELKOR_SNIFF_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The order counts: the first sniffer that recognises the bytes ends the search, so each success
// also shows that no earlier sniffer claims that input.
const StreamSniffer kStreamOrder[] = {TLSClientHello, HTTPHost, StreamDomainNameQuery, BitTorrent, SSH, RDP};
const PacketSniffer kPacketOrder[] = {DomainNameQuery, QUICClientHello, STUNMessage, UTP, UDPTracker, DTLSRecord, NTP};

// Writes the segments one after another into a pipe and peeks the other end.
Error Peek(const std::vector<Bytes>& segments, Metadata& m, common::buf::Buffer& buffer, bool close = true) {
  // Nothing advances this clock, so the deadline cannot pass during Peek; the call ends by
  // recognition, end of stream, another read error or a full buffer.
  runtime::FakeClock clock;
  auto [client, server] = common::pipe::Pipe(clock);
  std::thread writer([&, client = client] {
    for (const auto& s : segments) (void)client->Write(s);
    if (close) (void)client->Close();
  });
  Error err = PeekStream(runtime::Context(), m, *server, buffer, {}, kStreamOrder, clock);
  (void)server->Close();
  // server is closed before the join so that a Write still waiting for a reader can return. In the
  // full buffer case, 8 of the 16 bytes are never read.
  writer.join();
  return err;
}

TEST(Sniff, StreamFixturesFromRealClients) {
  struct Case {
    const char* file;
    const char* protocol;
    const char* domain;
    const char* client;
  };
  for (const Case& c : {Case{"tls_openssl.bin", "tls", "example.com", ""}, Case{"tls_curl.bin", "tls", "localhost", ""},
                        Case{"tls_nosni.bin", "tls", "", ""}, Case{"http.bin", "http", "example.org", ""},
                        Case{"dns_tcp.bin", "dns", "", ""},
                        Case{"ssh.bin", "ssh", "", "OpenSSH_9.2p1 Debian-2+deb12u6"}}) {
    Bytes data = Fixture(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    // Split in two segments: the first pass fails on short data, the second
    // recognises. An SSH greeting counts up to the end of data, so it goes whole.
    size_t half = std::string_view(c.protocol) == "ssh" ? data.size() : data.size() / 2;
    auto buffer = common::buf::NewSize(4096);
    Metadata m;
    Error err = Peek({Bytes(data.begin(), data.begin() + half), Bytes(data.begin() + half, data.end())}, m, *buffer);
    ASSERT_TRUE(err.IsNil()) << c.file << ": " << err.Text();
    EXPECT_EQ(m.Protocol, c.protocol) << c.file;
    EXPECT_EQ(m.Domain, c.domain) << c.file;
    EXPECT_EQ(m.Client, c.client) << c.file;
    EXPECT_EQ(buffer->Len(), data.size()) << "bytes stay buffered";
  }
}

// The ClientHello's handshake bytes cut into records of the given sizes; an
// extra record of another type goes in after the first when interleave is set.
Bytes Refragment(const Bytes& record, const std::vector<size_t>& sizes, bool interleave = false) {
  Bytes out;
  // Handshake bytes start at 5, after one type, two version and two length bytes. The input must
  // be a single record, or a later header would be copied as handshake data.
  size_t at = 5;
  for (size_t i = 0; at < record.size(); i++) {
    // Once sizes runs out, one last record takes everything left: {100} over 300 handshake bytes
    // gives records of 100 and 200.
    size_t n = std::min(i < sizes.size() ? sizes[i] : record.size(), record.size() - at);
    // Type 22 is handshake and the length is big-endian: 300 bytes give 1, 44.
    out.insert(out.end(), {22, record[1], record[2], uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), record.begin() + at, record.begin() + at + n);
    at += n;
    if (interleave && i == 0) out.insert(out.end(), {21, 3, 3, 0, 2, 1, 0});
  }
  return out;
}

TEST(Sniff, ClientHelloOverSeveralRecords) {
  Bytes record = Fixture("tls_openssl.bin");
  ASSERT_GT(record.size(), 200u);
  // A TLS server joins handshake fragments, the smallest cuts included.
  for (const auto& sizes : std::vector<std::vector<size_t>>{{100}, {3}, {1, 1, 1, 1, 50}, {200, 60}}) {
    // With {100} the first record takes 105 bytes, so the split at 120 falls inside the second.
    // With {3} the first record cannot even hold the 4-byte handshake header.
    Bytes data = Refragment(record, sizes);
    auto buffer = common::buf::NewSize(4096);
    Metadata m;
    // In two segments: the first pass sees only part of the records.
    Error err = Peek({Bytes(data.begin(), data.begin() + 120), Bytes(data.begin() + 120, data.end())}, m, *buffer);
    ASSERT_TRUE(err.IsNil()) << sizes.size() << " cuts, first " << sizes[0] << ": " << err.Text();
    EXPECT_EQ(m.Protocol, "tls");
    EXPECT_EQ(m.Domain, "example.com");
    EXPECT_EQ(buffer->Len(), data.size()) << "bytes stay buffered";
  }
  // An alert between the fragments is no ClientHello; nor is a cut-off one.
  Bytes interleaved = Refragment(record, {100}, true);
  Bytes cut = Refragment(record, {100});
  // The last record's header now promises 10 bytes more than follow, and Peek closes the pipe, so
  // they never come.
  cut.resize(cut.size() - 10);
  for (const Bytes& bad : {interleaved, cut}) {
    auto buffer = common::buf::NewSize(4096);
    Metadata m;
    EXPECT_FALSE(Peek({bad}, m, *buffer).IsNil());
    EXPECT_TRUE(m.Protocol.empty());
  }
}

TEST(Sniff, StreamEdgeCases) {
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    std::string input;
    const char* protocol;
    const char* domain;
    const char* client;
  };
  for (const Case& c : {
           // An IPv6 host loses its brackets and port, and a host in the request target wins over
           // the Host header. The 0x13 byte has a literal of its own because a following B would
           // be read as part of the hex escape. The RDP bytes need the explicit 19, as a plain
           // literal would end at the first zero.
           Case{"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "http", "2001:db8::1", ""},
           Case{"GET http://proxy.example:81/x HTTP/1.1\r\nHost: other\r\n\r\n", "http", "proxy.example", ""},
           Case{"SSH-2.0-", "ssh", "", ""},
           Case{std::string("\x13") + "BitTorrent protocol", "bittorrent", "", ""},
           Case{std::string("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x00\x00\x00\x00", 19), "rdp",
                "", ""},
       }) {
    auto buffer = common::buf::NewSize(4096);
    Metadata m;
    ASSERT_TRUE(Peek({text(c.input)}, m, *buffer).IsNil()) << c.input;
    EXPECT_EQ(m.Protocol, c.protocol);
    EXPECT_EQ(m.Domain, c.domain);
    EXPECT_EQ(m.Client, c.client);
  }
  // Not recognised: the peer's end of stream ends the passes with the last pass's errors.
  for (std::string bad : {std::string("SSH-1.99-x\r\n"), std::string("\x00\x00", 2), std::string("hello")}) {
    auto buffer = common::buf::NewSize(4096);
    Metadata m;
    Error err = Peek({text(bad)}, m, *buffer);
    EXPECT_FALSE(err.IsNil()) << bad;
    EXPECT_TRUE(m.Protocol.empty()) << bad;
  }
  // A full buffer ends sniffing too.
  auto small = common::buf::NewSize(8);
  // The 16-byte request cannot fit in 8 bytes, and close is false, so the failure comes from the
  // full buffer and not from end of stream.
  Metadata m;
  EXPECT_FALSE(Peek({text("GET / HTTP/1.1\r\n")}, m, *small, false).IsNil());
}

TEST(Sniff, SilentClientTimesOut) {
  runtime::FakeClock clock;
  auto [client, server] = common::pipe::Pipe(clock);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    // The deadline is set when PeekStream starts, so steps taken before that do not count and the
    // ticker goes on until done. Six 50 ms steps cover the default 300 ms.
    for (int i = 0; i < 100000 && !done; ++i) {
      clock.Advance(std::chrono::milliseconds(50));
      std::this_thread::yield();
    }
  });
  auto buffer = common::buf::NewSize(4096);
  Metadata m;
  Error err = PeekStream(runtime::Context(), m, *server, *buffer, {}, kStreamOrder, clock);
  done = true;
  ticker.join();
  EXPECT_TRUE(err.Text().starts_with("read payload: ")) << err.Text();
  EXPECT_TRUE(common::exceptions::IsTimeout(err));
  EXPECT_EQ(buffer->Len(), 0u);
}

TEST(Sniff, PacketSniffers) {
  auto pkt = [](std::initializer_list<int> head, size_t size) {
    Bytes b(size, 0);
    size_t i = 0;
    // head must not be longer than size; the rest of the packet stays zero.
    for (int v : head) b[i++] = static_cast<uint8_t>(v);
    return b;
  };
  // Bytes 4 to 7 are the root delay in 16.16 fixed point: 0x00100000 is exactly 16 s and still
  // accepted, while the next packet is 1/65536 s above it.
  Bytes ntp_ok = pkt({0x23, 0, 0, 0, 0x00, 0x10, 0x00, 0x00}, 48);
  Bytes ntp_bad = pkt({0x23, 0, 0, 0, 0x00, 0x10, 0x00, 0x01}, 48);
  struct Case {
    const char* name;
    Bytes packet;
    std::string want;  // protocol, or the error text
  };
  // Several cases sit on a boundary: a STUN length of 4 with nothing after the 20-byte header, a
  // DTLS record header of 13 bytes against 12, and a well-formed DNS query whose name is 1.2.3.4.
  for (const Case& c : {
           Case{"dig", Fixture("dns_udp.bin"), "dns"},
           Case{"quic", Fixture("quic_rfc9001_initial.bin"), "quic"},
           Case{"stun", pkt({0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42}, 20), "stun"},
           Case{"stun long", pkt({0, 1, 0, 4, 0x21, 0x12, 0xa4, 0x42}, 20), "fail"},
           Case{"dtls 13", pkt({22, 0xfe, 0xfd}, 13), "dtls"},
           Case{"dtls 12", pkt({22, 0xfe, 0xfd}, 12), "fail"},
           Case{"ntp 16s", ntp_ok, "ntp"},
           Case{"ntp 16s+1", ntp_bad, "fail"},
           Case{"tracker", pkt({0, 0, 4, 0x17, 0x27, 0x10, 0x19, 0x80}, 16), "bittorrent"},
           Case{"utp", pkt({0x41, 0}, 20), "bittorrent"},
           Case{"dns ipv4 name", Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, '1', 1, '2', 1, '3', 1, '4', 0, 0, 1, 0, 1},
                "fail"},
       }) {
    Metadata m;
    Error err = PeekPacket(runtime::Context(), m, c.packet, kPacketOrder);
    EXPECT_EQ(err.IsNil() ? m.Protocol : "fail", c.want) << c.name << ": " << err.Text();
  }
  // Sniffers that all say "invalid argument" give that error once.
  Metadata none;
  const PacketSniffer plain[] = {STUNMessage, DTLSRecord, NTP};
  EXPECT_EQ(PeekPacket(runtime::Context(), none, Bytes(5), plain).Text(), "invalid argument");
  Metadata m;
  EXPECT_TRUE(PeekPacket(runtime::Context(), m, Bytes{1, 2, 3}, {}).IsNil());
  // A second byte of 1 announces an extension, which would start at byte 20, just where the packet
  // ends. The utp case above has 0 there and is recognised.
  EXPECT_EQ(UTP(runtime::Context(), m, pkt({0x41, 1}, 20)).Text(), "EOF");
}

}  // namespace
}  // namespace velkor::sniff
