// Fakes for the capture stack's tests and fuzz target: trackers, an owner
// search and a packet filter service scripted by the test.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "common/conntrack/tracker.h"
#include "common/exceptions/exceptions.h"
#include "process/searcher.h"
#include "protocol/ndis/stack.h"
#include "tun/stack/link_endpoint.h"

namespace velkor::protocol::ndis::testing {

using common::netip::AddrPort;

// The parse result is dereferenced without a check, so addr has to be a valid IP literal.
inline AddrPort AP(const char* addr, uint16_t port) { return {*common::netip::ParseAddr(addr), port}; }

// Answers the three Check queries from sets that the test fills. Nothing registers itself: NewConn
// and NewPacketConn hand back the connection they got and AddPendingDestination returns an empty
// callback, so the sets hold just what the test put there. They have no lock, so fill them before
// other threads start asking.
class FakeTracker : public common::conntrack::Tracker {
 public:
  Result<common::conntrack::CloseCallback> NewConnEx(std::shared_ptr<common::network::Conn>) override {
    return common::conntrack::CloseCallback([](const Error&) {});
  }
  Result<common::conntrack::CloseCallback> NewPacketConnEx(
      std::shared_ptr<common::conntrack::AbstractPacketConn>) override {
    return common::conntrack::CloseCallback([](const Error&) {});
  }
  // The key is the ordered pair of texts, local first, and a pair stored the other way round does
  // not match. Entries must be spelled as AddrPort::String prints them.
  bool CheckConn(const AddrPort& local, const AddrPort& remote) override {
    return conns.contains({local.String(), remote.String()});
  }
  bool CheckPacketConn(const AddrPort& local) override { return packetConns.contains(local.String()); }
  bool CheckDestination(const AddrPort& destination) override { return pending.contains(destination.String()); }
  Error KillerCheck() override { return {}; }
  Result<std::shared_ptr<common::network::Conn>> NewConn(std::shared_ptr<common::network::Conn> c) override {
    return c;
  }
  Result<std::shared_ptr<common::network::PacketConn>> NewPacketConn(
      std::shared_ptr<common::network::PacketConn> c) override {
    return c;
  }
  std::function<void()> AddPendingDestination(const AddrPort&) override {
    return [] {};
  }
  int64_t Count() override { return 0; }
  void Close() override {}

  std::set<std::pair<std::string, std::string>> conns;
  std::set<std::string> packetConns, pending;
};

// Owners by source port; a port without one fails the search.
class FakeSearcher : public process::Searcher {
 public:
  Result<process::Info> FindProcessInfo(const runtime::Context&, std::string_view, const AddrPort& source,
                                        const AddrPort&) override {
    // Counted before the lookup, so failed searches count too. The counter is atomic and can be
    // read without mu.
    calls++;
    std::lock_guard lock(mu);
    // The port alone decides; the network and both addresses are ignored.
    auto it = owners.find(source.port);
    if (it == owners.end()) return common::exceptions::New("no owner");
    return it->second;
  }
  std::mutex mu;
  std::map<uint16_t, process::Info> owners;
  std::atomic<int> calls{0};
};

// Matches programs by path and destinations by a list of addresses (texts).
class FakePacketFilter : public adapter::testing::PacketFilterStub {
 public:
  // Either match is enough. An invalid destination is not looked up, so a known path still matches
  // without one.
  bool Match(std::string_view path, const common::netip::Addr& destination) override {
    return paths.contains(std::string(path)) || (destination.IsValid() && ipSet.contains(destination.String()));
  }

  std::set<std::string> paths, ipSet;
};

// Records what the endpoint delivers: protocol, packet type and the bytes
// from the network header on.
class RecordingDispatcher : public tun::stack::NetworkDispatcher {
 public:
  struct Got {
    uint16_t protocol;
    tun::stack::PacketType type;
    std::vector<uint8_t> bytes;
  };
  void DeliverNetworkPacket(tun::stack::NetworkProtocolNumber protocol, tun::stack::PacketBufferPtr pkt) override {
    // Deliveries may come from another thread, so a test should hold mu while it reads got.
    std::lock_guard lock(mu);
    auto d = pkt->Data();
    // The bytes are copied, so a record stays readable after pkt is gone.
    got.push_back({static_cast<uint16_t>(protocol), pkt->packet_type, {d.begin(), d.end()}});
  }
  std::mutex mu;
  std::vector<Got> got;
};

}  // namespace velkor::protocol::ndis::testing
