// Fakes for the router's edges: a DNS router over a map of names to
// addresses with a canned reverse table, a recording relay selection, a
// process searcher keyed by source port, a direct dialer factory and a
// packet flow that replays queued datagrams.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/dns_router_testing.h"
#include "adapter/coordinator/relay_selector_testing.h"
#include "adapter/coordinator_testing.h"
#include "adapter/router.h"
#include "log/factory.h"
#include "common/exceptions/exceptions.h"
#include "process/searcher.h"
#include "route/rule/action.h"

namespace velkor::route::testing {

using common::netip::Addr;

class FakeDNSRouter : public adapter::testing::NoopDNSRouter {
 public:
  std::map<std::string, std::vector<Addr>> names;
  std::map<Addr, std::string> reverse;
  // Every lookup: name and options.
  std::vector<std::pair<std::string, adapter::DNSQueryOptions>> lookups;

  Result<adapter::Msg> Exchange(const runtime::Context&, const adapter::Msg&, adapter::DNSQueryOptions) override {
    return common::exceptions::New("no exchange here");
  }
  Result<std::vector<Addr>> Lookup(const runtime::Context&, std::string_view domain,
                                   adapter::DNSQueryOptions options) override {
    lookups.emplace_back(std::string(domain), options);
    auto it = names.find(std::string(domain));
    if (it == names.end()) return common::exceptions::New("lookup ", domain, ": no such host");
    return it->second;
  }
  std::optional<std::string> LookupReverseMapping(const Addr& address) override {
    auto it = reverse.find(address);
    if (it == reverse.end()) return std::nullopt;
    return it->second;
  }
};

// Records the relay calls; FindBestNode marks the record with a relay issue
// so that tests can see it ran.
class RecordingSelection : public adapter::testing::NoopRelaySelector {
 public:
  std::vector<std::string> calls;
  std::string dns_server;
  void FindBestNode(adapter::InboundContext& m) override {
    calls.push_back("FindBestNode " + m.Destination.String());
    m.RelayIssue.Code = "no_relay_available";
  }
  void FindBestNodeForDNS(adapter::InboundContext& m) override {
    calls.push_back("FindBestNodeForDNS " + m.Destination.String() + " " + m.Protocol + " " + m.Network);
    m.RelayIssue = {};
  }
  void TunnelSession(std::string_view tag, adapter::InboundContext&) override {
    calls.push_back("TunnelSession " + std::string(tag));
  }
  std::string DNSServerForMetadata(const adapter::InboundContext&) override { return dns_server; }
};

class FakeSearcher : public process::Searcher {
 public:
  std::map<uint16_t, std::string> by_source_port;
  Result<process::Info> FindProcessInfo(const runtime::Context&, std::string_view, const common::netip::AddrPort& source,
                                        const common::netip::AddrPort&) override {
    auto it = by_source_port.find(source.port);
    if (it == by_source_port.end()) return common::exceptions::New("process not found");
    process::Info info;
    info.ProcessPath = it->second;
    return info;
  }
};

class FakeDialerFactory : public rule::DirectDialerFactory {
 public:
  Result<std::shared_ptr<common::network::Dialer>> NewDirectDialer(const runtime::Context&,
                                                                  const option::DialerOptions&) override {
    return std::shared_ptr<common::network::Dialer>();
  }
};

// Keeps every line; tasks may log while a test reads a Snapshot.
class Lines : public common::logger::ContextLogger {
 public:
  std::vector<std::string> lines;  // guarded by mu; read directly only once writers are done
  void Log(common::logger::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
  }
  void LogContext(const runtime::Context&, common::logger::Level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(message));
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
};

class LinesFactory : public log::Factory {
 public:
  std::shared_ptr<Lines> logger = std::make_shared<Lines>();
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  log::Level Level() const override { return log::Level::kTrace; }
  void SetLevel(log::Level) override {}
  std::shared_ptr<common::logger::ContextLogger> Logger() override { return logger; }
  std::shared_ptr<common::logger::ContextLogger> NewLogger(const std::string&) override { return logger; }
};

// Replays queued datagrams; an empty queue reads as a time-out at once.
class FakePacketConn : public common::network::PacketConn {
 public:
  std::deque<std::pair<std::vector<uint8_t>, adapter::Socksaddr>> queue;
  int reads = 0;
  bool closed = false;

  Result<adapter::Socksaddr> ReadPacket(common::buf::Buffer& buffer) override {
    reads++;
    if (queue.empty()) return common::exceptions::ErrIOTimeout();
    auto [data, from] = std::move(queue.front());
    queue.pop_front();
    (void)buffer.Write(data);
    return from;
  }
  Error WritePacket(common::buf::BufferPtr, const adapter::Socksaddr&) override { return {}; }
  Error Close() override {
    closed = true;
    return {};
  }
  adapter::Socksaddr LocalAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }
};

}  // namespace velkor::route::testing
