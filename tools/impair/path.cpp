/*
 * Builds a two-ended test network out of Linux namespaces by running ip, sysctl, ethtool and nft
 * commands. Create joins the two outer namespaces to a middle one by veth pairs, starts a bridge
 * there that delays frames, and proves the path with a ping. Loss is set apart from the delay, by
 * nftables rules in the outer namespaces. Work inside a namespace runs on a short-lived thread,
 * and the destructor takes the network down again, also after a failed Create.
 */
#include "impair/path.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "netns/netns.h"

namespace velkor::tools::impair {
using netns::Sh;

// A network namespace can be entered by a single thread, so the caller stays in its own. The
// process aborts if entry fails, because fn would otherwise run in the wrong network. The join
// makes it sound for fn to capture the caller's locals by reference.
void Path::RunIn(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    if (!netns::Enter(ns)) {
      std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
      std::abort();
    }
    fn();
  });
  t.join();
}

Result<std::unique_ptr<Path>> Path::Create(const std::string& prefix, int delay_ms) {
  std::unique_ptr<Path> p(new Path());
  // With prefix "vk" and process id 123 the namespaces are vk123a, vk123r and vk123b, so test
  // processes running at once do not collide.
  const std::string id = prefix + std::to_string(getpid());
  p->a_ = id + "a";
  p->r_ = id + "r";
  p->b_ = id + "b";
  const std::string A = "ip -n " + p->a_ + " ", R = "ip -n " + p->r_ + " ", B = "ip -n " + p->b_ + " ";
  auto exec = [](const std::string& ns) { return "ip netns exec " + ns + " "; };
  // Checksums and segmentation done in software: the bridge copies frames
  // as they are, so nothing may be left for a device to finish.
  const std::string off = " tx off tso off gso off gro off";
  // The chain stops at the first failure. IPv6 and the offloads are switched off before the links
  // come up, so no frame crosses with either still on.
  bool ok = Sh("ip netns add " + p->a_) && Sh("ip netns add " + p->r_) && Sh("ip netns add " + p->b_) &&
            Sh("ip link add va netns " + p->a_ + " type veth peer name ra netns " + p->r_) &&
            Sh("ip link add vb netns " + p->b_ + " type veth peer name rb netns " + p->r_) &&
            Sh(exec(p->a_) + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
            Sh(exec(p->b_) + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
            Sh(exec(p->r_) + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") &&
            Sh(exec(p->a_) + "ethtool -K va" + off) && Sh(exec(p->b_) + "ethtool -K vb" + off) &&
            Sh(exec(p->r_) + "ethtool -K ra" + off) && Sh(exec(p->r_) + "ethtool -K rb" + off) &&
            Sh(A + "addr add " + kAddrA + "/24 dev va") && Sh(B + "addr add " + kAddrB + "/24 dev vb") &&
            Sh(A + "link set lo up") && Sh(B + "link set lo up") && Sh(A + "link set va up") &&
            Sh(B + "link set vb up") && Sh(R + "link set ra up") && Sh(R + "link set rb up");
  if (!ok) return common::exceptions::New("impaired path: namespace set-up failed");
  Error err;
  // Started inside the middle namespace, as ra and rb exist only there.
  RunIn(p->r_, [&] {
    auto br = Bridge::Start("ra", "rb", delay_ms);
    if (!br.Ok()) {
      err = br.Err();
      return;
    }
    p->bridge_ = std::move(br).Value();
  });
  if (err) return err;
  if (!Sh(exec(p->a_) + "ping -c1 -W3 " + kAddrB)) return common::exceptions::New("impaired path: no route");
  return p;
}

Path::~Path() {
  // The bridge goes first, while the interfaces it works on still exist.
  bridge_.reset();
  for (const std::string& ns : {a_, r_, b_}) {
    if (!ns.empty()) Sh("ip netns del " + ns);
  }
}

Error Path::SetLoss(int percent) {
  // Drops sit on the input hooks of both ends: a drop on a local output hook
  // would fail the sender's sendto with EPERM instead of losing the packet.
  bool ok = true;
  for (const auto& [ns, dev] : {std::pair{a_, std::string("va")}, std::pair{b_, std::string("vb")}}) {
    const std::string exec = "ip netns exec " + ns + " ";
    // Removing the old table first makes a new percentage replace the former one. The result is
    // ignored because the delete fails when no table exists yet.
    Sh(exec + "nft delete table inet vkimpair");
    if (percent <= 0) continue;
    const std::string file = "/tmp/vkimpair-" + ns + ".nft";
    {
      // The inner block closes the stream, so the rules are on disk before nft reads them.
      std::ofstream f(file);
      f << "table inet vkimpair {\n"
        << "  chain in { type filter hook input priority 0; policy accept; iifname \"" << dev
        << "\" numgen random mod 100 < " << percent << " drop; }\n"
        << "}\n";
    }
    // Sh stands before ok so that the second end gets its rule even when the first one failed.
    ok = Sh(exec + "nft -f " + file) && ok;
    std::remove(file.c_str());
  }
  return ok ? Error() : common::exceptions::New("impaired path: nft rule failed");
}

}  // namespace velkor::tools::impair
