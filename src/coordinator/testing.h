// Test fakes of the coordination link: the server's side of a WebSocket
// connection on a fake clock, and envelope helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "coordinator/account.h"
#include "coordinator/handler.h"
#include "coordinator/profiles.h"
#include "data/records.h"
#include "route/rule/rule.h"
#include "runtime/clock.h"

namespace velkor::coordinator::fakes {

namespace ex = common::exceptions;
using namespace std::chrono_literals;
using common::http::WebSocketMessage;

// Waits (in real time, bounded) until pred holds; the limit leaves room for
// a loaded host running a sanitizer build.
template <class Pred>
inline bool Eventually(Pred pred, runtime::Duration limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The JSON interface of a link whose endpoints are names of a fake: no host
// is dialled (the account load would otherwise look the names up).
inline APIExchangeFunc NoJSONInterface() {
  return [](const runtime::Context&, const std::string& host, common::http::Request, runtime::Duration,
            bool* dial_failed) -> Result<common::http::Response> {
    if (dial_failed) *dial_failed = true;
    return ex::New("dial ", host, ": no JSON interface in this test");
  };
}

// Profile sinks that build real rules and keep them in `router` by tag,
// under `mu`, as the engine's router would.
inline void SinkRulesInto(ProfileSinks& sinks, std::mutex& mu,
                          std::map<std::string, std::shared_ptr<adapter::Rule>>& router) {
  sinks.build_rule = [](const option::Rule& r, const adapter::FindNodeSubject& s) {
    return route::rule::NewRule(runtime::Context(), nullptr, r, true, s);
  };
  sinks.upsert_rule = [&mu, &router](std::shared_ptr<adapter::Rule> r) {
    std::lock_guard lock(mu);
    router[r->Tag()] = r;
    return Error();
  };
  sinks.remove_rule = [&mu, &router](std::string_view tag) {
    std::lock_guard lock(mu);
    router.erase(std::string(tag));
    return Error();
  };
}

// The server's side of one connection: what it sends is queued for the
// reader, what the client writes is recorded. Read deadlines run on the
// fake clock.
class FakeConn final : public WebSocketConn {
 public:
  struct Frame {
    std::string kind;  // "binary", "ping", "pong", "close"
    std::string data;
    int code = 0;
  };

  explicit FakeConn(runtime::FakeClock& clock) : clock_(clock) {}
  ~FakeConn() override { CancelTimer(); }

  void Push(const data::SMCMessage& m) { PushFrame({"binary", m.SerializeAsString()}); }
  void PushFrame(Frame f) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(f));
    cv_.notify_all();
  }
  std::vector<Frame> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The client envelopes written so far.
  std::vector<data::CMSMessage> Sent() {
    std::vector<data::CMSMessage> out;
    for (const auto& f : Written()) {
      if (f.kind != "binary") continue;
      out.emplace_back().ParseFromString(f.data);
    }
    return out;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  runtime::MonoTime ReadDeadline() {
    std::lock_guard lock(mu_);
    return read_deadline_;
  }
  // Off: read deadlines never pass (tests of requests that wait long).
  std::atomic<bool> deadlines{true};

  Result<WebSocketMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return ex::New("use of closed network connection");
      if (clock_.Now() >= read_deadline_) return ex::New("i/o timeout");
      if (!inbox_.empty()) {
        Frame f = std::move(inbox_.front());
        inbox_.pop_front();
        if (f.kind == "ping" || f.kind == "pong") {
          auto fn = f.kind == "ping" ? ping_ : pong_;
          lock.unlock();
          if (auto err = fn(f.data)) return err;
          lock.lock();
          continue;
        }
        return WebSocketMessage{f.kind == "binary", f.data};
      }
      ++waiting_;
      cv_.wait(lock);
      --waiting_;
    }
  }
  // A reader is blocked in ReadMessage.
  bool Reading() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  Error WriteBinary(std::string_view data) override { return Record({"binary", std::string(data)}); }
  Error WritePing(std::string_view data) override { return Record({"ping", std::string(data)}); }
  Error WritePong(std::string_view data) override { return Record({"pong", std::string(data)}); }
  Error WriteClose(int code, std::string_view reason, runtime::MonoTime) override {
    return Record({"close", std::string(reason), code});
  }
  void SetReadLimit(size_t bytes) override { read_limit_ = bytes; }
  void SetReadDeadline(runtime::MonoTime at) override {
    if (!deadlines || Closed()) return;
    CancelTimer();
    runtime::TimerId id = clock_.Schedule(at, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    read_deadline_ = at;
    timer_ = id;
  }
  void SetWriteDeadline(runtime::MonoTime) override {}
  void SetPingHandler(std::function<Error(std::string_view)> fn) override { ping_ = std::move(fn); }
  void SetPongHandler(std::function<Error(std::string_view)> fn) override { pong_ = std::move(fn); }
  Error Close() override {
    CancelTimer();
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  size_t read_limit_ = 0;

 private:
  Error Record(Frame f) {
    std::lock_guard lock(mu_);
    if (closed_) return ex::New("broken pipe");
    written_.push_back(std::move(f));
    return {};
  }
  void CancelTimer() {
    runtime::TimerId id;
    {
      std::lock_guard lock(mu_);
      id = timer_;
      timer_ = 0;
    }
    if (id) clock_.Cancel(id);
  }

  runtime::FakeClock& clock_;
  std::function<Error(std::string_view)> ping_, pong_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  std::vector<Frame> written_;
  runtime::MonoTime read_deadline_ = runtime::MonoTime::max();
  runtime::TimerId timer_ = 0;
  bool closed_ = false;
  int waiting_ = 0;
};

inline data::SMCMessage AnswerTo(const data::CMSMessage& request, data::ServerMessage type, bool success = true) {
  data::SMCMessage m;
  m.set_type(type);
  m.set_handle_id(request.handle_id());
  m.set_success(success);
  return m;
}

inline data::SMCMessage ErrorAnswer(std::string message, bool success = false) {
  data::ErrorPayload e;
  e.set_message(std::move(message));
  data::SMCMessage m;
  m.set_type(data::SERVER_ERROR);
  m.set_success(success);
  m.set_payload(e.SerializeAsString());
  return m;
}

inline data::CMSMessage Request(data::ClientMessage type) {
  data::CMSMessage m;
  m.set_type(type);
  m.set_handle_id(GenerateRequestID());
  return m;
}

}  // namespace velkor::coordinator::fakes
