// The HTTP client of all update traffic, HTTPS only: GET with a 20 s limit for the TLS
// handshake, a 30 s limit for the answer's headers and a stall limit on the body, which ends the transfer
// once no byte arrived for that long ("update download stalled: no data
// for 1m0s").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/clock.h"

namespace velkor::desktop::updater {

inline constexpr runtime::Duration kStallLimit = std::chrono::seconds(60);

// "1m0s", "59s", "1.5s", "250ms".
std::string DurationText(runtime::Duration d);
Error StallError(runtime::Duration idle);

struct FetchOptions {
  runtime::Clock* clock = nullptr;   // the system clock when unset
  runtime::Duration idle = kStallLimit;
  runtime::Duration handshake = std::chrono::seconds(20);
  std::vector<std::string> roots;    // PEM authorities; empty: the system's
  size_t limit = 512 << 20;
  // Tests: the stall timer was armed (the headers arrived), and bytes came.
  std::function<void()> armed;
  std::function<void(size_t)> progress;
};

struct FetchResult {
  int status = 0;
  std::string body;
};
Result<FetchResult> Fetch(const std::string& url, const FetchOptions& options);

}  // namespace velkor::desktop::updater
