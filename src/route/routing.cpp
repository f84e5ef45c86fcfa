// The hand-over of routed connections: the pause and memory checks, the
// matching pass on a copy of the caller's record, the outbound of the final
// action, the trackers' wrappers and the call into the outbound or the
// connection manager.
//
// Ownership: the connection and its close handler belong to the routing
// until the hand-over, then to the outbound or the connection manager (or to
// the DNS hijack). Every failure before that is closed and reported in the
// Ex forms, once: the close handler sees exactly one call per connection.
#include "common/bufio/cached.h"
#include "common/bufio/deadline/conn.h"
#include "common/conntrack/tracker.h"
#include "common/exceptions/exceptions.h"
#include "common/uuid/uuid.h"
#include "route/router.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "service/pause/pause.h"

namespace velkor::route {

namespace exceptions = common::exceptions;
namespace network = common::network;

namespace {

// Compares names exactly and stops at the first hit. An outbound whose list is {"udp"} gives false
// for "tcp", and one with an empty list supports no network at all.
bool Lists(const adapter::Outbound& outbound, std::string_view network) {
  for (const auto& n : outbound.Network()) {
    if (n == network) return true;
  }
  return false;
}

void ReleaseStream(std::vector<common::buf::BufferPtr>& buffers) { buffers.clear(); }

// What the selected rule's action asks for.
struct Choice {
  std::string tag;                          // the outbound's tag (route, find-node)
  std::shared_ptr<rule::RuleActionReject> reject;
  bool hijack_dns = false;
};

// At most one of the three fields gets set, and the callers test reject first, then hijack_dns,
// then look up the tag. An action of another kind, or a null one, leaves the tag empty; the
// callers still look it up instead of falling back to the default outbound.
Choice ChooseFor(const RulePtr& r, const InboundContext& m) {
  Choice c;
  auto action = r->Action();
  if (auto route = std::dynamic_pointer_cast<rule::RuleActionRoute>(action)) {
    c.tag = route->Outbound;
  } else if (auto find = std::dynamic_pointer_cast<rule::RuleActionFindNode>(action)) {
    // A named tunnel wins over the relay. Tunnel "wg" with a route to "proxy" gives "wg" even when
    // a relay route was found; without a tunnel the same action gives "proxy" with a relay route
    // and "vrn" without one.
    if (!find->Tunnel.empty()) {
      c.tag = find->Tunnel;
    } else if (m.RelayRoute && find->Route) {
      c.tag = find->Route->Outbound;
    } else {
      c.tag = "vrn";
    }
  } else if (auto reject = std::dynamic_pointer_cast<rule::RuleActionReject>(action)) {
    c.reject = std::move(reject);
  } else if (action && action->Type() == "hijack-dns") {
    c.hijack_dns = true;
  }
  return c;
}

}  // namespace

// An ID the caller already set is kept, so a connection can be followed under one ID. The time
// comes from the caller's clock, which lets a fake clock drive it.
void EnsureConnectionID(InboundContext& metadata, runtime::Clock& clock) {
  if (metadata.ConnectionID.IsZero()) metadata.ConnectionID = common::uuid::NewV6(clock);
}

// Closed and cancelled connections go to the debug level and do not use up the limiter's
// allowance. Other errors are written only when the limiter allows it, and the count it puts in
// held goes into the note on that line.
void Router::LogRouteError(const runtime::Context& ctx, const Error& err) {
  if (!logger_) return;
  if (exceptions::IsClosedOrCanceled(err)) {
    logger_->DebugContext(ctx, "connection closed: ", err);
  } else if (uint64_t held = 0; route_error_log_.Allow(&held)) {
    logger_->ErrorContext(ctx, err, common::logger::HeldBackNote(held));
  }
}

void Router::RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                               InboundContext metadata, CloseHandler on_close) {
  // Both conn and on_close are passed as copies. The inner call may wrap or move its own, while
  // this function can still close the original connection and report through the handler if an
  // error comes back.
  Error err = RouteConnectionInner(ctx, conn, std::move(metadata), on_close);
  if (!err) return;
  (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
  LogRouteError(ctx, err);
}

void Router::RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                     InboundContext metadata, CloseHandler on_close) {
  bool consumed = false;
  Error err = RoutePacketConnectionInner(ctx, conn, std::move(metadata), on_close, consumed);
  if (!err) return;
  // A flow the DNS hijack served to its end was closed and reported there.
  if (!consumed) (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
  LogRouteError(ctx, err);
}

// Blocks until the flow has ended. Failures are closed, reported and logged here, so the returned
// error is empty on every path.
Error Router::RoutePacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                    InboundContext metadata) {
  // The signal is shared with the close handler because the wait below can end through the
  // router's context first; the handler may then run after this frame is gone.
  auto done = std::make_shared<runtime::Signal>();
  CloseHandler on_close = network::OnceClose([done](const Error&) { done->Fire(); });
  bool consumed = false;
  Error err = RoutePacketConnectionInner(ctx, conn, std::move(metadata), on_close, consumed);
  if (err) {
    if (!consumed) (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
    LogRouteError(ctx, err);
    return {};
  }
  runtime::SignalCase ended(*done), stopped(ctx_.Done());
  (void)runtime::Select({&ended, &stopped});
  return {};
}

// An error returned from here means that the connection is still the caller's to close and report.
// An empty error means it was handed over, or served and closed by the DNS hijack.
Error Router::RouteConnectionInner(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                   InboundContext metadata, CloseHandler on_close) {
  InboundContext& m = metadata;  // our own copy: the caller's record never changes
  if (pause_ && pause_->IsDevicePaused()) {
    return exceptions::New("reject connection to ", m.Destination.String(), " while device paused");
  }
  if (conntrack_) {
    if (Error err = conntrack_->KillerCheck()) return err;
  }
  m.Network = "tcp";
  // The wrapper goes on before matching, because a sniffing rule reads from the stream there and
  // needs those reads to go through it.
  if (common::bufio::deadline::NeedAdditionalReadDeadline(conn.get())) {
    conn = common::bufio::deadline::NewConn(conn, runtime::ClockFrom(ctx));
  }
  MatchResult matched = MatchRule(ctx, m, false, conn, nullptr);
  if (matched.Err) return matched.Err;
  // Matching has finished by now, so changing the destination here cannot alter which rule was
  // selected.
  if (!m.DestinationAddresses.empty()) ApplySniffResolvedDestination(m, m.Destination.Port);

  // Wraps from the last buffer to the first, since the outermost wrapper is read first. With
  // buffers A and B, B is wrapped around the stream, then A around that, and a reader gets A, B
  // and then the live stream.
  auto put_back = [&] {
    for (size_t i = matched.StreamBuffers.size(); i > 0; i--) {
      conn = common::bufio::NewCachedConn(conn, std::move(matched.StreamBuffers[i - 1]));
    }
    matched.StreamBuffers.clear();
  };

  std::shared_ptr<adapter::Outbound> outbound;
  if (matched.Rule) {
    Choice choice = ChooseFor(matched.Rule, m);
    if (choice.reject) {
      ReleaseStream(matched.StreamBuffers);
      return choice.reject->Error(ctx);
    }
    if (choice.hijack_dns) {
      // Matching may have read the start of the query already; without the put-back the hijack
      // would begin in the middle of the stream.
      put_back();
      Error result = HijackDNSStream(ctx, conn, m);
      // The hijack always ends with the stream closed, whatever its result.
      if (!result) (void)conn->Close();
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, result);
      // The result has gone to the close handler already. Returning it as well would make
      // RouteConnectionEx close and report the connection a second time.
      return {};
    }
    outbound = outbound_ ? outbound_->Outbound(choice.tag) : nullptr;
    if (!outbound) {
      ReleaseStream(matched.StreamBuffers);
      return exceptions::New("outbound not found: ", choice.tag);
    }
    if (!Lists(*outbound, "tcp")) {
      ReleaseStream(matched.StreamBuffers);
      return exceptions::New("TCP is not supported by outbound: ", outbound->Tag());
    }
  } else {
    outbound = outbound_ ? outbound_->Default() : nullptr;
    if (!outbound) {
      ReleaseStream(matched.StreamBuffers);
      return exceptions::New("missing default outbound");
    }
    if (!Lists(*outbound, "tcp")) {
      ReleaseStream(matched.StreamBuffers);
      return exceptions::New("TCP is not supported by default outbound: ", outbound->Tag());
    }
  }

  // The ID must be set before the record is copied into the context, so that the context, the
  // trackers and the receiver all see the same one.
  EnsureConnectionID(m, runtime::ClockFrom(ctx));
  runtime::Context routed = adapter::WithContext(ctx, std::make_shared<InboundContext>(m));
  // Read bytes go back before the trackers wrap the stream, so the replayed bytes pass through the
  // trackers too.
  put_back();
  // Each tracker wraps the result of the one before, so the last tracker in the list ends up
  // outermost.
  for (const auto& tracker : trackers_) {
    conn = tracker->RoutedConnection(routed, conn, m, matched.Rule, outbound);
  }
  // An outbound that handles connections itself takes the stream directly, and the connection
  // manager is not needed on that path.
  if (auto* handler = dynamic_cast<adapter::ConnectionHandlerEx*>(outbound.get())) {
    handler->NewConnectionEx(routed, std::move(conn), std::move(m), std::move(on_close));
    return {};
  }
  if (!connection_) return exceptions::New("missing connection manager");
  connection_->NewConnection(routed, outbound, std::move(conn), std::move(m), std::move(on_close));
  return {};
}

// consumed tells the caller whether the flow is out of its hands. While it is false, a returned
// error obliges the caller to close the flow and report it; once true, an error is only logged.
Error Router::RoutePacketConnectionInner(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                         InboundContext metadata, CloseHandler on_close, bool& consumed) {
  InboundContext& m = metadata;
  if (pause_ && pause_->IsDevicePaused()) {
    return exceptions::New("reject packet connection to ", m.Destination.String(), " while device paused");
  }
  if (conntrack_) {
    if (Error err = conntrack_->KillerCheck()) return err;
  }
  m.Network = "udp";
  MatchResult matched = MatchRule(ctx, m, false, nullptr, conn);
  if (matched.Err) {
    network::ReleaseMultiPacketBuffer(matched.PacketBuffers);
    return matched.Err;
  }
  if (!m.DestinationAddresses.empty()) ApplySniffResolvedDestination(m, m.Destination.Port);

  std::shared_ptr<adapter::Outbound> outbound;
  if (matched.Rule) {
    Choice choice = ChooseFor(matched.Rule, m);
    if (choice.reject) {
      network::ReleaseMultiPacketBuffer(matched.PacketBuffers);
      return choice.reject->Error(ctx);
    }
    if (choice.hijack_dns) {
      // Set before the call, because the hijack takes the close handler and its error still
      // travels back for logging.
      consumed = true;
      return HijackDNSPacket(ctx, conn, std::move(matched.PacketBuffers), std::move(on_close), m);
    }
    outbound = outbound_ ? outbound_->Outbound(choice.tag) : nullptr;
    if (!outbound) {
      network::ReleaseMultiPacketBuffer(matched.PacketBuffers);
      return exceptions::New("outbound not found: ", choice.tag);
    }
  } else {
    outbound = outbound_ ? outbound_->Default() : nullptr;
    if (!outbound) {
      network::ReleaseMultiPacketBuffer(matched.PacketBuffers);
      return exceptions::New("missing default outbound");
    }
  }
  // One check serves both the rule's outbound and the default one, so the two share the same error
  // text, unlike the stream form.
  if (!Lists(*outbound, "udp")) {
    network::ReleaseMultiPacketBuffer(matched.PacketBuffers);
    return exceptions::New("UDP is not supported by outbound: ", outbound->Tag());
  }

  EnsureConnectionID(m, runtime::ClockFrom(ctx));
  // Outermost first: the datagrams come back in the order they were read.
  for (size_t i = matched.PacketBuffers.size(); i > 0; i--) {
    auto& record = matched.PacketBuffers[i - 1];
    // Copied out first, because the record itself is given back two lines further down, after its
    // buffer has moved into the wrapper.
    auto destination = record->Destination;
    conn = common::bufio::NewCachedPacketConn(conn, std::move(record->Buffer), destination);
    network::PutPacketBuffer(std::move(record));
  }
  matched.PacketBuffers.clear();
  for (const auto& tracker : trackers_) {
    conn = tracker->RoutedPacketConnection(ctx, conn, m, matched.Rule, outbound);
  }
  consumed = true;
  if (auto* handler = dynamic_cast<adapter::PacketConnectionHandlerEx*>(outbound.get())) {
    handler->NewPacketConnectionEx(ctx, std::move(conn), std::move(m), std::move(on_close));
    return {};
  }
  if (!connection_) {
    // Nobody has taken the flow, so the mark is withdrawn and the caller closes and reports it.
    consumed = false;
    return exceptions::New("missing connection manager");
  }
  connection_->NewPacketConnection(ctx, outbound, std::move(conn), std::move(m), std::move(on_close));
  return {};
}

}  // namespace velkor::route
