#include "common/logger/logger.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::common::logger {
namespace {

struct Recorder : ContextLogger {
  std::vector<std::pair<Level, std::string>> lines;
  void Log(Level l, std::string m) override { lines.emplace_back(l, std::move(m)); }
  void LogContext(const runtime::Context&, Level l, std::string m) override { Log(l, std::move(m)); }
};

TEST(Logger, JoinsValuesLikeToString) {
  Recorder r;
  r.Warn("create service: ", exceptions::New("x"), " after ", 3, " tries");
  r.InfoContext(runtime::Context(), "found process path: ", "/usr/bin/a");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], std::make_pair(Level::kWarn, std::string("create service: x after 3 tries")));
  EXPECT_EQ(r.lines[1].first, Level::kInfo);
  NOP()->Error("dropped");
}

}  // namespace
}  // namespace velkor::common::logger
