/*
 * Carries the per-connection record inside runtime contexts, gives the fake-IP state a binary
 * form, and adapts record-based handlers to the upstream handler contract. All context access goes
 * through one private key: WithContext stores a shared pointer under it, ContextFrom reads it
 * back, and ExtendContext and OverrideContext use both to put a fresh copy in a child context.
 * MarshalBinary and UnmarshalBinary walk the same four elements in the same order through small
 * append and read helpers. The handler wrapper keeps one record as a template and hands each call
 * its own altered copy.
 */
#include "adapter/inbound.h"

#include <span>

#include "common/exceptions/exceptions.h"

namespace velkor::adapter {

namespace {

using common::netip::Addr;
using common::netip::Prefix;
namespace exceptions = common::exceptions;

// Its address is the key; only InboundContext references are stored there.
const runtime::ContextKey<std::shared_ptr<InboundContext>> inboundContextKey;

}  // namespace

// A new per-rule flag has to be cleared here as well, or its value from one rule would carry over
// into the next.
void InboundContext::ResetRuleCache() {
  IPCIDRMatchSource = false;
  IPCIDRAcceptEmpty = false;
  SourceAddressMatch = false;
  SourcePortMatch = false;
  DestinationAddressMatch = false;
  DestinationPortMatch = false;
  DidMatch = false;
}

// Gives out the stored record itself, not a copy, so a write through the result is seen by
// everyone who holds that pointer. A context holding a null pointer reads the same as one holding
// none.
std::shared_ptr<InboundContext> ContextFrom(const runtime::Context& ctx) {
  const auto* stored = ctx.Get(inboundContextKey);
  return stored != nullptr ? *stored : nullptr;
}

runtime::Context WithContext(const runtime::Context& ctx, std::shared_ptr<InboundContext> metadata) {
  return runtime::WithValue(ctx, inboundContextKey, std::move(metadata));
}

// The returned pointer and the one in the new context are the same object, so the caller can go on
// filling in the record after the context is made. Without a parent it starts from default values.
std::pair<runtime::Context, std::shared_ptr<InboundContext>> ExtendContext(const runtime::Context& ctx) {
  auto parent = ContextFrom(ctx);
  auto own = parent ? std::make_shared<InboundContext>(*parent) : std::make_shared<InboundContext>();
  return {WithContext(ctx, own), own};
}

runtime::Context OverrideContext(const runtime::Context& ctx) {
  auto parent = ContextFrom(ctx);
  if (!parent) return ctx;
  return WithContext(ctx, std::make_shared<InboundContext>(*parent));
}

std::string ConnectionStatus::String() const {
  switch (value) {
    case 0:
      return "disconnected";
    case 1:
      return "connected";
    case 2:
      return "reconnecting";
    default:
      return "idle";
  }
}

// Binary form of the fake-IP state.

namespace {

// Writes the length high byte first, then the body and the tail, which count as one element. A
// 16-byte address with the zone "eth0" has n = 20 and starts with 00 14. The total has to fit in
// 16 bits.
void AppendElement(std::string& out, std::span<const uint8_t> body, std::string_view tail = {}) {
  size_t n = body.size() + tail.size();
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  out.append(tail);
}

void AppendPrefix(std::string& out, const Prefix& p) {
  std::vector<uint8_t> body;
  if (p.IsValid()) {
    Addr addr = p.GetAddr();  // AsSlice views into this value
    auto a = addr.AsSlice();
    body.assign(a.begin(), a.end());
    body.push_back(static_cast<uint8_t>(p.Bits()));
  } else {
    body.push_back(0xff);
  }
  AppendElement(out, body);
}

void AppendAddr(std::string& out, const Addr& a) { AppendElement(out, a.AsSlice(), a.Zone()); }

// On success, body is a view into the caller's buffer and in moves past the element; on failure
// neither changes.
Error ReadElement(std::string_view& in, std::string_view& body) {
  if (in.size() < 2) return exceptions::New("fake-ip metadata: truncated length");
  // The casts stop a byte of 0x80 or more from being sign-extended where char is signed. Bytes 01
  // 2C give 256 + 44 = 300.
  size_t n = static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]);
  // The check above guarantees two bytes, so this subtraction cannot wrap around.
  if (in.size() - 2 < n) return exceptions::New("fake-ip metadata: truncated element");
  body = in.substr(2, n);
  in.remove_prefix(2 + n);
  return {};
}

// 0 bytes: unset; 4: IPv4; 16: IPv6; more: IPv6 with the rest as zone.
Error DecodeAddr(std::string_view b, Addr& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.data());
  if (b.empty()) {
    out = Addr();
    return {};
  }
  if (b.size() == 4 || b.size() == 16) {
    out = Addr::FromSlice(std::span<const uint8_t>(bytes, b.size()));
    return {};
  }
  // Lengths 0, 4 and 16 have already returned, so this catches the other short ones, and the
  // substr below can rely on more than 16 bytes.
  if (b.size() < 16) return exceptions::New("fake-ip metadata: invalid address length ", b.size());
  std::string_view zone = b.substr(16);
  // Our addresses hold short zones only; a longer one is refused, not cut.
  if (zone.size() > Addr::kMaxZoneLen) return exceptions::New("fake-ip metadata: address zone too long");
  out = Addr::FromSlice(std::span<const uint8_t>(bytes, 16)).WithZone(zone);
  return {};
}

Error DecodePrefix(std::string_view b, Prefix& out) {
  if (b.empty()) return exceptions::New("fake-ip metadata: empty prefix");
  Addr addr;
  if (Error err = DecodeAddr(b.substr(0, b.size() - 1), addr)) return err;
  // Read as unsigned so that FF becomes 255; as a signed char it would be -1 and pass the
  // upper-bound check below. A four-byte address followed by 33 exceeds 32 bits and yields an
  // unset prefix, not an error.
  int bits = static_cast<uint8_t>(b.back());
  // A length beyond the family's bits (255 marks an unset prefix) reads as unset.
  out = addr.IsValid() && bits <= addr.BitLen() ? Prefix(addr.WithZone(""), bits) : Prefix();
  return {};
}

}  // namespace

// Elements carry no tag, so their position alone tells them apart; this order must match
// UnmarshalBinary.
Result<std::string> FakeIPMetadata::MarshalBinary() const {
  std::string out;
  AppendPrefix(out, Inet4Range);
  AppendPrefix(out, Inet6Range);
  AppendAddr(out, Inet4Current);
  AppendAddr(out, Inet6Current);
  return out;
}

// Each ReadElement call advances the local view to the next element. Bytes left after the fourth
// element are ignored.
Error FakeIPMetadata::UnmarshalBinary(std::string_view data) {
  std::string_view body;
  if (Error err = ReadElement(data, body)) return err;
  if (Error err = DecodePrefix(body, Inet4Range)) return err;
  if (Error err = ReadElement(data, body)) return err;
  if (Error err = DecodePrefix(body, Inet6Range)) return err;
  if (Error err = ReadElement(data, body)) return err;
  if (Error err = DecodeAddr(body, Inet4Current)) return err;
  if (Error err = ReadElement(data, body)) return err;
  return DecodeAddr(body, Inet6Current);
}

// Upstream handler wrapper.

namespace {

class UpstreamHandler final : public UpstreamHandlerAdapterEx {
 public:
  UpstreamHandler(InboundContext metadata, ConnectionHandlerFunc conn, PacketConnectionHandlerFunc packet)
      : metadata_(std::move(metadata)), conn_(std::move(conn)), packet_(std::move(packet)) {}

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, common::network::CloseHandler on_close) override {
    conn_(ctx, std::move(conn), Copy(source, destination), std::move(on_close));
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             common::network::CloseHandler on_close) override {
    packet_(ctx, std::move(conn), Copy(source, destination), std::move(on_close));
  }

 private:
  // Works on a fresh copy for each call, so changes a handler makes to its record's own fields do
  // not reach the next call. An invalid address leaves the template's value in place.
  InboundContext Copy(const Socksaddr& source, const Socksaddr& destination) const {
    InboundContext m = metadata_;
    if (source.IsValid()) m.Source = source;
    if (destination.IsValid()) m.Destination = destination;
    return m;
  }

  const InboundContext metadata_;
  ConnectionHandlerFunc conn_;
  PacketConnectionHandlerFunc packet_;
};

}  // namespace

// Both handlers should be set: calling an empty std::function throws std::bad_function_call when a
// connection of that kind arrives.
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFunc connection_handler,
                                                               PacketConnectionHandlerFunc packet_handler) {
  return std::make_shared<UpstreamHandler>(std::move(metadata), std::move(connection_handler),
                                           std::move(packet_handler));
}

}  // namespace velkor::adapter
