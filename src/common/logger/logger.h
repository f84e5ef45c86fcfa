// The leveled logger contracts every component receives. Messages are built
// from values the way format::ToString joins them.
#pragma once

#include <memory>
#include <string>

#include "common/format/format.h"
#include "runtime/context.h"

namespace velkor::common::logger {

// Numbers rise from the most severe level to the most detailed, so comparing two values compares
// severity.
enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// An implementation supplies Log; the helper templates join their arguments with format::ToString
// and forward the text under a fixed level.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string message) = 0;

  // The text is built before Log is called, so the arguments are formatted even when the
  // implementation drops the entry.
  template <class... A>
  void Trace(const A&... a) { Log(Level::kTrace, format::ToString(a...)); }
  template <class... A>
  void Debug(const A&... a) { Log(Level::kDebug, format::ToString(a...)); }
  template <class... A>
  void Info(const A&... a) { Log(Level::kInfo, format::ToString(a...)); }
  template <class... A>
  void Warn(const A&... a) { Log(Level::kWarn, format::ToString(a...)); }
  template <class... A>
  void Error(const A&... a) { Log(Level::kError, format::ToString(a...)); }
  // Here Fatal and Panic differ from the other helpers in level alone; neither ends the process
  // itself.
  template <class... A>
  void Fatal(const A&... a) { Log(Level::kFatal, format::ToString(a...)); }
  template <class... A>
  void Panic(const A&... a) { Log(Level::kPanic, format::ToString(a...)); }
};

// A logger that also takes the connection's context, from which the log reads
// the connection's log id when there is one.
class ContextLogger : public Logger {
 public:
  // A concrete class must supply this as well as Log, because inherited helpers such as Info still
  // arrive at Log without a context.
  virtual void LogContext(const runtime::Context& ctx, Level level, std::string message) = 0;

  // The separate name keeps the context out of the text: Trace would take it as one more value to
  // join.
  template <class... A>
  void TraceContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kTrace, format::ToString(a...)); }
  template <class... A>
  void DebugContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kDebug, format::ToString(a...)); }
  template <class... A>
  void InfoContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kInfo, format::ToString(a...)); }
  template <class... A>
  void WarnContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kWarn, format::ToString(a...)); }
  template <class... A>
  void ErrorContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kError, format::ToString(a...)); }
  template <class... A>
  void FatalContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kFatal, format::ToString(a...)); }
  template <class... A>
  void PanicContext(const runtime::Context& c, const A&... a) { LogContext(c, Level::kPanic, format::ToString(a...)); }
};

// A logger that drops everything.
std::shared_ptr<ContextLogger> NOP();

}  // namespace velkor::common::logger
