// tools/coordserver as a child process of a test, on loopback: its ports come
// from its first lines, and Control scripts it over its control port. The
// test target defines VELKOR_PYTHON, VELKOR_COORDSERVER and
// VELKOR_COORDSERVER_PROTO.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/http/child_testing.h"
#include "common/http/client.h"
#include "common/socket/address.h"
#include "common/socket/socket.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator::testing {

class CoordServer {
 public:
  explicit CoordServer(const std::vector<std::string>& extra = {})
      : process_(Args(extra), 3),
        ws(process_.Port("ws")),
        http(process_.Port("http")),
        control(process_.Port("control")) {}

  // One exchange with the control port.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") {
    return common::http::testing::ControlExchange(control, method, path, body);
  }

  // The "/answer" member giving the relay service's version and port.
  static std::string RelayVersionAnswer(uint16_t port) {
    return R"("UPDATE_SERVER_VERSIONS":{"type":"CMD_VERSIONS_DATA","record":"ServerVersionDataPayload",)"
           R"("json":{"service":{"id":7,"name":"relay","version":"1.4","port":)" +
           std::to_string(port) + R"(,"updated_at":"2024-05-01T10:00:00Z"}}})";
  }


 private:
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {VELKOR_PYTHON, VELKOR_COORDSERVER, "--proto-dir", VELKOR_COORDSERVER_PROTO};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  common::http::testing::ChildProcess process_;

 public:
  const uint16_t ws, http, control;
};

}  // namespace velkor::coordinator::testing
