// The usage statistics as the shell shows them: a profile's or a title's
// live figures, and the player's rating of a finished session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "common/exceptions/error.h"

namespace velkor::adapter {

class SessionRatings {
 public:
  virtual ~SessionRatings() = default;
  virtual Result<LiveStats> GetProfileStats(std::string_view profile_id) = 0;
  virtual Result<LiveStats> GetTitleStats(std::string_view title_id) = 0;
  virtual bool HasRateableSession(std::string_view profile_id) = 0;
  virtual Error RateSession(std::string_view session_id, int64_t rating, std::vector<std::string> tags,
                            std::string_view comment) = 0;
  virtual Error RateProfileSession(std::string_view profile_id, int64_t rating, std::vector<std::string> tags,
                                   std::string_view comment) = 0;
};

}  // namespace velkor::adapter
