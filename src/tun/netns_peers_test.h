// Shared pieces of the namespace tests with real peers: shell helpers, a
// monitor that reports nothing, and a handler that dials every admitted
// connection and flow to its destination.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "netns/netns.h"
#include "tun/monitor/monitor.h"
#include "tun/native_tun.h"
#include "tun/tun_stack.h"

namespace velkor::tun::netnstest {

using namespace std::chrono_literals;
namespace network = common::network;
namespace exceptions = common::exceptions;
namespace socket = common::socket;

using tools::netns::Have;
using tools::netns::Out;
using tools::netns::Sh;

// The interpreter the servers and probes run on; the test targets name the
// system's, as a version manager's shim first on PATH costs over a second of
// CPU per start.
#ifndef VELKOR_PYTHON
#define VELKOR_PYTHON "python3"
#endif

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

// Whether a TCP socket listens, or a UDP socket is bound, on port in the
// namespace ns. Read from the kernel's tables in process: a wait that asked
// ss and grep each round started four programs every 50 ms.
inline bool Bound(const std::string& ns, const std::string& port, bool udp = false) {
  const unsigned long want = std::stoul(port);
  bool found = false;
  tools::netns::InNetns(ns, [&] {
    for (const char* table : {udp ? "udp" : "tcp", udp ? "udp6" : "tcp6"}) {
      std::ifstream f(std::string("/proc/thread-self/net/") + table);
      std::string line;
      std::getline(f, line);  // the column names
      while (!found && std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // 0A: listening; 07: a bound, unconnected datagram socket.
        found = std::strtoul(local.c_str() + colon + 1, nullptr, 16) == want && state == (udp ? "07" : "0A");
      }
    }
  });
  return found;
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

// Client, handler and server namespaces: the handler and the server joined
// by a veth link (10.99.0.1 and 10.99.0.2), the client left for the test's
// TUN device. The test thread works in the handler's namespace; TearDown
// puts it back and removes what was made.
template <class Base>
class PeerNamespaces : public Base {
 protected:
  void MakeNamespaces(const std::string& prefix) {
    static int counter = 0;
    std::string base = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    c_ = base + "-c";
    h_ = base + "-h";
    s_ = base + "-s";
    dir_ = "/tmp/" + base;
    for (auto* n : {&c_, &h_, &s_}) {
      ASSERT_TRUE(Sh("ip netns add " + *n));
      made_.push_back(*n);
    }
    ASSERT_TRUE(Sh("mkdir -p " + dir_));
    ASSERT_TRUE(Sh("ip link add vkh0 netns " + h_ + " type veth peer name vks0 netns " + s_));
    ASSERT_TRUE(Sh("ip -n " + h_ + " addr add 10.99.0.1/24 dev vkh0 && ip -n " + h_ + " link set vkh0 up && ip -n " +
                   h_ + " link set lo up"));
    ASSERT_TRUE(Sh("ip -n " + s_ + " addr add 10.99.0.2/24 dev vks0 && ip -n " + s_ + " link set vks0 up && ip -n " +
                   s_ + " link set lo up"));
  }
  void TearDown() override {
    if (stack_) (void)stack_->Close();
    handler_->CloseAll();
    if (tun_) (void)tun_->Close();
    for (const auto& pid : pids_) Sh("kill " + pid);
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    for (const auto& n : made_) Sh("ip netns pids " + n + " | xargs -r kill; ip netns del " + n);
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }
  void Enter(const std::string& ns) { ASSERT_TRUE(tools::netns::Enter(ns)) << ns; }
  // Starts a server in the server namespace and waits until its port is
  // bound.
  void Serve(const std::string& cmd, const std::string& port, bool udp = false) {
    std::string pidfile = dir_ + "/pid" + std::to_string(pids_.size());
    Sh("ip netns exec " + s_ + " sh -c 'echo $$ > " + pidfile + "; exec " + cmd + "' >" + dir_ + "/srv.log 2>&1 &");
    for (int i = 0; i < 100 && !Bound(s_, port, udp); i++) std::this_thread::sleep_for(50ms);
    std::ifstream f(pidfile);
    std::string pid;
    f >> pid;
    if (!pid.empty()) pids_.push_back(pid);
  }
  std::string InClient(const std::string& cmd) { return Out("ip netns exec " + c_ + " " + cmd); }

  std::string c_, h_, s_, dir_;
  std::vector<std::string> made_, pids_;
  int home_ = -1;
  std::shared_ptr<DialingHandler> handler_ = std::make_shared<DialingHandler>();
  std::shared_ptr<NativeTun> tun_;
  std::shared_ptr<Stack> stack_;
};

}  // namespace velkor::tun::netnstest
