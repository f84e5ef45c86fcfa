// Log factories: one per engine, handing out a logger per component. Every
// entry is formatted once, written to the output, offered to subscribers
// without waiting, kept per connection in the capture store and passed to an
// optional platform writer.
#pragma once

#include <memory>
#include <string>

#include "common/exceptions/error.h"
#include "common/io/io.h"
#include "common/logger/logger.h"
#include "common/observable/observable.h"
#include "log/format.h"
#include "log/level.h"
#include "runtime/context.h"

namespace velkor::log {

using common::logger::ContextLogger;

struct Entry {
  log::Level Level = log::Level::kTrace;
  std::string Message;  // the simple message
};

using Subscription = common::observable::Subscription<Entry>;
using SubscriptionHandle = common::observable::SubscriptionHandle<Entry>;

// A sink supplied by the host.
class PlatformWriter {
 public:
  virtual ~PlatformWriter() = default;
  virtual bool DisableColors() const = 0;
  virtual void WriteMessage(log::Level level, std::string message) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual velkor::Error Start() = 0;
  virtual velkor::Error Close() = 0;
  virtual log::Level Level() const = 0;
  virtual void SetLevel(log::Level level) = 0;
  virtual std::shared_ptr<ContextLogger> Logger() = 0;
  virtual std::shared_ptr<ContextLogger> NewLogger(const std::string& tag) = 0;
};

class ObservableFactory : public Factory {
 public:
  // A queue of 64 entries and its done signal. Fails once the factory is
  // closed, and on factories that feed no subscribers.
  virtual Result<SubscriptionHandle> Subscribe() = 0;
  // Ends the subscription (its done signal fires); unknown ones are ignored.
  virtual void UnSubscribe(const Subscription& subscription) = 0;
};

inline constexpr size_t kEntryQueueSize = 128;
inline constexpr size_t kSubscriptionQueueSize = 64;

// The default factory. With a file path the output is that file, opened (for
// appending, 0644, through the context's file manager) by Start; entries
// before Start are dropped. The clock is the context's.
std::shared_ptr<ObservableFactory> NewDefaultFactory(const runtime::Context& ctx, const Formatter& formatter,
                                                     std::shared_ptr<common::io::Writer> writer,
                                                     const std::string& file_path,
                                                     std::shared_ptr<PlatformWriter> platform_writer,
                                                     bool need_observable);

// Starts and closes fine, level trace, drops everything, refuses subscribers.
std::shared_ptr<ObservableFactory> NewNOPFactory();

// The process's standard streams, one write call per line.
std::shared_ptr<common::io::Writer> Stderr();
std::shared_ptr<common::io::Writer> Stdout();

}  // namespace velkor::log
