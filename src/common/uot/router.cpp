/*
 * Sorts incoming streams by destination name and passes each on to the wrapped router. A stream
 * for either marker name is wrapped as a packet connection, with the marker kept in Domain; other
 * streams go through unchanged. The current marker is followed by a request header, which must be
 * read before the wrapping, because frames start right after it.
 */
#include "common/uot/router.h"

#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/uot/uot.h"

namespace velkor::common::uot {

void Router::RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                               adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  // A reference into metadata: its text changes once Destination is assigned, so the comparisons
  // come first.
  const std::string& fqdn = metadata.Destination.Fqdn;
  if (fqdn == kLegacyMagicAddress) {
    if (logger_) logger_->InfoContext(ctx, "inbound legacy UoT connection");
    metadata.Domain = std::string(kLegacyMagicAddress);
    // The legacy form has no request, hence no single destination; each datagram names its own.
    metadata.Destination = metadata::SocksaddrFrom(netip::Addr::IPv4Unspecified(), 0);
    auto packet = NewConn(std::move(conn), Request{});
    router_->RoutePacketConnectionEx(ctx, std::move(packet), std::move(metadata), std::move(on_close));
    return;
  }
  if (fqdn == kMagicAddress) {
    auto request = ReadRequest(*conn);
    if (!request.Ok()) {
      Error err = exceptions::Cause(request.Err(), "UoT read request");
      // Throttle is consulted only when there is a logger to write the line.
      if (uint64_t held = 0; logger_ && error_log_.Allow(&held)) {
        logger_->ErrorContext(ctx, "process connection from ", metadata.Source.String(), ": ", err.Text(),
                              logger::HeldBackNote(held));
      }
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
      return;
    }
    const Request& r = request.Value();
    if (logger_) {
      logger_->InfoContext(ctx, r.IsConnect ? "inbound UoT connect connection to " : "inbound UoT connection to ",
                           r.Destination.String());
    }
    metadata.Domain = std::string(kMagicAddress);
    metadata.Destination = r.Destination;
    auto packet = NewConn(std::move(conn), r);
    router_->RoutePacketConnectionEx(ctx, std::move(packet), std::move(metadata), std::move(on_close));
    return;
  }
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace velkor::common::uot
