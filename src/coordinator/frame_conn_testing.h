// A server connection for the fuzz targets: it reads the given frames, then
// ends; what is written to it is dropped.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "coordinator/handler.h"

namespace velkor::coordinator::fakes {

// Hands the frames out in order, one a call. The mutex guards the list and the closed flag, so
// Close may come from another task than the reads.
class FrameConn final : public WebSocketConn {
 public:
  explicit FrameConn(std::deque<std::string> frames) : frames_(std::move(frames)) {}
  Result<common::http::WebSocketMessage> ReadMessage() override {
    std::lock_guard lock(mu_);
    // Running out is an error worded as a normal closure (code 1000), not a wait for more, so a
    // read loop comes to its end by itself.
    if (closed_ || frames_.empty()) return common::exceptions::New("websocket: close 1000 bye");
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return common::http::WebSocketMessage{true, std::move(f)};
  }
  Error WriteBinary(std::string_view) override { return {}; }
  Error WritePing(std::string_view) override { return {}; }
  Error WritePong(std::string_view) override { return {}; }
  Error WriteClose(int, std::string_view, runtime::MonoTime) override { return {}; }
  void SetReadLimit(size_t) override {}
  // Deadlines can be ignored because a read has nothing to wait for.
  void SetReadDeadline(runtime::MonoTime) override {}
  void SetWriteDeadline(runtime::MonoTime) override {}
  void SetPingHandler(std::function<Error(std::string_view)>) override {}
  void SetPongHandler(std::function<Error(std::string_view)>) override {}
  Error Close() override {
    std::lock_guard lock(mu_);
    // Frames not yet read stay in the list but are no longer handed out; a second Close changes
    // nothing.
    closed_ = true;
    return {};
  }

 private:
  std::mutex mu_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

}  // namespace velkor::coordinator::fakes
