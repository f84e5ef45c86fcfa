// Protocol sniffing: recognising a connection's application protocol from
// its first bytes. Sniffers fill a Metadata, whose fields carry the names
// and types the connection metadata record uses, so the record can take
// them over field by field.
#pragma once

#include <any>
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
