// Shared fixtures of the tunnel client's tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/fakecoordinator.h"
#include "common/exceptions/exceptions.h"
#include "runtime/signal.h"
#include "common/logger/logger.h"
#include "protocol/vrn/client/carrier.h"
#include "protocol/vrn/client/client.h"
#include "protocol/vrn/wire/testing.h"

namespace velkor::protocol::vrn::client::testing {

using adapter::testing::FakeCoordinator;
using adapter::testing::FakeTable;
using adapter::testing::MakeNodeRoute;
using adapter::testing::MakeRelayRoute;

class LogSink final : public common::logger::ContextLogger {
 public:
  void Log(common::logger::Level level, std::string message) override { Add(level, std::move(message)); }
  void LogContext(const runtime::Context&, common::logger::Level level, std::string message) override {
    Add(level, std::move(message));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  void Add(common::logger::Level level, std::string message) {
    std::lock_guard lock(mu_);
    lines_.push_back((level == common::logger::Level::kDebug ? "debug: " : "") + std::move(message));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The system dialer without interface binding; records the interface each
// dial asked for.
struct RecordingDialers {
  std::mutex mu;
  std::vector<std::string> ifaces;
  DialerFactory Factory() {
    return [this](const runtime::Context& ctx, const LegDialerOptions& o) {
      {
        std::lock_guard lock(mu);
        ifaces.push_back(o.iface);
      }
      LegDialerOptions unbound = o;
      unbound.iface.clear();
      return systemDialer(ctx, unbound);
    };
  }
  std::vector<std::string> Ifaces() {
    std::lock_guard lock(mu);
    return ifaces;
  }
};

inline std::shared_ptr<data::Profile> Profile(std::string id, uint32_t flags = 0) {
  auto p = std::make_shared<data::Profile>();
  p->set_id(std::move(id));
  p->set_flags(flags);
  return p;
}

inline std::shared_ptr<data::Node> Node(std::string id, std::string name = "relay-a") {
  auto n = std::make_shared<data::Node>();
  n->set_id(std::move(id));
  n->set_name(std::move(name));
  return n;
}

inline std::shared_ptr<data::ServerVersion> Version(uint16_t port) {
  auto v = std::make_shared<data::ServerVersion>();
  v->set_port(port);
  return v;
}

// A leg connection in memory: records what it is given, or answers with the
// scripted error; `hold` makes writes wait until released. Reads wait for the
// leg's end: its close (the closed-connection error), its half-close (the
// relay then ends its side: end of data) or an error the test injects.
class memLeg final : public network::Conn, public network::WriteCloser {
 public:
  explicit memLeg(Error fail = {}) : fail_(std::move(fail)) {}
  io::IoResult Read(io::Bytes) override {
    readEnd_.Wait();
    std::lock_guard lock(mu_);
    return {0, readErr_};
  }
  io::IoResult Write(io::ConstBytes p) override {
    if (hold_) release_.Wait();
    std::lock_guard lock(mu_);
    if (fail_) return {0, fail_};
    written_.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
  Error Close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(onClose_, nullptr);
    }
    if (hook) hook();
    endRead(common::exceptions::ErrNetClosed());
    return {};
  }
  // Runs once, on the first close, before the reads end: what another task
  // does at the moment the leg is closed.
  void onClose(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onClose_ = std::move(fn);
  }
  Error CloseWrite() override {
    endRead(common::exceptions::ErrEOF());
    return {};
  }
  // Ends the reads with err; the first ending stays.
  void endRead(Error err) {
    {
      std::lock_guard lock(mu_);
      if (readEnd_.Fired()) return;
      readErr_ = std::move(err);
    }
    readEnd_.Fire();
  }
  bool ended() const { return readEnd_.Fired(); }
  // Later writes fail with err.
  void failWrites(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::MonoTime) override { return {}; }
  Error SetReadDeadline(runtime::MonoTime) override { return {}; }
  Error SetWriteDeadline(runtime::MonoTime) override { return {}; }

  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  void holdWrites() { hold_ = true; }
  void release() { release_.Fire(); }

 private:
  std::mutex mu_;
  Error fail_;
  Error readErr_;  // guarded by mu_
  std::function<void()> onClose_;  // guarded by mu_
  runtime::Signal readEnd_;
  std::atomic<bool> hold_{false};
  runtime::Signal release_;
  std::vector<std::vector<uint8_t>> written_;
};

// A leg as the repair's tests list it; a backup stands by at the standby
// slot. No connection: a test that needs one sets it.
inline relayPath TestLeg(uint64_t id, std::string iface, std::string entry, bool tcp = false, bool backup = false) {
  relayPath l;
  l.id = id;
  l.iface = std::move(iface);
  l.entry = wire::testing::Addr(entry);
  l.isTCP = tcp;
  l.backup = backup;
  l.slot = backup ? plan::kStandbySlot : 0;
  return l;
}

// Writes msg on c and whether it comes back whole (at most 100 reads).
inline bool EchoBack(network::Conn& c, const std::string& msg) {
  if (c.Write(io::AsBytes(msg)).err) return false;
  std::string got;
  uint8_t b[256];
  for (int i = 0; i < 100 && got.size() < msg.size(); i++) {
    auto r = c.Read(b);
    got.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  return got == msg;
}

}  // namespace velkor::protocol::vrn::client::testing
