/*
 * Learns DNS servers by broadcasting a DHCP DISCOVER on an interface, builds one UDP transport per
 * server named in the OFFER, and passes queries to them. The exchange ends at the OFFER; no
 * address is requested. Start does the first fetch, after which Exchange refreshes an aged list in
 * the background and a change of default interface forces a new fetch. update_access_ lets one
 * fetch run at a time, and access_ guards the lists and the time of the last update; where both
 * are needed, update_access_ is taken first.
 */
#include "dns/transport/dhcp/dhcp.h"

#include <sys/socket.h>

#include <memory>

#include "common/buf/buffer.h"
#include "common/control/bind.h"
#include "dialer/default.h"
#include "common/exceptions/exceptions.h"
#include "common/task/group.h"
#include "dns/transport/dhcp/dhcpv4.h"
#include "dns/transport/tcp.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::dns::transport::dhcp {

namespace exceptions = common::exceptions;
namespace socket = common::socket;
using common::metadata::Socksaddr;

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;

// Puts the first byte highest: bytes 01 02 03 04 give 0x01020304.
uint32_t RandomXID() {
  uint8_t b[4];
  transport::RandomBytes(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

Error SetOption(common::network::RawConn& conn, int name) {
  return common::control::Raw(conn, [name](int fd) -> Error {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, name, &one, sizeof one) != 0) return exceptions::Errno(errno);
    return {};
  });
}

}  // namespace

Transport::Transport(const runtime::Context& ctx, adapter::LoggerPtr logger, TransportAdapter adapter,
                     std::shared_ptr<adapter::NetworkManager> network_manager, std::string interface_name)
    : ctx_(ctx),
      logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      network_manager_(std::move(network_manager)),
      interface_name_(std::move(interface_name)),
      transports_(std::make_shared<const Servers_>()) {
  if (network_manager_) {
    finder_ = network_manager_->InterfaceFinder();
    monitor_ = network_manager_->InterfaceMonitor();
  }
  if (!finder_) finder_ = common::control::NewDefaultInterfaceFinder();
  if (!logger_) logger_ = common::logger::NOP();
}

Transport::~Transport() { (void)Close(); }

// Callers get a snapshot that they can walk without the lock, while an update swaps in a new list.
// The pointer is never null, as the constructor starts with an empty list.
std::shared_ptr<const Transport::Servers_> Transport::Held() const {
  std::lock_guard lock(access_);
  return transports_;
}

std::vector<Socksaddr> Transport::Servers() const {
  std::lock_guard lock(access_);
  return servers_;
}

// True before the first successful update. A failed update leaves updated_at_ alone, so an aged
// list stays due and the next query tries again.
bool Transport::Due() const {
  std::lock_guard lock(access_);
  return !updated_at_ || runtime::ClockFrom(ctx_).Now() - *updated_at_ >= kServerLifetime;
}

Error Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  if (Error err = FetchServers()) return err;
  // Only an unnamed interface follows the default one. The callback holds a weak pointer, so the
  // registration does not keep the transport alive.
  if (interface_name_.empty() && monitor_) {
    std::weak_ptr<Transport> weak = weak_from_this();
    auto element = monitor_->RegisterCallback([weak](std::shared_ptr<const common::control::Interface>, int) {
      if (auto self = weak.lock()) self->InterfaceUpdated();
    });
    std::lock_guard lock(access_);
    interface_callback_ = std::move(element);
  }
  return {};
}

// The list and the callback are taken under access_ but closed and unregistered after it is
// released, so neither call runs with the lock held.
Error Transport::Close() {
  std::shared_ptr<const Servers_> held;
  common::x::list::ElementRef<tun::monitor::DefaultInterfaceUpdateCallback> callback;
  {
    std::lock_guard lock(access_);
    held = transports_;
    callback = std::move(interface_callback_);
    interface_callback_ = nullptr;
  }
  for (const auto& t : *held) (void)t->Close();
  if (callback && monitor_) monitor_->UnregisterCallback(callback);
  return {};
}

// An aged list still answers at once while the refresh runs. Servers are tried in order until one
// succeeds; if all fail, the last one's error is returned.
Result<Msg> Transport::Exchange(const runtime::Context& ctx, const Msg& message) {
  auto held = Held();
  if (held->empty()) {
    // Nothing to answer with: this query waits for the fetch.
    if (Error err = FetchServers()) return err;
    held = Held();
  } else if (Due()) {
    StartRefresh();
  }
  if (held->empty()) return exceptions::New("dhcp: empty DNS servers from response");
  Error last;
  for (const auto& t : *held) {
    auto r = t->Exchange(ctx, message);
    if (r.Ok()) return r;
    last = r.Err();
  }
  return last;
}

// The first check spares the lock when the list is fresh. Tasks that queued behind a successful
// fetch leave at the second; after a failed one, each tries in its turn.
Error Transport::FetchServers() {
  if (!Due()) return {};
  std::lock_guard lock(update_access_);
  if (!Due()) return {};  // another task refreshed meanwhile
  return UpdateServers();
}

void Transport::StartRefresh() {
  // The flag admits one refresh task at a time, so a burst of queries on an aged list starts a
  // single fetch.
  if (refreshing_.exchange(true)) return;
  auto self = shared_from_this();
  Error err = runtime::TryGo(
      [self] {
        Error err = self->FetchServers();
        if (err) self->logger_->Error("update servers: ", err);
        self->refreshing_.store(false);
      },
      runtime::TaskOptions{.name = "dhcp-refresh", .stack_size = runtime::kSmallStack});
  // The task that would clear the flag never ran, so it is cleared here; otherwise no later
  // refresh could start.
  if (err) {
    refreshing_.store(false);
    logger_->Error("update servers: ", err);
  }
}

// Skips the Due() check on purpose of the event itself: a list that is still young was learned on
// the previous interface.
void Transport::InterfaceUpdated() {
  Error err;
  {
    std::lock_guard lock(update_access_);
    err = UpdateServers();
  }
  if (err) logger_->Error("update servers: ", err);
}

// Callers hold update_access_. An OFFER without DNS servers leaves the old list in place: with
// none held that is an error, otherwise the old list counts as fresh for another kServerLifetime.
Error Transport::UpdateServers() {
  auto iface = FetchInterface();
  if (!iface.Ok()) return exceptions::Cause(iface.Err(), "dhcp: prepare interface");
  logger_->Info("dhcp: query DNS servers on ", iface->Name);
  auto [fetch_ctx, cancel] = runtime::WithTimeout(ctx_, kFetchTimeout);
  Error err = FetchServers0(fetch_ctx, *iface);
  cancel();
  if (err) return err;
  std::lock_guard lock(access_);
  if (transports_->empty()) return exceptions::New("dhcp: empty DNS servers response");
  updated_at_ = runtime::ClockFrom(ctx_).Now();
  return {};
}

Result<common::control::Interface> Transport::FetchInterface() {
  if (!interface_name_.empty()) return finder_->ByName(interface_name_);
  if (!monitor_) return exceptions::New("missing monitor for auto DHCP, set route.auto_detect_interface");
  auto iface = monitor_->DefaultInterface();
  if (!iface) return exceptions::New("missing default interface");
  return *iface;
}

Error Transport::FetchServers0(const runtime::Context& ctx, const common::control::Interface& iface) {
  auto bind = common::control::BindToInterface(finder_, iface.Name, iface.Index);
  socket::Setup setup;
  setup.context = &ctx_;
  setup.control = [&](common::network::RawConn& conn) -> Error {
    if (Error err = bind("udp4", "0.0.0.0:68", conn)) return err;
    // Port 68 is the standard DHCP client port, which another client on the host may use as well.
    if (Error err = SetOption(conn, SO_REUSEADDR)) return err;
    // Linux sends to 255.255.255.255 only from a broadcast socket.
    return SetOption(conn, SO_BROADCAST);
  };
  auto local = socket::Address::Parse("0.0.0.0", kClientPort);
  auto listened = socket::ListenUDPWith(*local, AF_INET, setup);
  if (!listened.Ok()) return listened.Err();
  auto conn = std::move(listened).Value();

  uint32_t xid = RandomXID();
  auto packed = NewDiscover(iface.HardwareAddr, xid).Pack();
  auto to = socket::Address::Parse("255.255.255.255", kServerPort);
  if (Error err = conn->WriteToAddress(packed, *to).err) {
    (void)conn->Close();
    return err;
  }

  common::task::Group group;
  group.Append0([&](const runtime::Context&) { return FetchServersResponse(conn, xid, iface); });
  // The read takes no context, so closing the socket is what ends one still waiting when the fetch
  // times out.
  group.Cleanup([conn] { (void)conn->Close(); });
  Error err = group.Run(ctx);
  (void)conn->Close();
  return err;
}

// Replies of another type or transaction are skipped and the wait goes on, as port 68 also
// receives answers meant for others. A packet that does not parse ends the fetch with an error.
Error Transport::FetchServersResponse(const std::shared_ptr<socket::UDPConn>& conn, uint32_t xid,
                                      const common::control::Interface& iface) {
  auto buffer = common::buf::NewSize(kResponseBufferSize);
  for (;;) {
    buffer->Reset();
    socket::Address from;
    auto got = conn->ReadFromAddress(buffer->FreeBytes(), &from);
    if (got.err) return got.err;
    auto reply = Parse(buffer->FreeBytes().first(got.n));
    if (!reply.Ok()) {
      logger_->Trace("dhcp: parse DHCP response: ", reply.Err());
      return reply.Err();
    }
    if (reply->Type() != kTypeOffer) {
      logger_->Trace("dhcp: expected OFFER response, but got ", MessageTypeName(reply->Type()));
      continue;
    }
    if (reply->xid != xid) {
      logger_->Trace("dhcp: expected transaction ID ", TransactionIDText(xid), ", but got ",
                     TransactionIDText(reply->xid));
      continue;
    }
    auto addrs = reply->DomainNameServers();
    if (addrs.empty()) return {};
    std::vector<Socksaddr> servers;
    for (const auto& a : addrs) servers.push_back(Socksaddr{a.Unmap(), 53, {}});
    return RecreateServers(iface, servers);
  }
}

// The new list is complete before the swap, so a dialer error leaves the old one in use. Old
// transports are closed outside the lock; a query still holding that list keeps the objects alive,
// though closed.
Error Transport::RecreateServers(const common::control::Interface& iface, const std::vector<Socksaddr>& servers) {
  if (!servers.empty()) {
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : ",") + s.String();
    logger_->Info("dhcp: updated DNS servers from ", iface.Name, ": [", list, "]");
  }
  option::DialerOptions options;
  options.BindInterface = iface.Name;
  options.UDPFragmentDefault = true;
  auto dialer = dialer::NewDefault(ctx_, options);
  if (!dialer.Ok()) return dialer.Err();
  std::shared_ptr<common::network::Dialer> shared = std::move(dialer).Value();
  auto fresh = std::make_shared<Servers_>();
  for (const auto& s : servers) fresh->push_back(NewUDPRaw(logger_, adapter_, shared, s));
  std::shared_ptr<const Servers_> old;
  {
    std::lock_guard lock(access_);
    old = std::move(transports_);
    transports_ = std::move(fresh);
    servers_ = servers;
  }
  for (const auto& t : *old) (void)t->Close();
  return {};
}

Result<std::shared_ptr<adapter::DNSTransport>> NewTransport(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                            std::string tag, option::DHCPDNSServerOptions options) {
  // Queries go through the dialers built per update; this one only checks the options.
  auto dialer = NewLocalDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  // Must be owned by a shared pointer, since Start and StartRefresh take weak and shared pointers
  // from the object itself.
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<Transport>(
      ctx, std::move(logger), NewTransportAdapterWithLocalOptions("dhcp", std::move(tag), options),
      service::FromContext<adapter::NetworkManager>(ctx), options.Interface));
}

}  // namespace velkor::dns::transport::dhcp
