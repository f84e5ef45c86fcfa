// A SessionRatings that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/session_ratings.h"

namespace velkor::adapter::testing {

class NoopSessionRatings : public SessionRatings {
 public:
  Result<LiveStats> GetProfileStats(std::string_view) override { return LiveStats{}; }
  Result<LiveStats> GetTitleStats(std::string_view) override { return LiveStats{}; }
  bool HasRateableSession(std::string_view) override { return {}; }
  Error RateSession(std::string_view, int64_t, std::vector<std::string>, std::string_view) override { return {}; }
  Error RateProfileSession(std::string_view, int64_t, std::vector<std::string>, std::string_view) override {
    return {};
  }
};

}  // namespace velkor::adapter::testing
