// Test fakes for the proxy inbounds: a router that carries every stream and
// packet connection through one outbound (a TCP dial and a two-way copy, or
// a datagram copy each way) and records what it was handed; and the engine
// context the direct outbound needs on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "common/bufio/copy.h"
#include "common/bufio/copy_packet.h"
#include "common/bufio/extended.h"
#include "dialer/testing_fakes.h"
#include "common/network/handshake.h"
#include "common/upstream.h"
#include "protocol/direct/outbound.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "service/registry.h"

namespace velkor::protocol::testing {

struct Routed {
  bool packet = false;
  adapter::InboundContext metadata;
};

class DirectRouter final : public adapter::ConnectionRouterEx {
 public:
  explicit DirectRouter(std::shared_ptr<adapter::Outbound> outbound) : outbound_(std::move(outbound)) {}

  void RouteConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close) override {
    Record(false, metadata);
    auto out = outbound_->DialContext(ctx, "tcp", metadata.Destination);
    if (!out.Ok()) {
      (void)common::network::CloseOnHandshakeFailure(conn.get(), on_close, out.Err());
      return;
    }
    if (Error err = common::network::ReportConnHandshakeSuccess(conn.get(), out->get())) {
      (void)common::Close(conn, *out);
      if (on_close) on_close(err);
      return;
    }
    Error err = common::bufio::CopyConn(ctx, conn, *out);
    if (on_close) on_close(err);
  }

  void RoutePacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                               adapter::InboundContext metadata, adapter::CloseHandler on_close) override {
    Record(true, metadata);
    auto out = outbound_->ListenPacket(ctx, metadata.Destination);
    if (!out.Ok()) {
      (void)common::network::CloseOnHandshakeFailure(conn.get(), on_close, out.Err());
      return;
    }
    std::shared_ptr<common::network::NetPacketConn> remote = common::bufio::NewPacketConn(*out);
    // Either direction's end (the association's close, a read error) ends both.
    auto done = std::make_shared<runtime::Signal>();
    runtime::Go(
        [conn, remote, done] {
          (void)common::bufio::CopyPacket(remote.get(), conn.get());
          (void)conn->Close();
          (void)remote->Close();
          done->Fire();
        },
        {"test-upload", runtime::kSmallStack});
    (void)common::bufio::CopyPacket(conn.get(), remote.get());
    (void)conn->Close();
    (void)remote->Close();
    done->Wait();
    if (on_close) on_close(Error());
  }

  std::vector<Routed> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(bool packet, const adapter::InboundContext& metadata) {
    std::lock_guard lock(mu_);
    seen_.push_back({packet, metadata});
  }

  const std::shared_ptr<adapter::Outbound> outbound_;
  std::mutex mu_;
  std::vector<Routed> seen_;
};

// A service context with a network manager and a DNS router that knows
// "localhost" (and whatever the test adds).
struct EngineContext {
  runtime::Context ctx;
  std::shared_ptr<dialer::testing::FakeDNSRouter> dns;

  EngineContext() : dns(std::make_shared<dialer::testing::FakeDNSRouter>()) {
    dns->answers["localhost"] = {common::netip::Addr::V4(127, 0, 0, 1)};
    ctx = service::ContextWithDefaultRegistry(runtime::Background());
    ctx = service::ContextWith<adapter::NetworkManager>(
        ctx, std::make_shared<dialer::testing::FakeNetworkManager>());
    ctx = service::ContextWith<adapter::DNSRouter>(ctx, dns);
  }

  // The direct outbound on this context.
  std::shared_ptr<adapter::Outbound> Direct() const {
    auto made = direct::Outbound::New(ctx, nullptr, nullptr, "direct", {});
    if (!made.Ok()) common::exceptions::Panic("direct outbound: " + made.Err().Text());
    return made.Value();
  }
};

}  // namespace velkor::protocol::testing
