/*
 * Sorts interface names by the user's order and keeps the latest client information fetched over
 * each interface. A refresh marks the due interfaces busy under the lock and starts a lookup for
 * each; the lookup fetches without the lock, stores the outcome and clears the mark. If the public
 * address differs from the previous answer's, it then asks for a re-optimization of that
 * interface. The getters read the same entries under the same lock and return empty values while
 * no information is held.
 */
#include "coordinator/legs/adapters.h"

#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "common/netip/addr.h"
#include "coordinator/coordhost/coordhost.h"
#include "data/records.h"

namespace velkor::coordinator::legs {

namespace ex = common::exceptions;

// With the order {b, a, b} the ranks are a = 1 and b = 2, so {b, x, a} becomes {a, b, x}.
std::vector<std::string> orderByRank(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  std::vector<std::string> out = names;
  if (order.empty()) return out;
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;  // the later place counts
  auto of = [&](const std::string& n) {
    auto it = rank.find(n);
    // One past the last real rank, so unlisted names tie at the end and the stable sort keeps them
    // as they came.
    return it == rank.end() ? order.size() : it->second;
  };
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return of(a) < of(b); });
  return out;
}

// Comparing and storing under one lock ties the answer to the very order that was replaced. The
// same names in another sequence count as a change.
bool AdapterOrder::Set(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  bool same = names == order_;
  order_ = names;
  return !same;
}

std::vector<std::string> AdapterOrder::orderedInterfaces(const std::vector<std::string>& names) {
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    // Copied so that the sort runs without holding the lock.
    order = order_;
  }
  return orderByRank(names, order);
}

std::vector<std::string> AdapterOrder::Get() {
  std::lock_guard lock(mu_);
  return order_;
}

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::tuple<std::string, std::string, bool> publicIPChanged(std::string_view old_ip, std::string_view new_ip) {
  auto a = common::netip::ParseAddr(trim(old_ip));
  auto b = common::netip::ParseAddr(trim(new_ip));
  // An empty or unreadable address is no evidence of a move, so it must not set off a
  // re-optimization.
  if (!a.Ok() || !b.Ok()) return {std::string(trim(old_ip)), std::string(trim(new_ip)), false};
  common::netip::Addr x = a->Unmap(), y = b->Unmap();
  // A switch between IPv4 and IPv6 may only mean that the server was reached over the other
  // family, so it is not reported as a change.
  if (x.Is4() != y.Is4()) return {x.String(), y.String(), false};
  return {x.String(), y.String(), !(x == y)};
}

Result<ClientInfoPtr> fetchClientInfoFromHosts(const std::vector<std::string>& hosts, size_t next,
                                               const ClientInfoSend& send,
                                               const std::function<Error(const data::SMCMessage&)>& handle_error) {
  if (hosts.empty()) return ex::New("no coordinator hostnames");
  Error last;
  size_t n = hosts.size();
  for (size_t k = 0; k < n; ++k) {
    // Reducing next first keeps the sum from overflowing: three hosts and next = 5 give the places
    // 2, 0, 1.
    const std::string& host = hosts[(next % n + k) % n];
    // What a local host says of our address is not the uplink's public one.
    if (coordhost::Local(host)) continue;
    auto r = send(host);
    // Only a transport error moves on to the next host; once a host has answered, even with a
    // refusal, the loop ends.
    if (!r.Ok()) {
      last = r.Err();
      continue;
    }
    if (!*r) return ex::New("empty response");
    const data::SMCMessage& m = **r;
    if (!m.success()) {
      if (handle_error) return handle_error(m);
      return ex::New("unknown_error");
    }
    auto info = std::make_shared<data::ClientInfo>();
    if (!info->ParseFromString(m.payload())) {
      return ex::Cause(ex::New("cannot parse invalid wire-format data"), "unmarshal client info");
    }
    return ClientInfoPtr(std::move(info));
  }
  // Set only if a host was tried and failed, which tells that case apart from a list of local
  // hosts alone.
  if (last) return last;
  return ClientInfoPtr();
}

// clock_ is bound from hooks_, not from the moved parameter, so hooks_ must stay declared before
// clock_.
AdapterNetworks::AdapterNetworks(AdapterNetworkHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

uint32_t AdapterNetworks::adapterASN(const std::string& iface) { return adapterISP(iface).second; }

std::pair<std::string, uint32_t> AdapterNetworks::adapterISP(const std::string& iface) {
  std::lock_guard lock(mu_);
  auto it = nets_.find(iface);
  // An entry without info is normal: its first lookup is still running, has failed or tried no
  // host.
  if (it == nets_.end() || !it->second.info) return {"", 0};
  return {it->second.info->isp(), it->second.info->asn()};
}

std::string AdapterNetworks::adapterCountry(const std::string& iface) {
  std::lock_guard lock(mu_);
  auto it = nets_.find(iface);
  return it == nets_.end() || !it->second.info ? std::string() : it->second.info->country();
}

std::optional<std::string> AdapterNetworks::adapterIP(const std::string& iface) {
  std::lock_guard lock(mu_);
  auto it = nets_.find(iface);
  // No value means nothing was fetched; an answer that carried no address gives an empty string
  // instead.
  if (it == nets_.end() || !it->second.info) return std::nullopt;
  return it->second.info->ip();
}

// Dropping an entry also drops its waiting times, so the next refresh looks the interface up at
// once, and the address to compare with, so that lookup reports no change.
void AdapterNetworks::forgetAdapterNetworks(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  for (const auto& n : names) {
    auto it = nets_.find(n);
    // A running lookup keeps its entry and updates it when done.
    if (it != nets_.end() && !it->second.busy) nets_.erase(it);
  }
}

void AdapterNetworks::refreshAdapterNetworks() {
  if (!hooks_.can_sync || !hooks_.can_sync()) return;
  runtime::MonoTime now = clock_.Now();
  std::vector<std::string> names = hooks_.probed_interfaces ? hooks_.probed_interfaces() : std::vector<std::string>{};
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : names) {
      if (n.empty()) continue;
      auto& e = nets_[n];
      if (e.busy) continue;
      if (e.info && now - e.fetchedAt < kAdapterNetworkRefresh) continue;
      // A failure holds the interface off for as long as a success does, so a dead uplink is not
      // asked on every refresh.
      if (e.failedAt && now - *e.failedAt < kAdapterNetworkRefresh) continue;
      // Set under the same lock as the check, so two refreshes at once cannot both start a lookup
      // for one interface.
      e.busy = true;
      due.push_back(n);
    }
  }
  // The lock must be released by now: without a spawn hook the lookup runs right here and takes
  // mu_ itself.
  for (const auto& n : due) {
    // Keeps the object alive until a spawned lookup has finished.
    auto self = shared_from_this();
    auto run = [self, n] { self->lookupAdapterNetwork(n); };
    if (hooks_.spawn) {
      hooks_.spawn(std::move(run));
    } else {
      run();
    }
  }
}

void AdapterNetworks::lookupAdapterNetwork(const std::string& iface) {
  Result<ClientInfoPtr> r = hooks_.fetch ? hooks_.fetch(iface) : Result<ClientInfoPtr>(ClientInfoPtr());
  runtime::MonoTime now = clock_.Now();
  ClientInfoPtr previous;
  {
    std::lock_guard lock(mu_);
    auto& e = nets_[iface];
    e.busy = false;
    if (!r.Ok()) {
      // The old info stays, so the getters still answer and the next success is compared with it.
      e.failedAt = now;
    } else if (!*r) {
      // No host was tried: nothing known of this uplink.
      e.info = nullptr;
      e.fetchedAt = now;
      // With info empty the age check does not apply, so the next refresh may try again unless a
      // recent failure holds it off.
      return;
    } else {
      previous = e.info;
      e.info = *r;
      e.fetchedAt = now;
    }
  }
  if (!r.Ok()) {
    if (hooks_.log_debug) hooks_.log_debug("adapter network lookup on " + iface + ": " + r.Err().Text());
    return;
  }
  // The first answer has nothing to be compared with.
  if (!previous) return;
  auto [old_ip, new_ip, changed] = publicIPChanged(previous->ip(), (*r)->ip());
  if (changed) onAdapterPublicIPChanged(iface, old_ip, new_ip);
}

void AdapterNetworks::onAdapterPublicIPChanged(const std::string& iface, const std::string& old_ip,
                                               const std::string& new_ip) {
  // A missing hook counts as not started, and the log line then says the re-optimization was
  // skipped.
  bool started = hooks_.reoptimize && hooks_.reoptimize(iface);
  if (hooks_.log_info) {
    hooks_.log_info("interface public IP changed on " + iface + ": " + old_ip + " -> " + new_ip +
                    (started ? "; re-optimizing it in the background"
                             : "; re-optimize skipped (a full optimize is due or running)"));
  }
}

}  // namespace velkor::coordinator::legs
