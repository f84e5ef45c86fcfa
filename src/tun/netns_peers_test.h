// Shared pieces of the namespace tests with real peers: shell helpers, a
// monitor that reports nothing, and a handler that dials every admitted
// connection and flow to its destination.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "netns/netns.h"
#include "tun/monitor/monitor.h"
#include "tun/tun_stack.h"

namespace velkor::tun::netnstest {

using namespace std::chrono_literals;
namespace network = common::network;
namespace exceptions = common::exceptions;
namespace socket = common::socket;

using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

// n random bytes at path (a shell redirect would lose to Sh's own).
inline bool RandomFile(const std::string& path, size_t n) {
  FILE* in = std::fopen("/dev/urandom", "rb");
  FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = in && out;
  char buf[1 << 16];
  for (size_t left = n; ok && left > 0;) {
    size_t k = std::fread(buf, 1, std::min(left, sizeof buf), in);
    ok = k > 0 && std::fwrite(buf, 1, k, out) == k;
    left -= k;
  }
  if (in) std::fclose(in);
  if (out && std::fclose(out) != 0) ok = false;
  return ok;
}

class NoMonitor final : public monitor::DefaultInterfaceMonitor {
 public:
  bool AndroidVPNEnabled() override { return false; }
  Error Close() override { return {}; }
  std::shared_ptr<const common::control::Interface> DefaultInterface() override { return nullptr; }
  std::string MyInterface() override { return {}; }
  bool OverrideAndroidVPN() override { return false; }
  common::x::list::ElementRef<monitor::DefaultInterfaceUpdateCallback> RegisterCallback(
      monitor::DefaultInterfaceUpdateCallback) override {
    return {};
  }
  void RegisterMyInterface(std::string) override {}
  Error Start() override { return {}; }
  void UnregisterCallback(const common::x::list::ElementRef<monitor::DefaultInterfaceUpdateCallback>&) override {}
};

// Dials every admitted connection and flow to its destination. Port 9 is
// refused with an ordinary error, port 10 dropped by rule; a dial to port
// 7001 waits 400 ms first.
class DialingHandler final : public Handler {
 public:
  Error PrepareConnection(std::string_view, const Socksaddr&, const Socksaddr& destination) override {
    if (destination.Port == 9) return exceptions::New("refused by test");
    if (destination.Port == 10) return exceptions::Cause(ErrDropByRule(), "test rule");
    return {};
  }
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr&,
                       const Socksaddr& destination, network::CloseHandler) override {
    Track(conn);
    EnterDialNamespace();
    if (destination.Port == 7001) std::this_thread::sleep_for(400ms);
    auto to = socket::FromSocksaddr(destination);
    auto out = socket::DialTCP(to.Value(), runtime::MonoTime(runtime::SystemClock().Now() + 3s));
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), nullptr, out.Err());
      return;
    }
    Track(out.Value());
    if (Error err = network::ReportConnHandshakeSuccess(conn.get(), out.Value().get())) {
      (void)network::CloseOnHandshakeFailure(conn.get(), nullptr, err);
      (void)out.Value()->Close();
      return;
    }
    (void)common::bufio::CopyConn(ctx, conn, out.Value());
  }
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> flow, const Socksaddr&,
                             const Socksaddr& destination, network::CloseHandler) override {
    Track(flow);
    EnterDialNamespace();
    auto out = socket::DialUDP(socket::FromSocksaddr(destination).Value());
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(flow.get(), nullptr, out.Err());
      return;
    }
    auto sock = out.Value();
    Track(sock);
    (void)network::ReportPacketConnHandshakeSuccess(flow.get(), sock.get());
    std::thread back([flow, sock, destination] {
      for (;;) {
        auto b = common::buf::NewSize(65535);
        auto r = sock->Read(b->FreeBytes());
        if (!r.Ok()) return;
        b->Truncate(r.n);
        if (flow->WritePacket(std::move(b), destination)) return;
      }
    });
    for (;;) {
      auto b = common::buf::NewSize(65535);
      auto r = flow->ReadPacket(*b);
      if (!r.Ok()) break;
      if (!sock->Write(b->Bytes()).Ok()) break;
    }
    (void)sock->Close();
    back.join();
  }
  // Where the dials go out from (a /var/run/netns name); empty: the
  // namespace of the task that calls the handler. Each call has a thread of
  // its own, so switching it affects nothing else.
  std::string dial_netns;
  void EnterDialNamespace() {
    if (dial_netns.empty()) return;
    int fd = open(("/var/run/netns/" + dial_netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)setns(fd, CLONE_NEWNET);
      close(fd);
    }
  }
  void Track(std::shared_ptr<common::Closer> c) {
    std::lock_guard lock(mu_);
    open_.push_back(std::move(c));
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& c : open_) (void)c->Close();
    open_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<common::Closer>> open_;
};

}  // namespace velkor::tun::netnstest
