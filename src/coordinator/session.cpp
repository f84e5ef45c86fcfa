/*
 * Holds the endpoints, token, transport mode and credentials of the coordinator link under mu_ and
 * runs the HTTP sync exchanges over them. The constructor fills in the dial functions the options
 * leave empty. HTTPSyncFunc copies what it needs under the lock, runs the exchange without it,
 * then writes back which endpoint answered and that HTTP is ready. That ready flag, together with
 * the handler's own connection, decides what the connection queries and the account link report.
 * An exchange fails at once unless endpoints and a token were set first.
 */
#include "coordinator/session.h"

#include "common/exceptions/exceptions.h"
#include "coordinator/coordhost/coordhost.h"
#include "data/records.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;
using runtime::Context;
using runtime::Duration;

namespace {

std::string JoinEndpoints(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

// Session

Session::Session(const runtime::Context& ctx, runtime::Clock& clock, Handler& handler, Requests& requests,
                 InterfaceChoice& interfaces, DeviceInfo& device, TaskGroup& tasks, SessionOptions options,
                 SessionHooks hooks)
    : ctx_(ctx),
      clock_(clock),
      handler_(handler),
      requests_(requests),
      interfaces_(interfaces),
      device_(device),
      tasks_(tasks),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  // Clock and logger go in before ServerDial is built, because it is handed this same dialer.
  if (!options_.dialer.clock) options_.dialer.clock = &clock_;
  if (!options_.dialer.logger) options_.dialer.logger = options_.logger;
  dial_ = std::make_unique<ServerDial>(interfaces_, options_.dialer, options_.proxy_env, options_.server_dialing);
  if (!options_.dial_websocket) {
    // Never through a proxy; on the bind interface unless a dial is given.
    options_.dial_websocket = [this](const Context& c, const std::string& endpoint, const Headers& headers,
                                     Duration timeout) {
      // Works on a copy: clearing the proxy and adding a dial must not reach options_.dialer,
      // which later dials start from.
      LinkDialer d = options_.dialer;
      d.proxy_env = nullptr;
      if (!d.dial) {
        d.dial = [this](const Context& dc, const std::string& a) { return dial_->CoordinatorDialContext(dc, a); };
      }
      return DialWebSocket(c, d, endpoint, headers, timeout);
    };
  }
  // The client is looked up at each exchange rather than captured once, so an exchange uses
  // whatever dialer ServerDial holds at that moment. The lambda captures this, so the session must
  // outlive its calls.
  if (!options_.http_sync) {
    options_.http_sync = [this](const Context& c, const SyncOrder& order, const data::CMSMessage& m,
                                const Headers& headers) {
      return HTTPSync(c, dial_->EnsureHTTPClient()->dialer, order, m, headers);
    };
  }
}

void Session::Log(common::logger::Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

int64_t Session::Mode() {
  std::lock_guard lock(mu_);
  return transport_mode_;
}

std::vector<std::string> Session::Endpoints() {
  std::lock_guard lock(mu_);
  return hostnames_;
}

void Session::AppendDiscoveredEndpoints(std::vector<std::string> endpoints) {
  if (endpoints.empty()) return;
  // Normalized first, so the local check and the merge both see the same form of each endpoint.
  auto given = coordhost::Normalize(endpoints);
  // Local endpoints get the token and the hardware headers in the clear, and
  // discovery is not authenticated: only when the engine allows them.
  if (!options_.allow_local_endpoints) {
    std::erase_if(given, [this](const std::string& e) {
      if (!coordhost::Local(e)) return false;
      Log(Level::kWarn, "local coordinator endpoint dropped (not allowed by the configuration): " + e);
      return true;
    });
  }
  std::vector<std::string> list;
  size_t next;
  {
    std::lock_guard lock(mu_);
    hostnames_ = coordhost::Merge(hostnames_, given);
    // Keeps the index inside the merged list: an index of 3 with three hosts left goes back to 0.
    // The blocked set holds indexes too, so it is emptied, as the merge may give them other hosts.
    if (next_index_ >= hostnames_.size()) next_index_ = 0;
    ws_blocked_.clear();
    list = hostnames_;
    next = next_index_;
  }
  // Runs on copies after the lock is released, since neither logging nor the client setup may
  // happen under mu_.
  TraceEndpoints("AppendDiscoveredEndpoints", list, next);
  (void)dial_->EnsureHTTPClient();
}

void Session::TraceEndpoints(const char* label, const std::vector<std::string>& list, size_t next) {
  if (list.empty()) return;
  Log(Level::kTrace,
      std::string(label) + ": endpoints=" + JoinEndpoints(list) + " nextIndex=" + std::to_string(next));
}

void Session::SetToken(std::string token) {
  {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  (void)dial_->EnsureHTTPClient();
}

std::string Session::Token() {
  std::lock_guard lock(mu_);
  return token_;
}

void Session::SetSyncTransportMode(adapter::SyncTransportMode mode) {
  std::lock_guard lock(mu_);
  transport_mode_ = mode;
}

void Session::SetHTTPPolling(bool on) {
  std::lock_guard lock(mu_);
  http_polling_always_ = on;
}

Ref<data::CredentialsPayload> Session::GetCredentials() {
  std::lock_guard lock(mu_);
  return credentials_;
}

void Session::SetCredentials(Ref<data::CredentialsPayload> credentials) {
  // Published under the lock, so the tunnel's record is always the stored one.
  std::lock_guard lock(mu_);
  // Null is accepted: it clears the stored credentials and publishes null, so the tunnel does not
  // keep the ids of an earlier session.
  credentials_ = credentials;
  protocol::vrn::wire::setPublishedCredentials(
      credentials ? std::make_shared<const protocol::vrn::wire::PublishedCredentials>(
                        protocol::vrn::wire::PublishedCredentials{credentials->user_id(), credentials->session_id()})
                  : nullptr);
}

bool Session::SessionChecked() {
  std::lock_guard lock(mu_);
  return session_checked_;
}

bool Session::Initialized() {
  std::lock_guard lock(mu_);
  return initialized_;
}

size_t Session::NextEndpointIndex() {
  std::lock_guard lock(mu_);
  return next_index_;
}

bool Session::IsConnecting() {
  std::lock_guard lock(mu_);
  return connect_ctx_.has_value();
}

bool Session::IsConnected() {
  {
    std::lock_guard lock(mu_);
    // In HTTP mode the ready flag alone decides; a WebSocket the handler may still hold is not
    // asked.
    if (transport_mode_ == kTransportHTTP) return http_ready_;
  }
  return handler_.IsConnected();
}

ConnectionStatus Session::Status() {
  {
    std::lock_guard lock(mu_);
    // Unlike IsConnected, HTTP mode that is not ready falls through to the handler, so its finer
    // status still shows.
    if (transport_mode_ == kTransportHTTP && http_ready_) return ConnectionStatus{1};
  }
  return handler_.Status();
}

bool Session::CanSyncWithServer() {
  // Asked before locking: IsConnected takes mu_ itself, and a std::mutex locked twice by one
  // thread would deadlock.
  bool connected = IsConnected();
  std::lock_guard lock(mu_);
  return !token_.empty() && !hostnames_.empty() && (http_ready_ || connected);
}

bool Session::ShouldHTTPPoll() {
  {
    std::lock_guard lock(mu_);
    if (http_polling_always_ || transport_mode_ == kTransportHTTP) return true;
  }
  return !handler_.IsConnected();
}

AccountLink Session::AccountLinkState() {
  AccountLink link;
  bool http_ready;
  {
    std::lock_guard lock(mu_);
    link.hosts = hostnames_;
    link.has_token = !token_.empty();
    link.next_index = next_index_;
    http_ready = http_ready_;
  }
  // Either kind of working link pins the account's requests, whatever the transport mode is.
  link.pinned = http_ready || handler_.IsConnected();
  return link;
}

std::pair<std::vector<std::string>, size_t> Session::HostRotation(runtime::Context* attempt_ctx) {
  std::lock_guard lock(mu_);
  // List, index and context are read under one lock, so the index belongs to the list returned.
  // The list itself is not rotated; the caller starts at the index. A null attempt_ctx skips the
  // context.
  if (attempt_ctx != nullptr) *attempt_ctx = connect_ctx_ ? *connect_ctx_ : ctx_;
  return {hostnames_, next_index_};
}

Headers Session::DeviceHTTPHeaders(std::optional<std::string> host) {
  return device_.HTTPHeaders(Token(), std::move(host));
}

Error Session::CheckSession() {
  SessionInfo info;
  info.device_hash = device_.DeviceHash();
  info.core_version = options_.core_version;
  info.client_version = options_.client_version;
  // Qualified, since the bare name would find this method instead of the free function. On an
  // error the stored credentials stay as they were.
  auto r = coordinator::CheckSession(requests_, info);
  if (!r.Ok()) return r.Err();
  SetCredentials(*r);
  return {};
}

Error Session::HandleSession(const data::SMCMessage& m) {
  if (!m.success()) return HandleError(&m);
  auto c = std::make_shared<data::CredentialsPayload>();
  // Credentials are parsed into a new record and stored only on success, so a bad payload leaves
  // the current ones in place.
  if (!c->ParseFromString(m.payload())) return ex::New("unmarshal credentials");
  SetCredentials(std::move(c));
  return {};
}

// HTTP sync

Result<Answer> Session::HTTPSyncFunc(const data::CMSMessage& message) {
  SyncOrder order;
  bool has_token, ready;
  Context ctx = ctx_;
  {
    std::lock_guard lock(mu_);
    order.endpoints = hostnames_;
    order.next = next_index_;
    has_token = !token_.empty();
    ready = http_ready_;
    // The attempt's context ends with the attempt, even one that connected: a
    // request made once the link is up (the status change's catch-up, a
    // save) is the link's, and cutting it would unpin the endpoint just
    // pinned and leave the queue's flush on connect finding the link down.
    if (connect_ctx_ && !ready) ctx = *connect_ctx_;
  }
  if (order.endpoints.empty()) return ex::New("no coordinator hostnames configured for http sync");
  if (!has_token) return ex::New("no access token configured for http sync");
  bool ws = handler_.IsConnected();
  // Uses the ready value of the snapshot, the same one that chose the context and that the failure
  // path below tests.
  order.pinned = ready || ws;
  auto r = options_.http_sync(ctx, order, message, DeviceHTTPHeaders(std::nullopt));
  if (!r.Ok()) {
    // A pinned endpoint that fails is left: the next exchange rotates again,
    // and the link no longer counts as connected over HTTP meanwhile.
    if (ready && !ws) {
      bool demote = false;
      {
        std::lock_guard lock(mu_);
        // Checked again, as another exchange may have cleared the flag while this one ran; only
        // one of them then demotes. Reading the handler's status here keeps the lock order, mu_
        // before the handler's locks.
        if (http_ready_) {
          http_ready_ = false;
          demote = handler_.Status().value == 1;
          if (demote) http_demoted_ = true;
        }
      }
      // Set after mu_ is released. For example, a ready link with status 1 that fails goes to 2
      // and http_demoted_ is set; the next exchange that succeeds clears it and puts 1 back,
      // unless the handler is connected by then.
      if (demote) handler_.SetStatus(ConnectionStatus{2});
      Log(Level::kWarn, "http sync endpoint unpinned after a failure: " + r.Err().Text());
    }
    return r.Err();
  }
  bool restore;
  {
    std::lock_guard lock(mu_);
    // The endpoint that answered becomes the start of the next exchange, which is what pinning
    // relies on.
    next_index_ = r->index;
    http_ready_ = true;
    restore = http_demoted_;
    http_demoted_ = false;
  }
  if (restore && !handler_.IsConnected()) handler_.SetStatus(ConnectionStatus{1});
  // Runs after every successful exchange, not just the first, so the hook must bear repeated
  // calls.
  if (hooks_.http_ready) hooks_.http_ready();
  return r->answer;
}

void Session::RebindCoordinatorConnection(const std::string& from, const std::string& to) {
  // Logged only when DropConnection reports true, so a change of interface with nothing to drop
  // stays silent.
  if (handler_.DropConnection()) Log(Level::kInfo, "coordinator connection moves from " + from + " to " + to);
}

}  // namespace velkor::coordinator
