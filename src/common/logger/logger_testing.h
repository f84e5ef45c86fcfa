// A logger for tests: keeps every entry, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger/logger.h"

namespace velkor::common::logger::testing {

// Both logging entry points end in one list behind one mutex; the readers hand out copies, so a
// test may inspect them while other threads still log.
class RecordingLogger : public ContextLogger {
 public:
  struct Line {
    Level level;
    std::string message;
  };
  void Log(Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  // The context is not recorded. Log takes the lock, so it must not be held here.
  void LogContext(const runtime::Context&, Level level, std::string message) override {
    Log(level, std::move(message));
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages(Level level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // The messages at a level that contain the text.
  std::vector<std::string> Containing(Level level, const std::string& text) {
    std::vector<std::string> out;
    // Messages locks mu_ itself and returns a fresh vector, so moving strings out of it leaves the
    // recorded lines intact.
    for (auto& m : Messages(level)) {
      if (m.find(text) != std::string::npos) out.push_back(std::move(m));
    }
    return out;
  }

 private:
  // Guards lines_; it is not recursive.
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace velkor::common::logger::testing
