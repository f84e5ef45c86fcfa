/*
 * Turns log calls into formatted lines and spreads them over the configured sinks. A logger adds
 * its tag and forwards to the shared factory, whose Write settles the level, filters, formats, and
 * sends the line to the main output; Output then ends the process for a fatal entry or serves the
 * platform writer, the capture store and the subscribers. Loggers own a share of their factory, so
 * it lives as long as any of them. With a file path, Start has to run before lines can reach the
 * file.
 */
#include "log/factory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/exceptions/exceptions.h"
#include "common/io/owner_only.h"
#include "log/capture.h"
#include "log/id.h"
#include "service/filemanager/filemanager.h"

namespace velkor::log {

namespace {

using common::io::ConstBytes;
using common::io::IoResult;
namespace exceptions = common::exceptions;

// Writes to a descriptor it does not own: nothing here closes it, which suits the standard
// streams.
class FdWriter final : public common::io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(ConstBytes src) override {
    size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from done until the rest is
    // out. A signal that interrupts the call is no failure and is retried; another error reports
    // how much had been written.
    while (done < src.size()) {
      ssize_t n = ::write(fd_, src.data() + done, src.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, exceptions::Errno(errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
};

// The log file: nothing before Start opens it, failed writes after Close.
class FileWriter final : public common::io::Writer {
 public:
  IoResult Write(ConstBytes src) override {
    std::lock_guard lock(mu_);
    if (!file_) return {0, exceptions::ErrFileClosed()};
    auto n = file_->Write(src);
    // A failed write reports zero bytes, even if the file took some.
    if (!n.Ok()) return {0, n.Err()};
    return {*n, {}};
  }
  void Set(std::shared_ptr<service::filemanager::File> file) {
    std::lock_guard lock(mu_);
    file_ = std::move(file);
  }
  velkor::Error Close() {
    std::lock_guard lock(mu_);
    // The pointer stays set after closing, so a later Write still goes to the file object and gets
    // its error. Without a file there is nothing to close, which counts as success.
    return file_ ? file_->Close() : velkor::Error();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<service::filemanager::File> file_;  // guarded by mu_
};

// Declared ahead because the two classes need each other: a logger holds the factory, and the
// factory creates loggers. The logger's methods therefore have their bodies after both classes.
class DefaultFactory;

// A logger of the default factory: the factory and a tag. It also answers
// the factory's own operations.
class ObservableLogger final : public ContextLogger, public ObservableFactory {
 public:
  ObservableLogger(std::shared_ptr<DefaultFactory> factory, std::string tag)
      : factory_(std::move(factory)), tag_(std::move(tag)) {}

  void Log(log::Level level, std::string message) override;
  void LogContext(const runtime::Context& ctx, log::Level level, std::string message) override;

  velkor::Error Start() override;
  velkor::Error Close() override;
  log::Level Level() const override;
  void SetLevel(log::Level level) override;
  std::shared_ptr<ContextLogger> Logger() override;
  std::shared_ptr<ContextLogger> NewLogger(const std::string& tag) override;
  Result<SubscriptionHandle> Subscribe() override;
  void UnSubscribe(const Subscription& subscription) override;

 private:
  std::shared_ptr<DefaultFactory> factory_;
  std::string tag_;
};

class DefaultFactory final : public ObservableFactory, public std::enable_shared_from_this<DefaultFactory> {
 public:
  DefaultFactory(const runtime::Context& ctx, const Formatter& formatter, std::shared_ptr<common::io::Writer> writer,
                 const std::string& file_path, std::shared_ptr<PlatformWriter> platform_writer, bool need_observable)
      : ctx_(ctx),
        clock_(runtime::ClockFrom(ctx)),
        formatter_(formatter),
        writer_(std::move(writer)),
        file_path_(file_path),
        platform_writer_(std::move(platform_writer)),
        need_observable_(need_observable),
        need_wall_(formatter.FullTimestamp && !formatter.DisableTimestamp) {
    // The platform text has its own formatter. It shares the base time, so elapsed counters agree
    // with the main output, but takes its colour choice from the platform writer and leaves off
    // the line break. Other formatter options stay at their defaults.
    if (platform_writer_) {
      platform_formatter_.BaseTime = formatter.BaseTime;
      platform_formatter_.DisableLineBreak = true;
      platform_formatter_.DisableColors = platform_writer_->DisableColors();
    }
    // A file path replaces a writer passed in. Both members then point to one FileWriter: writer_
    // for the common write path, file_ for Set and Close.
    if (!file_path_.empty()) {
      file_ = std::make_shared<FileWriter>();
      writer_ = file_;
    }
    if (!writer_) writer_ = Stderr();
    // Emitted entries first enter this queue, and the observer hands them on to the queue of each
    // subscription. Without need_observable both pointers stay null, which Subscribe and
    // UnSubscribe test for.
    if (need_observable_) {
      subscriber_ = std::make_shared<common::observable::Subscriber<Entry>>(kEntryQueueSize);
      observer_ = common::observable::NewObserver(subscriber_, kSubscriptionQueueSize);
    }
  }

  velkor::Error Start() override {
    // The context is needed only here; holding it longer would keep the
    // service registry, which holds the factory's loggers, alive in a cycle.
    runtime::Context ctx = std::exchange(ctx_, runtime::Background());
    if (!file_) return {};
    // Appending keeps what an existing file holds. The owner-only mode applies when the call
    // creates the file; it does not change the mode of one already there.
    auto f = service::filemanager::OpenFile(ctx, file_path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                                          common::io::kOwnerOnlyFileMode);
    if (!f.Ok()) return f.Err();
    file_->Set(*f);
    return {};
  }

  velkor::Error Close() override {
    // Start has normally let go of the context already; this covers a factory closed without
    // having been started.
    ctx_ = runtime::Background();
    velkor::Error err;
    if (file_) err = file_->Close();
    if (observer_) {
      (void)observer_->Close();  // ends the fan-out task, which ends every subscription
    }
    // Pairs with the acquire load in Output, after which entries are no longer offered to
    // subscribers. The main output, platform writer and capture store do not look at this flag.
    closed_.store(true, std::memory_order_release);
    return err;
  }

  // Relaxed order is enough, as the level stands alone and publishes no other data.
  log::Level Level() const override { return static_cast<log::Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(log::Level level) override {
    level_.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
  }

  std::shared_ptr<ContextLogger> Logger() override { return NewLogger(""); }
  std::shared_ptr<ContextLogger> NewLogger(const std::string& tag) override {
    // shared_from_this needs the factory to be owned by a shared_ptr already, which
    // NewDefaultFactory sees to; it throws std::bad_weak_ptr otherwise.
    return std::make_shared<ObservableLogger>(shared_from_this(), tag);
  }

  Result<SubscriptionHandle> Subscribe() override {
    if (!observer_) return exceptions::Errno(EINVAL);
    return observer_->Subscribe();
  }
  void UnSubscribe(const Subscription& subscription) override {
    if (observer_) observer_->UnSubscribe(subscription);
  }

  void Write(const runtime::Context& ctx, log::Level level, const std::string& tag, std::string message) {
    // The override comes before the filter, so an error turned into a trace entry is dropped when
    // the factory is set to warn.
    level = OverrideLevelFromContext(level, ctx);
    // Larger values are more verbose: with the level at warn, info compares greater and returns
    // before any formatting.
    if (level_.load(std::memory_order_relaxed) < static_cast<uint8_t>(level)) return;
    Time now{clock_.Now(), need_wall_ ? clock_.Wall() : runtime::WallTime()};
    auto id = IDFromContext(ctx);
    // The line's storage stays with the thread; the simple message is made
    // only for those who take it.
    thread_local std::string line;
    std::string simple;
    // Output uses the simple message for subscribers and for capture by id, so these two
    // conditions must cover both uses.
    bool want_simple = need_observable_ || id;
    formatter_.FormatWithSimpleTo(line, want_simple ? &simple : nullptr, ctx, level, tag, message, now);
    // Raises an exception carrying the formatted line, so a panic entry reaches neither the output
    // nor any of the sinks in Output.
    if (level == log::Level::kPanic) Panic(line);
    (void)writer_->Write(common::io::AsBytes(line));
    if (line.capacity() > 4096) line = std::string();  // a rare long line does not stay pinned to the thread
    Output(ctx, level, tag, message, now, id, std::move(simple));
  }

 private:
  void Output(const runtime::Context& ctx, log::Level level, const std::string& tag, const std::string& message,
              Time now, const std::optional<ID>& id, std::string simple) {
    // The line has already gone to the main output. _Exit runs no destructors or exit handlers and
    // need not flush stdio, hence the explicit flush. Platform writer, capture store and
    // subscribers do not see a fatal entry.
    if (level == log::Level::kFatal) {
      std::fflush(nullptr);
      std::_Exit(1);
    }
    if (platform_writer_) {
      platform_writer_->WriteMessage(level, platform_formatter_.Format(ctx, level, tag, message, now));
    }
    if (id) {
      // A copy, because simple itself is moved to the subscribers further down.
      std::string text = simple;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A captured line needs a wall time even when the format shows none, so the clock is read
      // here if Write skipped it.
      Captures().Add(id->ID, need_wall_ ? now.wall : clock_.Wall(), level, std::move(text));
    }
    if (need_observable_ && !closed_.load(std::memory_order_acquire)) {
      subscriber_->Emit(Entry{level, std::move(simple)});
    }
  }

  runtime::Context ctx_;
  // A reference, so the clock must outlive the factory and its loggers; it stays in use after
  // Start has released the context.
  runtime::Clock& clock_;
  Formatter formatter_;
  Formatter platform_formatter_;
  std::shared_ptr<common::io::Writer> writer_;
  std::shared_ptr<FileWriter> file_;
  std::string file_path_;
  std::shared_ptr<PlatformWriter> platform_writer_;
  bool need_observable_;
  bool need_wall_;  // only full time stamps read the wall clock per line
  std::atomic<uint8_t> level_{static_cast<uint8_t>(log::Level::kTrace)};
  std::atomic<bool> closed_{false};
  std::shared_ptr<common::observable::Subscriber<Entry>> subscriber_;
  std::shared_ptr<common::observable::Observer<Entry>> observer_;
};

void ObservableLogger::Log(log::Level level, std::string message) {
  // One empty context serves every plain Log call. It carries no id, so these entries are not
  // captured.
  static const runtime::Context background;
  factory_->Write(background, level, tag_, std::move(message));
}
void ObservableLogger::LogContext(const runtime::Context& ctx, log::Level level, std::string message) {
  factory_->Write(ctx, level, tag_, std::move(message));
}
velkor::Error ObservableLogger::Start() { return factory_->Start(); }
velkor::Error ObservableLogger::Close() { return factory_->Close(); }
log::Level ObservableLogger::Level() const { return factory_->Level(); }
void ObservableLogger::SetLevel(log::Level level) { factory_->SetLevel(level); }
std::shared_ptr<ContextLogger> ObservableLogger::Logger() { return factory_->Logger(); }
std::shared_ptr<ContextLogger> ObservableLogger::NewLogger(const std::string& tag) {
  return factory_->NewLogger(tag);
}
Result<SubscriptionHandle> ObservableLogger::Subscribe() { return factory_->Subscribe(); }
void ObservableLogger::UnSubscribe(const Subscription& subscription) { factory_->UnSubscribe(subscription); }

// Stands in when logging is disabled. SetLevel has no effect, and Subscribe fails with the same
// error as a default factory that is not observable.
class NOPFactory final : public ObservableFactory {
 public:
  velkor::Error Start() override { return {}; }
  velkor::Error Close() override { return {}; }
  log::Level Level() const override { return log::Level::kTrace; }
  void SetLevel(log::Level) override {}
  std::shared_ptr<ContextLogger> Logger() override { return common::logger::NOP(); }
  std::shared_ptr<ContextLogger> NewLogger(const std::string&) override { return common::logger::NOP(); }
  Result<SubscriptionHandle> Subscribe() override { return exceptions::Errno(EINVAL); }
  void UnSubscribe(const Subscription&) override {}
};

}  // namespace

std::shared_ptr<ObservableFactory> NewDefaultFactory(const runtime::Context& ctx, const Formatter& formatter,
                                                     std::shared_ptr<common::io::Writer> writer,
                                                     const std::string& file_path,
                                                     std::shared_ptr<PlatformWriter> platform_writer,
                                                     bool need_observable) {
  return std::make_shared<DefaultFactory>(ctx, formatter, std::move(writer), file_path, std::move(platform_writer),
                                          need_observable);
}

std::shared_ptr<ObservableFactory> NewNOPFactory() { return std::make_shared<NOPFactory>(); }

std::shared_ptr<common::io::Writer> Stderr() {
  // Created on first use and shared from then on; initialisation of a local static is thread-safe.
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<common::io::Writer> Stdout() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

}  // namespace velkor::log
