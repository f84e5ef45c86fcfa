// The program with a TUN device that takes the default route and hijacks
// DNS, dnsmasq as its upstream on the other host, 100 ms away (a front
// that holds each query that long before it passes it on): a program of
// the engine's host keeps hundreds of queries in flight, as a local
// resolver or a browser's prefetch does, and gets every answer the
// upstream gave; queries
// the upstream never answers (a message marked as a response) hold no task
// each while they wait; a dig beside them is answered, and the engine's
// threads and descriptors come back once the waits end.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "cmd/program_netns_testing.h"

namespace velkor::cmd {
namespace {

using tools::netns::Await;
using tools::netns::Out;
using tools::netns::Sh;

// Sends count queries at once from one socket (ids 0.., names under
// burst.test, each its own), flag bits or-ed into each header, then reads
// for up to wait seconds; prints "noerror N servfail N other N missing N".
constexpr const char* kBurst = R"(
import socket, struct, sys, time
count, flags, wait = int(sys.argv[1]), int(sys.argv[2], 0), float(sys.argv[3])
def query(i):
    name = "q%d-%d.burst.test" % (i, flags)
    body = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    return struct.pack(">HHHHHH", i, 0x0100 | flags, 1, 0, 0, 0) + body
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
for i in range(count):
    s.sendto(query(i), ("203.0.113.53", 53))
got = {}
end = time.time() + wait
while len(got) < count and time.time() < end:
    s.settimeout(max(0.05, end - time.time()))
    try:
        d, _ = s.recvfrom(4096)
    except socket.timeout:
        break
    if len(d) >= 12:
        i, f = struct.unpack(">HH", d[:4])
        got[i] = f & 15
noerror = sum(1 for r in got.values() if r == 0)
servfail = sum(1 for r in got.values() if r == 2)
print("noerror %d servfail %d other %d missing %d" % (noerror, servfail, len(got) - noerror - servfail, count - len(got)))
)";

// Port 53 of the other host: each query passed to dnsmasq (port 5353) on a
// socket of its own 100 ms after it came, the answer sent back.
constexpr const char* kSlowFront = R"(
import asyncio
UP = ("10.235.0.1", 5353)
class Up(asyncio.DatagramProtocol):
    def __init__(self, front, addr):
        self.front, self.addr = front, addr
    def connection_made(self, t):
        self.t = t
    def datagram_received(self, data, _):
        self.front.sendto(data, self.addr)
        self.t.close()
async def forward(front, data, addr):
    t, _ = await loop.create_datagram_endpoint(lambda: Up(front, addr), remote_addr=UP)
    t.sendto(data)
    loop.call_later(15, t.close)
class Front(asyncio.DatagramProtocol):
    def connection_made(self, t):
        self.t = t
    def datagram_received(self, data, addr):
        loop.call_later(0.1, lambda: asyncio.ensure_future(forward(self.t, data, addr)))
loop = asyncio.new_event_loop()
loop.run_until_complete(loop.create_datagram_endpoint(Front, local_addr=("10.235.0.1", 53)))
loop.run_forever()
)";

class DNSBurstProgram : public testing::ProgramNetns {
 protected:
  void SetUp() override {
    ProgramNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!tools::netns::Have("dnsmasq") || !tools::netns::Have("dig")) GTEST_SKIP() << "needs dnsmasq and dig";
    Helper(peer_ns_,
           {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
            std::string("--listen-address=") + kPeerAddr, "--port=5353", "--user=root", "--pid-file=",
            "--cache-size=0", "--address=/burst.test/192.0.2.7", "--log-facility=" + dir_ + "/dnsmasq.log"},
           "/dnsmasq.err");
    ASSERT_TRUE(Await([&] { return Sh(In(peer_ns_, "ss -lun | grep -q 10.235.0.1:5353")); }));
    Python(peer_ns_, "front", kSlowFront);
    ASSERT_TRUE(Await([&] { return Sh(In(peer_ns_, "ss -lun | grep -q \"10.235.0.1:53 \"")); }));
    std::ofstream(dir_ + "/burst.py") << kBurst;
    StartEngine(R"({"log": {"level": "info"},
  "dns": {"servers": [{"type": "udp", "tag": "upstream", "server": "10.235.0.1"}], "final": "upstream"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "vkdb0", "address": ["172.19.0.1/30"],
                "auto_route": true, "stack": "userspace"}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"rules": [{"port": 53, "action": "hijack-dns"}], "final": "direct-out"}
})");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Await([&] { return Sh(In(engine_ns_, "ip route show table all | grep -q vkdb0")); }));
  }
  // A burst from a program of the engine's host, through the TUN device.
  std::string Burst(int count, int flags, int wait) {
    return Out(In(engine_ns_, "/usr/bin/python3 " + dir_ + "/burst.py " + std::to_string(count) + " " +
                                  std::to_string(flags) + " " + std::to_string(wait)));
  }
  std::string Dig(const std::string& name) {
    return Out(In(engine_ns_, "dig +short +tries=1 +time=5 @203.0.113.53 " + name));
  }
};

TEST_F(DNSBurstProgram, EveryAnswerOfABurstComesAndWaitsHoldNoTask) {
  ASSERT_EQ(Dig("warm.burst.test"), "192.0.2.7\n") << Log();
  const auto base = tools::netns::AwaitCountsBack(engine_, {}, 0, 5);

  // Hundreds in flight from one program (within the TUN device's queue of
  // 500): every one answered as dnsmasq did.
  const std::string burst = Burst(400, 0, 20);
  std::printf("burst of 400: %s", burst.c_str());
  EXPECT_EQ(burst, "noerror 400 servfail 0 other 0 missing 0\n") << Log().substr(0, 4000);

  // Queries marked as responses: dnsmasq never answers them, so each waits
  // for its time-out; the engine holds a socket each, not a task.
  auto flood = std::async(std::launch::async, [&] { return Burst(600, 0x8000, 3); });
  long most = 0;
  for (int i = 0; i < 30; i++) {
    most = std::max(most, tools::netns::CountsOf(engine_).threads);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("unanswered flood of 600: %s", flood.get().c_str());
  // Beside them, a query of this host's own is answered.
  EXPECT_EQ(Dig("beside.burst.test"), "192.0.2.7\n") << Log().substr(0, 4000);
  std::printf("engine threads: %ld at rest, at most %ld during the flood\n", base.threads, most);
  EXPECT_LE(most, base.threads + 16);

  // The waits end with their time-outs; what they held is given back.
  const auto after = tools::netns::AwaitCountsBack(engine_, base, 64 << 10, 60);
  std::printf("engine threads/descriptors: %ld/%ld at rest, %ld/%ld after\n", base.threads, base.descriptors,
              after.threads, after.descriptors);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.descriptors, base.descriptors);
  EXPECT_EQ(Burst(100, 0, 20), "noerror 100 servfail 0 other 0 missing 0\n");
}

}  // namespace
}  // namespace velkor::cmd
