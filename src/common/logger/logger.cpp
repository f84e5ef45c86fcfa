/*
 * Supplies a logger that discards each entry it gets: both overrides are empty, and callers of NOP
 * share one instance.
 */
#include "common/logger/logger.h"

namespace velkor::common::logger {

namespace {
class NopLogger final : public ContextLogger {
 public:
  void Log(Level, std::string) override {}
  void LogContext(const runtime::Context&, Level, std::string) override {}
};
}  // namespace

std::shared_ptr<ContextLogger> NOP() {
  static const auto nop = std::make_shared<NopLogger>();
  return nop;
}

}  // namespace velkor::common::logger
