// Tests of the debug listener: one request over a fresh connection.
#pragma once

#include <chrono>
#include <string>

#include "common/socket/socket.h"
#include "runtime/clock.h"

namespace velkor::engine::testing {

// The whole answer to request sent to address ("host:port"), or what failed.
inline std::string Exchange(const std::string& address, const std::string& request,
                            std::chrono::seconds read_for = std::chrono::seconds(10)) {
  auto colon = address.rfind(':');
  auto to = common::socket::Address::Parse(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  if (!to.Ok()) return "bad address";
  auto c = common::socket::DialTCP(*to, runtime::SystemClock().Now() + std::chrono::seconds(5));
  if (!c.Ok()) return "dial: " + c.Err().Text();
  (void)(*c)->SetDeadline(runtime::SystemClock().Now() + read_for);
  (void)(*c)->Write(common::io::ConstBytes(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string out;
  uint8_t buf[4096];
  for (int i = 0; i < 100000; i++) {
    auto r = (*c)->Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err || r.n == 0) break;
  }
  return out;
}

}  // namespace velkor::engine::testing
