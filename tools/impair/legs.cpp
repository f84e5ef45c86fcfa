/*
 * Builds a small network out of namespaces and veth pairs by running ip, sysctl, ethtool and nft
 * commands: a client, one bridge namespace per leg, one or more relays and a server behind them.
 * Build goes from namespaces to links, routes, bridges, a ping check and at last the optional
 * services. The setters then change one leg of the running network, with loss, blackhole and reset
 * kept in legs_ and turned into nft rules by ApplyFilters. Names of created namespaces collect in
 * made_, from which the destructor cleans up, also after a Build that stopped halfway.
 */
#include "impair/legs.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "netns/netns.h"

namespace velkor::tools::impair {

namespace {

using netns::Sh;

std::string IpIn(const std::string& ns) { return "ip -n " + ns + " "; }
std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

Error Fail(const std::string& what) { return common::exceptions::New("leg topology: ", what); }

// Bounded wait for a condition set by another process (a server coming up).
bool WaitFor(const std::function<bool()>& done) {
  // 250 rounds of 20 ms make about 5 seconds, plus the time the checks themselves take. The check
  // after the loop covers the last sleep.
  for (int i = 0; i < 250; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// proto completes the ss flags, so "t" gives -Hlnt. Without a header line, ss prints nothing when
// no socket matches, and finding the port in the output means a listener exists.
bool Listening(const std::string& ns, const std::string& proto, int port) {
  std::string out = netns::Out(Exec(ns) + "ss -Hln" + proto + " 'sport = :" + std::to_string(port) + "'");
  return out.find(std::to_string(port)) != std::string::npos;
}

}  // namespace

// fn returns nothing, so callers pass results out through captured variables. If the namespace
// cannot be entered the process aborts, as a caller would otherwise read those variables as if fn
// had run.
void LegTopology::RunIn(const std::string& ns, const std::function<void()>& fn) {
  if (!netns::InNetns(ns, fn)) {
    std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
    std::abort();
  }
}

std::string LegTopology::ClientAddr(size_t k, bool v6) const {
  return v6 ? "fd77:" + std::to_string(k) + "::1" : "10.77." + std::to_string(k) + ".1";
}

std::string LegTopology::RelayAddr(size_t k, bool v6) const {
  return v6 ? "fd77:" + std::to_string(k) + "::2" : "10.77." + std::to_string(k) + ".2";
}

Result<std::unique_ptr<LegTopology>> LegTopology::Create(const LegTopologyOptions& options) {
  if (options.legs.empty() || options.legs.size() > 3) return Fail("one to three legs");
  std::unique_ptr<LegTopology> t(new LegTopology());
  // Returning here destroys t, and its destructor removes whatever Build had already made.
  if (Error err = t->Build(options)) return err;
  return t;
}

Error LegTopology::Build(const LegTopologyOptions& options) {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart, the counter several topologies within one
  // process. Prefix "vk", pid 4242 and the first topology give "vk4242x0", and the client
  // namespace "vk4242x0c".
  const std::string id = options.prefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
  relay_per_leg_ = options.relay_per_leg;
  client_ = id + "c";
  server_ = id + "g";
  size_t relays = relay_per_leg_ ? options.legs.size() : 1;
  for (size_t r = 0; r < relays; r++) relays_.push_back(id + "r" + std::to_string(r));
  for (size_t k = 0; k < options.legs.size(); k++) legs_.push_back({options.legs[k], id + "l" + std::to_string(k)});

  std::vector<std::string> all = {client_, server_};
  all.insert(all.end(), relays_.begin(), relays_.end());
  for (const auto& leg : legs_) all.push_back(leg.ns);
  for (const auto& ns : all) {
    if (!Sh("ip netns add " + ns)) return Fail("cannot add namespace " + ns);
    // Recorded as soon as it exists, so a later failure still deletes exactly the namespaces that
    // were created.
    made_.push_back(ns);
    Sh(IpIn(ns) + "link set lo up");
  }
  // Before any link exists: no duplicate address detection, IPv6 addresses
  // kept over link down, forwarding in the relays, no IPv6 in the bridges
  // (their own discovery packets would join the legs' traffic).
  const std::string v6 = "sysctl -q -w net.ipv6.conf.all.";
  // The leading space lets this follow a finished setting: v6 starts the command with the "all"
  // key, v6d adds the "default" key, which interfaces created later inherit.
  const std::string v6d = " net.ipv6.conf.default.";
  for (const auto& ns : {client_, server_}) {
    if (!Sh(Exec(ns) + v6 + "accept_dad=0" + v6d + "accept_dad=0 net.ipv6.conf.all.keep_addr_on_down=1" + v6d +
            "keep_addr_on_down=1")) {
      return Fail("sysctl");
    }
  }
  for (const auto& ns : relays_) {
    if (!Sh(Exec(ns) + v6 + "accept_dad=0" + v6d + "accept_dad=0 net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")) {
      return Fail("sysctl");
    }
  }
  for (const auto& leg : legs_) {
    if (!Sh(Exec(leg.ns) + v6 + "disable_ipv6=1" + v6d + "disable_ipv6=1")) return Fail("sysctl");
  }

  // The bridge copies frames as they are: nothing may be left for a device.
  const std::string off = " tx off tso off gso off gro off";
  // Per leg: the client's interface (named by the spec) pairs with c, and r pairs with the relay's
  // l<k>. Only the outer ends get addresses, since c and r are joined by the Bridge and not by
  // routing. The && chain stops at the first command that fails.
  for (size_t k = 0; k < legs_.size(); k++) {
    const Leg& leg = legs_[k];
    const std::string& relay = RelayNs(k);
    const std::string n = leg.spec.name, rl = "l" + std::to_string(k), ks = std::to_string(k);
    bool ok = Sh("ip link add " + n + " netns " + client_ + " type veth peer name c netns " + leg.ns) &&
              Sh("ip link add r netns " + leg.ns + " type veth peer name " + rl + " netns " + relay) &&
              Sh(Exec(client_) + "ethtool -K " + n + off) && Sh(Exec(leg.ns) + "ethtool -K c" + off) &&
              Sh(Exec(leg.ns) + "ethtool -K r" + off) && Sh(Exec(relay) + "ethtool -K " + rl + off) &&
              Sh(IpIn(client_) + "addr add " + ClientAddr(k, false) + "/24 dev " + n) &&
              Sh(IpIn(client_) + "addr add " + ClientAddr(k, true) + "/64 dev " + n + " nodad") &&
              Sh(IpIn(relay) + "addr add " + RelayAddr(k, false) + "/24 dev " + rl) &&
              Sh(IpIn(relay) + "addr add " + RelayAddr(k, true) + "/64 dev " + rl + " nodad") &&
              Sh(IpIn(leg.ns) + "link set c up") && Sh(IpIn(leg.ns) + "link set r up") &&
              Sh(IpIn(relay) + "link set " + rl + " up") && Sh(IpIn(client_) + "link set " + n + " up");
    if (!ok) return Fail("leg " + n);
  }
  for (size_t r = 0; r < relays_.size(); r++) {
    const std::string rs = std::to_string(r), g = "r" + rs;
    bool ok = Sh("ip link add g netns " + relays_[r] + " type veth peer name " + g + " netns " + server_) &&
              Sh(IpIn(relays_[r]) + "addr add 10.78." + rs + ".1/24 dev g") &&
              Sh(IpIn(relays_[r]) + "addr add fd78:" + rs + "::1/64 dev g nodad") &&
              Sh(IpIn(server_) + "addr add 10.78." + rs + ".2/24 dev " + g) &&
              Sh(IpIn(server_) + "addr add fd78:" + rs + "::2/64 dev " + g + " nodad") &&
              Sh(IpIn(relays_[r]) + "link set g up") && Sh(IpIn(server_) + "link set " + g + " up") &&
              Sh(IpIn(relays_[r]) + "route add 10.79.0.1/32 via 10.78." + rs + ".2") &&
              Sh(IpIn(relays_[r]) + "-6 route add fd79::1/128 via fd78:" + rs + "::2");
    if (!ok) return Fail("relay link " + rs);
  }
  // On loopback the server's address belongs to no single relay link, so the same address works
  // through whichever relay a packet comes from.
  if (!Sh(IpIn(server_) + "addr add 10.79.0.1/32 dev lo") || !Sh(IpIn(server_) + "addr add fd79::1/128 dev lo nodad")) {
    return Fail("server address");
  }
  // The way back: the server answers a leg's client subnet through the relay that serves that leg.
  // Without these routes it would have no path to 10.77.k.0/24.
  for (size_t k = 0; k < legs_.size(); k++) {
    const std::string ks = std::to_string(k), rs = std::to_string(RelayOf(k));
    if (!Sh(IpIn(server_) + "route add 10.77." + ks + ".0/24 via 10.78." + rs + ".1") ||
        !Sh(IpIn(server_) + "-6 route add fd77:" + ks + "::/64 via fd78:" + rs + "::1")) {
      return Fail("server routes");
    }
  }
  if (Error err = AddClientRoutes(0)) return err;

  for (auto& leg : legs_) {
    Error err;
    // Packet sockets belong to the namespace they are opened in, so Start has to run inside the
    // leg's namespace to find c and r.
    RunIn(leg.ns, [&] {
      auto br = Bridge::Start("c", "r", leg.spec.delay_ms);
      if (!br.Ok()) {
        err = br.Err();
        return;
      }
      leg.bridge = std::move(br).Value();
    });
    if (err) return err;
  }
  // Shows that frames really cross each bridge in both families before a test relies on it;
  // address resolution has to pass the bridge too. Each ping waits up to 3 seconds for its answer.
  for (size_t k = 0; k < legs_.size(); k++) {
    for (bool v6 : {false, true}) {
      std::string ping = std::string(v6 ? "ping -6" : "ping") + " -c1 -W3 ";
      if (!Sh(Exec(client_) + ping + RelayAddr(k, v6))) return Fail("no path over leg " + legs_[k].spec.name);
    }
  }
  if (!options.services) return {};
  http_dir_ = options.http_dir.empty() ? "/tmp" : options.http_dir;
  return StartServices(http_dir_);
}

Error LegTopology::AddClientRoutes(size_t k) {
  // The game server directly, over leg 0.
  if (k != 0) return {};
  const std::string n = legs_[0].spec.name;
  // "replace" makes this repeatable, which SetLinkUp and SetRoute need: they call it again after
  // the kernel or a removal may have dropped these routes.
  if (!Sh(IpIn(client_) + "route replace 10.79.0.1/32 via 10.77.0.2 dev " + n) ||
      !Sh(IpIn(client_) + "-6 route replace fd79::1/128 via fd77:0::2 dev " + n)) {
    return Fail("client routes");
  }
  return {};
}

Error LegTopology::StartServices(const std::string& dir) {
  const std::string g = Exec(server_);
  // The trailing & puts the server in the background, so a successful Sh only says that it was
  // launched. Whether it listens is found out by the wait below.
  const std::string quiet = " </dev/null >/dev/null 2>&1 &";
  // The UDP echoes listen on the service addresses, not the wildcard: socat's
  // child for a peer connects its socket, and on a wildcard socket that fixes
  // the route-chosen source (10.78.r.2), which later datagrams to 10.79.0.1
  // do not match; each then forks a new child, and one arriving while the
  // parent listens again is lost.
  bool ok = Sh(g + "socat UDP4-LISTEN:7,bind=10.79.0.1,fork,reuseaddr PIPE" + quiet) &&
            Sh(g + "socat UDP6-LISTEN:7,bind=[fd79::1],fork,reuseaddr PIPE" + quiet) &&
            Sh(g + "socat TCP6-LISTEN:7,ipv6only=0,fork,reuseaddr PIPE" + quiet) &&
            Sh(g + "python3 -m http.server 8080 --bind :: --directory " + dir + quiet);
  if (!ok) return Fail("services");
  // Looks for address and port together, so both families must be bound to their service address
  // before the wait ends.
  auto udp_echoes = [&] {
    std::string out = netns::Out(Exec(server_) + "ss -Hlnu 'sport = :7'");
    return out.find("10.79.0.1:7") != std::string::npos && out.find("[fd79::1]:7") != std::string::npos;
  };
  if (!WaitFor([&] { return udp_echoes() && Listening(server_, "t", kEchoPort) &&
                            Listening(server_, "t", kHTTPPort); })) {
    return Fail("services did not come up");
  }
  return {};
}

// Rebuilds the leg's whole table from its stored state, so changing one setting keeps the others.
// The rules match the incoming interface: the client end filters what comes from the relay, the
// relay end what comes from the client. A round trip therefore meets the loss twice; at 10 percent
// about 0.9 * 0.9 = 81 percent get through.
Error LegTopology::ApplyFilters(size_t k) {
  const Leg& leg = legs_[k];
  const std::string table = "vkleg" + std::to_string(k);
  auto write = [&](const std::string& ns, const std::string& dev, bool relay_end) {
    // The result is ignored, because the first call finds no table to delete. With no impairment
    // set, the function then leaves the end without a table.
    Sh(Exec(ns) + "nft delete table inet " + table);
    if (leg.loss <= 0 && !leg.blackhole && !(relay_end && leg.reset)) return true;
    std::ostringstream rules;
    const std::string match = "iifname \"" + dev + "\" ";
    // Rule order matters: a blackhole drops before a reset could answer, and a reset takes TCP
    // before the random drop sees it. An inet table sees IPv4 and IPv6 but not ARP, so IPv4
    // neighbours still resolve.
    if (leg.blackhole) rules << match << "drop; ";
    if (relay_end && leg.reset) rules << match << "meta l4proto tcp reject with tcp reset; ";
    // The random number runs from 0 to 99, so a loss of 30 drops on 0 to 29.
    if (leg.loss > 0) rules << match << "numgen random mod 100 < " << leg.loss << " drop; ";
    std::ostringstream f;
    f << "table inet " << table << " {\n"
      << "  chain legin { type filter hook input priority 0; policy accept; " << rules.str() << "}\n";
    // Traffic the relay forwards to the game server meets the same rules.
    if (relay_end) f << "  chain legforward { type filter hook forward priority 0; policy accept; " << rules.str() << "}\n";
    f << "}\n";
    // Namespace and table in the name keep the two ends, the legs and parallel topologies from
    // writing the same file.
    const std::string file = "/tmp/" + ns + "-" + table + ".nft";
    {
      // The inner scope closes the stream, so the text is on disk before nft reads it.
      std::ofstream out(file);
      out << f.str();
    }
    bool ok = Sh(Exec(ns) + "nft -f " + file);
    std::remove(file.c_str());
    return ok;
  };
  bool ok = write(client_, leg.spec.name, false);
  // write stands before "&& ok" so that the relay end is updated even when the client end failed.
  ok = write(RelayNs(k), "l" + std::to_string(k), true) && ok;
  return ok ? Error() : Fail("nft rules for leg " + leg.spec.name);
}

// Zero or less removes the loss rule.
Error LegTopology::SetLoss(size_t k, int percent) {
  legs_[k].loss = percent;
  return ApplyFilters(k);
}

Error LegTopology::SetBlackhole(size_t k, bool on) {
  legs_[k].blackhole = on;
  return ApplyFilters(k);
}

// Acts at the relay end only: TCP arriving there from the client is answered with a reset, while
// UDP and ping pass.
Error LegTopology::SetTCPReset(size_t k, bool on) {
  legs_[k].reset = on;
  return ApplyFilters(k);
}

Error LegTopology::SetLinkUp(size_t k, bool up) {
  const std::string n = legs_[k].spec.name;
  if (!Sh(IpIn(client_) + "link set " + n + (up ? " up" : " down"))) return Fail("link " + n);
  // Taking a link down makes the kernel drop the IPv4 routes through it, so the server routes are
  // put back once it is up.
  return up ? AddClientRoutes(k) : Error();
}

// Takes away or restores the leg's own subnet routes while link and addresses stay. Removing twice
// fails, since the second delete finds no route; restoring can be repeated.
Error LegTopology::SetRoute(size_t k, bool present) {
  const std::string n = legs_[k].spec.name, ks = std::to_string(k);
  if (!present) {
    bool ok = Sh(IpIn(client_) + "route del 10.77." + ks + ".0/24 dev " + n) &&
              Sh(IpIn(client_) + "-6 route del fd77:" + ks + "::/64 dev " + n);
    return ok ? Error() : Fail("route removal on " + n);
  }
  bool ok = Sh(IpIn(client_) + "route replace 10.77." + ks + ".0/24 dev " + n + " src " + ClientAddr(k, false)) &&
            Sh(IpIn(client_) + "-6 route replace fd77:" + ks + "::/64 dev " + n);
  if (!ok) return Fail("route on " + n);
  return AddClientRoutes(k);
}

LegTopology::~LegTopology() {
  // Bridges go first: their threads end and their sockets close before the namespaces are taken
  // apart.
  for (auto& leg : legs_) leg.bridge.reset();
  // Only processes inside our own namespaces, by their ids.
  for (const auto& ns : made_) {
    std::istringstream pids(netns::Out("ip netns pids " + ns));
    for (long pid; pids >> pid;) {
      // Zero or a negative number would make kill address a whole process group, and 1 is init.
      // The background servers must die, or they would keep a namespace alive after its name is
      // deleted.
      if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) Sh("ip netns del " + *it);
}

}  // namespace velkor::tools::impair
