// Protocol sniffing: recognising a connection's application protocol from
// its first bytes. Sniffers fill a Metadata, whose fields carry the names
// and types the connection metadata record uses, so the record can take
// them over field by field.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/exceptions/exceptions.h"
#include "runtime/context.h"

namespace velkor::sniff {

// What sniffing learns about one connection or flow.
struct Metadata {
  std::string Protocol;
  std::string Domain;
  std::string Client;
  // Carried between datagrams of one flow; only the QUIC sniffer uses it.
  std::any SniffContext;
};

inline constexpr const char* kProtocolDNS = "dns";
inline constexpr const char* kProtocolQUIC = "quic";

inline constexpr const char* kClientChromium = "chromium";
inline constexpr const char* kClientFirefox = "firefox";
inline constexpr const char* kClientSafari = "safari";
inline constexpr const char* kClientQUICGo = "quic-go";
inline constexpr const char* kClientUnknown = "unknown";

// "invalid argument": what a sniffer that does not recognise its input returns.
const Error& ErrInvalid();
// "need more packet for chromium QUIC connection", recognised by identity:
// the flow's next datagrams go to the QUIC sniffer alone.
const Error& ErrNeedMoreData();

// The QUIC Initial sniffer: decrypts the client's Initial packet, joins the
// CRYPTO frames into a ClientHello (over several datagrams when needed) and
// writes "quic", the server name and the client family.
Error QUICClientHello(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);

}  // namespace velkor::sniff

namespace velkor::common::io {
class Reader;
}
namespace velkor::common::network {
class Conn;
}
namespace velkor::common::buf {
class Buffer;
}
namespace velkor::runtime {
class Clock;
}

namespace velkor::sniff {

// A stream sniffer reads from a fresh reader over the bytes buffered so far.
using StreamSniffer = Error (*)(const runtime::Context&, Metadata&, common::io::Reader&);
// A packet sniffer looks at one datagram.
using PacketSniffer = Error (*)(const runtime::Context&, Metadata&, std::span<const uint8_t>);

inline constexpr std::chrono::milliseconds kDefaultPeekTimeout{300};

// Reads from conn into buffer's free space, one read per pass, and offers all
// buffered bytes to the sniffers in order until one recognises them. One
// deadline (now + timeout, 300 ms for zero) holds for the whole call. The
// bytes stay in buffer for the caller to send on.
Error PeekStream(const runtime::Context& ctx, Metadata& metadata, common::network::Conn& conn,
                 common::buf::Buffer& buffer, std::chrono::nanoseconds timeout,
                 std::span<const StreamSniffer> sniffers, runtime::Clock& clock);
// Offers one datagram to the sniffers in order; all errors combined when none
// recognises it. No sniffers: success.
Error PeekPacket(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet,
                 std::span<const PacketSniffer> sniffers);

// Stream sniffers.
Error TLSClientHello(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);
Error HTTPHost(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);
Error StreamDomainNameQuery(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);
Error BitTorrent(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);
Error SSH(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);
Error RDP(const runtime::Context& ctx, Metadata& metadata, common::io::Reader& reader);

// Packet sniffers (QUICClientHello is above).
Error DomainNameQuery(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);
Error STUNMessage(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);
Error UTP(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);
Error UDPTracker(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);
Error DTLSRecord(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);
Error NTP(const runtime::Context& ctx, Metadata& metadata, std::span<const uint8_t> packet);

}  // namespace velkor::sniff
