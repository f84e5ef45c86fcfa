// Test frames and a scripted owner source for the meter's tests.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "apptraffic/meter.h"
#include "common/exceptions/exceptions.h"

namespace velkor::apptraffic::testing {

using Bytes = std::vector<uint8_t>;

struct FrameSpec {
  bool v6 = false;
  uint8_t proto = 6;  // IP protocol number
  std::string src = "93.184.216.34", dst = "192.168.1.10";
  uint16_t sport = 443, dport = 40000;
  size_t size = 0;  // whole frame; 0: headers only
};

// An Ethernet frame with the IP and the first 20 transport bytes (no checksums).
inline Bytes Frame(const FrameSpec& s) {
  size_t ip = s.v6 ? 40 : 20;
  size_t n = std::max(s.size, 14 + ip + 20);
  Bytes f(n, 0);
  f[12] = s.v6 ? 0x86 : 0x08;
  f[13] = s.v6 ? 0xDD : 0x00;
  if (s.v6) {
    f[14] = 0x60;
    f[18] = uint8_t((n - 54) >> 8);
    f[19] = uint8_t(n - 54);
    f[20] = s.proto;
    f[21] = 64;
    inet_pton(AF_INET6, s.src.c_str(), &f[22]);
    inet_pton(AF_INET6, s.dst.c_str(), &f[38]);
  } else {
    f[14] = 0x45;
    f[16] = uint8_t((n - 14) >> 8);
    f[17] = uint8_t(n - 14);
    f[22] = 64;
    f[23] = s.proto;
    inet_pton(AF_INET, s.src.c_str(), &f[26]);
    inet_pton(AF_INET, s.dst.c_str(), &f[30]);
  }
  size_t l4 = 14 + ip;
  f[l4] = uint8_t(s.sport >> 8);
  f[l4 + 1] = uint8_t(s.sport);
  f[l4 + 2] = uint8_t(s.dport >> 8);
  f[l4 + 3] = uint8_t(s.dport);
  return f;
}

// A frame arriving for local port `port` from `peer` (TCP unless udp).
inline Bytes Down(uint16_t port, size_t size, bool udp = false, const char* peer = "93.184.216.34",
                  uint16_t peer_port = 443) {
  return Frame({.proto = uint8_t(udp ? 17 : 6), .src = peer, .sport = peer_port, .dport = port, .size = size});
}
// A frame the host sends from local port `port`.
inline Bytes Up(uint16_t port, size_t size, bool udp = false, const char* peer = "93.184.216.34",
                uint16_t peer_port = 443) {
  return Frame({.proto = uint8_t(udp ? 17 : 6), .src = "192.168.1.10", .dst = peer, .sport = port,
                .dport = peer_port, .size = size});
}

// Owner tables and paths as a test scripts them.
class FakeOwners : public Owners {
 public:
  std::string Path(uint32_t pid) override {
    path_calls++;
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  }
  Error Ports(PortOwners& t, PortOwners& u) override {
    port_calls++;
    if (fail) return common::exceptions::New("tables unreadable");
    t = tcp;
    u = udp;
    return {};
  }
  PortOwners tcp, udp;
  std::map<uint32_t, std::string> paths;
  bool fail = false;
  int path_calls = 0, port_calls = 0;
};

inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h = 12, int mi = 0, int sec = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline int64_t UnixMillisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint32_t kSelf = 1000;

// A meter on scripted clocks and owners.
struct Rig {
  std::shared_ptr<FakeOwners> owners = std::make_shared<FakeOwners>();
  int64_t now = 0;
  std::chrono::system_clock::time_point wall = LocalTime(2026, 12, 14);
  std::function<bool(std::string_view)> routed;
  std::string usage_path;
  std::unique_ptr<Meter> meter;

  Meter& Make() {
    meter = std::make_unique<Meter>(Config{.Owners = owners,
                                           .SelfPID = kSelf,
                                           .Routed = [this](std::string_view p) { return routed && routed(p); },
                                           .Now = [this] { return now; },
                                           .UsagePath = usage_path,
                                           .Wall = [this] { return wall; }});
    return *meter;
  }
  // One second passes on both clocks, then the tick.
  void Tick(int64_t elapsed = kSecond) {
    now += elapsed;
    wall += std::chrono::nanoseconds(elapsed);
    meter->Tick(elapsed);
  }
  // A program owning a TCP (or UDP) port.
  void Own(uint16_t port, uint32_t pid, const std::string& path, bool udp = false) {
    (udp ? owners->udp : owners->tcp)[port] = pid;
    owners->paths[pid] = path;
  }
};

}  // namespace velkor::apptraffic::testing
