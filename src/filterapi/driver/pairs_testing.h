// Two TAP/veth pairs under the in-process driver for namespace tests of the
// packages that sit on the queued filter: the host namespace C holds the
// TAPs t0 (10.77.0.1/24) and t1 (10.78.0.1/24) bridged to veths whose peers
// s0 (10.77.0.2) and s1 (10.78.0.2) live in the gateway namespace S. IPv6
// is off unless asked for (then fd77::1 and fd78::1 on the TAPs, ::2 on the
// peers); offloads are off on S's ends. Needs root, tcpdump, ethtool.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "filterapi/driver/queued_filter.h"
#include "filterapi/filterapi.h"
#include "lwf/host/host.h"
#include "netns/netns.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::filterapi::driver::testing {

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct PcapFrame {
  int64_t us = 0;        // capture time
  uint32_t length = 0;   // on the wire
  std::vector<uint8_t> bytes;  // as captured
};

inline std::vector<PcapFrame> ReadPcap(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<PcapFrame> out;
  for (size_t off = 24; off + 16 <= b.size() && out.size() < 1000000;) {
    uint32_t sec, usec, incl, orig;
    std::memcpy(&sec, &b[off], 4);
    std::memcpy(&usec, &b[off + 4], 4);
    std::memcpy(&incl, &b[off + 8], 4);
    std::memcpy(&orig, &b[off + 12], 4);
    off += 16;
    if (off + incl > b.size()) break;
    out.push_back({int64_t(sec) * 1000000 + usec, orig, std::vector<uint8_t>(b.begin() + off, b.begin() + off + incl)});
    off += incl;
  }
  return out;
}

class TwoPairs : public ::testing::Test {
 protected:
  // prefix names the namespaces; b_mtu is the second pair's MTU.
  void Up(const std::string& prefix, int b_mtu, bool ipv6 = false) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* t : {"tcpdump", "ethtool", "iperf3"}) {
      if (!tools::netns::Have(t)) GTEST_SKIP() << "needs " << t;
    }
    id_ = prefix + std::to_string(getpid());
    c_ = id_ + "c";
    s_ = id_ + "s";
    dir_ = "/tmp/" + id_;
    std::filesystem::create_directories(dir_);
    tun::internal::winipcfg::registry::SetRoot(dir_ + "/registry");
    const std::string C = "ip -n " + c_ + " ", S = "ip -n " + s_ + " ";
    const std::string off = " tx off tso off gso off gro off";
    ASSERT_TRUE(Sh("ip netns add " + c_) && Sh("ip netns add " + s_));
    made_ = true;
    for (const char* i : {"0", "1"}) {
      const std::string n = i, net = n == "1" ? "78" : "77";
      const std::string v6 = ipv6 ? "0" : "1";
      ASSERT_TRUE(Sh(C + "tuntap add dev vkt" + n + " mode tap") &&
                  Sh("ip link add vkw" + n + " netns " + c_ + " type veth peer name vks" + n + " netns " + s_) &&
                  Sh(Exec(c_) + "sysctl -qw net.ipv6.conf.vkt" + n + ".disable_ipv6=" + v6) &&
                  Sh(Exec(s_) + "sysctl -qw net.ipv6.conf.vks" + n + ".disable_ipv6=" + v6) &&
                  Sh(Exec(s_) + "ethtool -K vks" + n + off) && Sh(C + "addr add 10." + net + ".0.1/24 dev vkt" + n) &&
                  Sh(S + "addr add 10." + net + ".0.2/24 dev vks" + n) && Sh(C + "link set vkt" + n + " up") &&
                  Sh(C + "link set vkw" + n + " up") && Sh(S + "link set vks" + n + " up"));
      if (ipv6) {
        ASSERT_TRUE(Sh(C + "-6 addr add fd" + net + "::1/64 dev vkt" + n + " nodad") &&
                    Sh(S + "-6 addr add fd" + net + "::2/64 dev vks" + n + " nodad"));
      }
    }
    const std::string mtu = std::to_string(b_mtu);
    ASSERT_TRUE(Sh(C + "link set vkw1 mtu " + mtu) && Sh(S + "link set vks1 mtu " + mtu) &&
                Sh(C + "link set vkt1 mtu " + mtu) && Sh(C + "link set lo up") && Sh(S + "link set lo up"));
    ASSERT_TRUE(tools::netns::InNetns(c_, [&] {
      auto l = lwf::host::Loader::Start({{"vkt0", "vkw0"}, {"vkt1", "vkw1"}});
      ASSERT_TRUE(l.Ok()) << l.Err().Text();
      loader_ = std::move(l).Value();
    }));
    ASSERT_NE(loader_, nullptr);
    auto a = FilterApi::NewFilterApi();
    ASSERT_TRUE(a.Ok()) << a.Err().String();
    api_ = *a;
  }

  void TearDown() override {
    filter_.reset();
    api_.reset();
    for (auto& p : bg_) Stop(p);
    loader_.reset();
    if (made_) {
      Sh("ip netns del " + c_);
      Sh("ip netns del " + s_);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static bool Sh(const std::string& cmd) { return tools::netns::Sh(cmd); }
  static std::string Out(const std::string& cmd) { return tools::netns::Out(cmd); }
  static std::string Exec(const std::string& ns) { return "ip netns exec " + ns + " "; }

  // A program left running in the background; stopped at tear-down.
  std::string Background(const std::string& ns, const std::string& cmd) {
    std::string pid = Trim(Out(Exec(ns) + cmd + " >/dev/null 2>&1 & echo $!"));
    bg_.push_back(pid);
    return pid;
  }
  // SIGINT first (tcpdump writes out its capture on it); a background job of
  // a shell ignores SIGINT, so a server that keeps that gets SIGKILL.
  static void Stop(const std::string& pid) {
    Sh("kill -INT " + pid);
    for (int i = 0; i < 40 && Sh("kill -0 " + pid); i++) Sh("sleep 0.05");
    if (Sh("kill -0 " + pid)) Sh("kill -KILL " + pid);
    for (int i = 0; i < 40 && Sh("kill -0 " + pid); i++) Sh("sleep 0.05");
  }
  bool Listening(const std::string& ns, int port) {
    for (int i = 0; i < 100; i++) {
      if (!Out(Exec(ns) + "ss -Hltn 'sport = :" + std::to_string(port) + "'").empty()) return true;
      Sh("sleep 0.05");
    }
    return false;
  }
  // tcpdump on dev in ns writing to file, once it has its header out.
  std::string Capture(const std::string& ns, const std::string& dev, const std::string& file, const std::string& expr) {
    std::string pid = Background(ns, "tcpdump -i " + dev + " -s 128 -U -w " + file + " '" + expr + "'");
    for (int i = 0; i < 100 && !(std::filesystem::exists(file) && std::filesystem::file_size(file) >= 24); i++) {
      Sh("sleep 0.05");
    }
    Sh("sleep 0.2");
    return pid;
  }
  std::string Mac(const std::string& ns, const std::string& dev) {
    return Trim(Out(Exec(ns) + "cat /sys/class/net/" + dev + "/address"));
  }
  // Stops the filter when it goes out of scope: declared after the locals
  // the packet functions use, their threads end before those are destroyed.
  struct FilterStop {
    TwoPairs* pairs;
    ~FilterStop() { pairs->filter_.reset(); }
  };
  [[nodiscard]] FilterStop StopFilterOnExit() { return {this}; }
  // The queued filter over both pairs with these packet functions, started.
  void StartFilter(PacketFilterFunc in, PacketFilterFunc out) {
    auto list = api_->GetTcpipBoundAdaptersInfo();
    ASSERT_TRUE(list.Ok());
    auto f = QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(runtime::Background(), api_, *list,
                                                                                   std::move(in), std::move(out));
    ASSERT_TRUE(f.Ok());
    filter_ = std::move(f).Value();
    ASSERT_FALSE(filter_->StartFilter({}));
  }

  std::string id_, c_, s_, dir_;
  bool made_ = false;
  std::unique_ptr<lwf::host::Loader> loader_;
  std::shared_ptr<FilterApi> api_;
  std::unique_ptr<QueuedMultiInterfacePacketFilter> filter_;
  std::vector<std::string> bg_;
};

}  // namespace velkor::filterapi::driver::testing
