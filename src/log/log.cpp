/*
 * Turns the log options into a logger factory and, when DNS lines are switched off, puts a
 * filtering layer around it. New picks the output, derives the formatter's flags, builds the
 * factory and sets its level; the muting factory then hands out silent loggers for DNS tags and
 * filtered ones for other tags. The filter decides by message text through IsDNSNoise, before the
 * inner logger sees the entry. A process-wide atomic switch records the muting, and StdLogger
 * works apart from the options.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "common/exceptions/exceptions.h"

namespace velkor::log {

namespace {

std::atomic<bool> suppress_dns_noise{false};

// Stamped while the program loads, before any engine exists.
const runtime::MonoTime program_start = std::chrono::time_point_cast<runtime::Duration>(std::chrono::steady_clock::now());

class DNSNoiseFilter final : public ContextLogger {
 public:
  explicit DNSNoiseFilter(std::shared_ptr<ContextLogger> inner) : inner_(std::move(inner)) {}
  void Log(log::Level level, std::string message) override {
    if (Drop(level, message)) return;
    inner_->Log(level, std::move(message));
  }
  void LogContext(const runtime::Context& ctx, log::Level level, std::string message) override {
    if (Drop(level, message)) return;
    inner_->LogContext(ctx, level, std::move(message));
  }

 private:
  // Only numbers above kFatal are tested: an error that reads like DNS noise is dropped, a fatal
  // entry passes.
  static bool Drop(log::Level level, std::string_view message) {
    return static_cast<uint8_t>(level) > static_cast<uint8_t>(log::Level::kFatal) && IsDNSNoise(message);
  }
  std::shared_ptr<ContextLogger> inner_;
};

class DNSMutingFactory final : public ObservableFactory {
 public:
  explicit DNSMutingFactory(std::shared_ptr<ObservableFactory> inner) : inner_(std::move(inner)) {}
  // Spelled velkor::Error because velkor::log has a function template Error that would hide the
  // type.
  velkor::Error Start() override { return inner_->Start(); }
  velkor::Error Close() override { return inner_->Close(); }
  log::Level Level() const override { return inner_->Level(); }
  void SetLevel(log::Level level) override { inner_->SetLevel(level); }
  std::shared_ptr<ContextLogger> Logger() override { return inner_->Logger(); }
  std::shared_ptr<ContextLogger> NewLogger(const std::string& tag) override {
    // The slash matters: "dns/local" is silent, while "dnsx" gets a filtered logger.
    if (tag == "dns" || tag.starts_with("dns/")) return common::logger::NOP();
    return NewDNSNoiseFilter(inner_->NewLogger(tag));
  }
  // Subscribers go to the inner factory, so they miss the dropped entries as well.
  Result<SubscriptionHandle> Subscribe() override { return inner_->Subscribe(); }
  void UnSubscribe(const Subscription& subscription) override { inner_->UnSubscribe(subscription); }

 private:
  std::shared_ptr<ObservableFactory> inner_;
};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool IsDNSNoise(std::string_view message) {
  std::string text(message);
  // tolower needs an unsigned char value; for a negative char its behaviour is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Contains(text, "hijack-dns") || Contains(text, "protocol: dns") || Contains(text, "protocol=dns")) return true;
  if (Contains(text, ":53") &&
      (Contains(text, "inbound packet connection") || Contains(text, "outbound packet connection"))) {
    return true;
  }
  // Here the port must close the text, apart from trailing white space: "outbound connection to
  // host:53" matches, the same text with "host:5353" does not.
  if (Contains(text, "outbound connection to")) {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.ends_with(":53")) return true;
  }
  return false;
}

bool SuppressDNSNoise() { return suppress_dns_noise.load(std::memory_order_acquire); }
void SetSuppressDNSNoise(bool on) { suppress_dns_noise.store(on, std::memory_order_release); }

std::shared_ptr<ContextLogger> NewDNSNoiseFilter(std::shared_ptr<ContextLogger> inner) {
  return std::make_shared<DNSNoiseFilter>(std::move(inner));
}

std::shared_ptr<ObservableFactory> NewDNSMutingFactory(std::shared_ptr<ObservableFactory> inner) {
  return std::make_shared<DNSMutingFactory>(std::move(inner));
}

Result<std::shared_ptr<ObservableFactory>> New(const runtime::Context& ctx, const option::LogOptions& options,
                                               bool observable, std::shared_ptr<common::io::Writer> default_writer,
                                               runtime::MonoTime base_time,
                                               std::shared_ptr<PlatformWriter> platform_writer) {
  // Returns before the level is parsed, so a bad level is no error when logging is disabled.
  if (options.Disabled) return NewNOPFactory();
  std::shared_ptr<common::io::Writer> writer;
  std::string file_path;
  if (options.Output.empty()) {
    writer = default_writer ? std::move(default_writer) : Stderr();
  } else if (options.Output == "stderr") {
    writer = Stderr();
  } else if (options.Output == "stdout") {
    writer = Stdout();
  } else {
    file_path = options.Output;
  }
  // A file gets no colours, and no time unless Timestamp is set. Other outputs show the seconds
  // counter without Timestamp and the full stamp with it.
  bool to_file = !file_path.empty();
  Formatter formatter{
      .BaseTime = base_time,
      .DisableColors = options.DisableColor || to_file,
      .DisableTimestamp = to_file && !options.Timestamp,
      .FullTimestamp = options.Timestamp,
      .TimestampFormat = std::string(kTimestampLayout),
      .DisableLineBreak = false,
  };
  // writer is null when file_path is set.
  auto factory = NewDefaultFactory(ctx, formatter, std::move(writer), file_path, std::move(platform_writer), observable);
  if (!options.Level.empty()) {
    auto level = ParseLevel(options.Level);
    if (!level.Ok()) return common::exceptions::Cause(level.Err(), "parse log level");
    factory->SetLevel(*level);
  } else {
    factory->SetLevel(log::Level::kTrace);
  }
  // An unset option counts as DNS lines on. The switch is set only after the level has parsed, and
  // New never clears it.
  if (!options.DNS.has_value() || *options.DNS) return factory;
  SetSuppressDNSNoise(true);
  return NewDNSMutingFactory(std::move(factory));
}

std::shared_ptr<ContextLogger> StdLogger() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. Only the logger is
  // kept.
  static const auto logger = [] {
    Formatter formatter{.BaseTime = program_start};
    return NewDefaultFactory(runtime::Background(), formatter, Stderr(), "", nullptr, false)->Logger();
  }();
  return logger;
}

}  // namespace velkor::log
