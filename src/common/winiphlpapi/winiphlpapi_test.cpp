/*
 * Tests the record conversions, the /proc/net parser and the search for a socket's owner. The
 * search is run twice over: against a scripted table call, where row order, growth and failures
 * are set by the test, and against real sockets held by child processes, so that the expected
 * owner differs from the test process. ScriptedTable reaches its script through a global that the
 * fixture sets and clears. The real-socket tests run once for IPv4 and once for IPv6.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/winerror/winerror.h"
#include "common/winiphlpapi/find_pid.h"
#include "common/winiphlpapi/proc_net.h"
#include "common/winiphlpapi/records.h"
#include "common/winiphlpapi/winiphlpapi.h"

namespace velkor::common::winiphlpapi {
namespace {

// inet_pton writes network order, so an IPv4 address fills the first 4 bytes of addr.
Endpoint V4(const char* ip, uint16_t port) {
  Endpoint e;
  inet_pton(AF_INET, ip, e.addr.data());
  e.port = port;
  return e;
}

Endpoint V6(const char* ip, uint16_t port) {
  Endpoint e;
  e.v6 = true;
  inet_pton(AF_INET6, ip, e.addr.data());
  e.port = port;
  return e;
}

TEST(Records, FieldConversions) {
  uint8_t b[4] = {10, 1, 2, 3};
  // Both directions copy bytes in memory order, so the round trip holds whatever the host's byte
  // order.
  EXPECT_EQ(DwordToAddr(AddrToDword(b)), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  uint32_t port_field = PortToDword(5353);
  uint8_t mem[4];
  std::memcpy(mem, &port_field, 4);
  EXPECT_EQ(mem[0], 0x14);  // 5353 = 0x14E9, network order first
  EXPECT_EQ(mem[1], 0xE9);
  EXPECT_EQ(DwordToPort(port_field), 5353);
  EXPECT_EQ(DwordToPort(port_field | 0xABCD0000u), 5353);  // high bytes are not the port
}

TEST(ProcNet, ParsesV4AndV6Lines) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 4264 1 0\n"
      "   1: 0100007F:A2B4 0200000A:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0\n"
      "   2: garbage\n";
  // Addresses are 32-bit words printed as hex numbers on a little-endian host, so 0100007F is
  // 127.0.0.1. Ports are plain hex: 0035 is 53 and 01BB is 443. The header and the garbage line
  // yield no socket.
  auto s = ParseProcNet(v4, false);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].local[0], 127);
  EXPECT_EQ(s[0].local[3], 1);
  EXPECT_EQ(s[0].local_port, 53);
  EXPECT_EQ(s[0].state, kLinuxTcpListen);
  EXPECT_EQ(s[0].inode, 4264u);
  EXPECT_EQ(s[0].uid, 101u);
  EXPECT_EQ(s[1].uid, 1000u);
  EXPECT_EQ(s[1].remote[0], 10);
  EXPECT_EQ(s[1].remote[3], 2);
  EXPECT_EQ(s[1].remote_port, 443);
  // The two numberings differ: established is 1 in the kernel's and 5 in dwState.
  EXPECT_EQ(TcpStateFromLinux(s[1].state), kTcpEstab);
  const char* v6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 00000000000000000000000001000000:14E9 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 777 2 0 0\n";
  // An IPv6 address is four such words, each reversed on its own: the last one, 01000000, gives
  // the bytes 0, 0, 0, 1.
  auto s6 = ParseProcNet(v6, true);
  ASSERT_EQ(s6.size(), 1u);
  EXPECT_EQ(s6[0].local[15], 1);  // ::1
  EXPECT_EQ(s6[0].local_port, 5353);
  EXPECT_EQ(s6[0].inode, 777u);
}

// A scripted table call: serves the rows of `tables[call]`, so a test can make
// the table grow between the size query and the read.
struct Script {
  // Each entry is the raw row bytes for one call, without the count; calls past the end get the
  // last entry again.
  std::vector<std::vector<uint8_t>> tables;
  // When not 0, every call returns this code and touches neither the table nor the size.
  uint32_t fail = 0;
  int calls = 0;
};
// A table call has no parameter for a context, so the script is reached through this pointer. It
// must be set before ScriptedTable runs.
Script* g_script = nullptr;

uint32_t ScriptedTable(void* table, uint32_t* size, bool, uint32_t, uint32_t, uint32_t) {
  Script& s = *g_script;
  s.calls++;
  if (s.fail) return s.fail;
  // calls has already been raised, so the first call takes entry 0. Clamping lets one entry serve
  // any number of searches.
  const auto& rows = s.tables[std::min<size_t>(s.calls - 1, s.tables.size() - 1)];
  uint32_t need = 4 + rows.size();
  // Follows the system call's contract: a null or short buffer gets the needed size back, and the
  // caller asks again.
  if (table == nullptr || *size < need) {
    *size = need;
    return winerror::kErrorInsufficientBuffer;
  }
  // The count assumes 12-byte UDP rows, whichever table the search asked for.
  uint32_t count = rows.size() / sizeof(MibUdpRowOwnerPid);
  std::memcpy(table, &count, 4);
  if (!rows.empty()) std::memcpy(static_cast<uint8_t*>(table) + 4, rows.data(), rows.size());
  return 0;
}

std::vector<uint8_t> UdpRows(std::initializer_list<MibUdpRowOwnerPid> rows) {
  std::vector<uint8_t> out;
  for (const auto& r : rows) {
    // The rows hold just 32-bit fields and no padding, so their memory is exactly the table's
    // format.
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    out.insert(out.end(), p, p + sizeof r);
  }
  return out;
}

MibUdpRowOwnerPid UdpRow(const char* ip, uint16_t port, uint32_t pid) {
  Endpoint e = V4(ip, port);
  return {AddrToDword(e.addr.data()), PortToDword(port), pid};
}

// Sets the global script around each test and clears it afterwards, so no pointer to a destroyed
// fixture remains. One function stands in for both the TCP and the UDP call.
class ScriptedSearch : public ::testing::Test {
 protected:
  void SetUp() override { g_script = &script; }
  void TearDown() override { g_script = nullptr; }
  PidSearch Find(const char* network, const Endpoint& e) {
    return SearchPid(network, e, TableCalls{ScriptedTable, ScriptedTable});
  }
  Script script;
};

TEST_F(ScriptedSearch, UdpPrefersExactRowOverEarlierWildcard) {
  // The wildcard row comes before the exact one, so a search that took the first acceptable row
  // would give 100 instead of 200.
  script.tables = {UdpRows({UdpRow("0.0.0.0", 5353, 100), UdpRow("10.0.0.1", 5353, 200), UdpRow("0.0.0.0", 53, 300)})};
  PidSearch exact = Find("udp", V4("10.0.0.1", 5353));
  EXPECT_TRUE(exact.found);
  EXPECT_EQ(exact.pid, 200u);
  PidSearch wild = Find("udp4", V4("10.0.0.9", 5353));
  EXPECT_TRUE(wild.found);
  EXPECT_EQ(wild.pid, 100u);
  EXPECT_FALSE(Find("udp", V4("10.0.0.1", 54)).found);
  // TCP never matches a wildcard row.
  EXPECT_FALSE(Find("tcp", V4("10.0.0.9", 53)).found);
}

TEST_F(ScriptedSearch, GrowingTableIsReadAgain) {
  // The sizes needed are 4 + 12 = 16, then 28, then 40 bytes. The size query learns 16, the first
  // read is told 28, the second 40, and the third fits because the last entry repeats. The wanted
  // row is in the last table only, so stopping early would miss it.
  script.tables = {UdpRows({UdpRow("1.1.1.1", 1, 1)}), UdpRows({UdpRow("1.1.1.1", 1, 1), UdpRow("2.2.2.2", 2, 2)}),
                   UdpRows({UdpRow("1.1.1.1", 1, 1), UdpRow("2.2.2.2", 2, 2), UdpRow("3.3.3.3", 3, 3)})};
  PidSearch r = Find("udp", V4("3.3.3.3", 3));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.pid, 3u);
  EXPECT_EQ(script.calls, 4);  // size query, two reads that came up short, the read
}

TEST_F(ScriptedSearch, EmptyTablesFailuresAndOtherNetworks) {
  // One table without rows: it still takes 4 bytes for the count, so the size query is followed by
  // a real read.
  script.tables = {{}};
  EXPECT_FALSE(Find("udp", V4("127.0.0.1", 53)).found);
  // Reset so that the count below covers just the networks that are neither TCP nor UDP.
  script.calls = 0;
  EXPECT_FALSE(Find("ip4", V4("127.0.0.1", 53)).found);
  EXPECT_FALSE(Find("unix", V4("127.0.0.1", 53)).found);
  EXPECT_EQ(script.calls, 0);  // no table read
  script.fail = winerror::kErrorInvalidParameter;
  PidSearch failed = Find("udp6", V6("::1", 53));
  // The failure comes back from the size query already, and the text names the table call that
  // failed, while the code stays readable from the error.
  EXPECT_EQ(failed.err.Text(), "GetExtendedUdpTable: the parameter is incorrect");
  EXPECT_EQ(winerror::WinErrorCode(failed.err), 87u);
  PidSearch tcp_failed = Find("tcp", V4("127.0.0.1", 1));
  EXPECT_EQ(tcp_failed.err.Text(), "GetExtendedTcpTable: the parameter is incorrect");
  // The trailing 4 or 6 is what gets dropped; a name without one passes through whole.
  EXPECT_EQ(NetworkFamily("tcp4"), "tcp");
  EXPECT_EQ(NetworkFamily("ip6"), "ip");
  EXPECT_EQ(NetworkFamily("unixgram"), "unixgram");
}

TEST(Tables, ReadTheRealTables) {
  // An Error is true when it holds one, so false means success. Row contents depend on the
  // machine, so only success is checked.
  EXPECT_FALSE(LoadExtendedTable());
  EXPECT_TRUE(GetExtendedTcpTable().Ok());
  EXPECT_TRUE(GetExtendedTcp6Table().Ok());
  EXPECT_TRUE(GetExtendedUdpTable().Ok());
  EXPECT_TRUE(GetExtendedUdp6Table().Ok());
}

// A child process that opens sockets, reports a port, and lives until the
// test ends. Only async-signal-safe calls run in the child.
class Child {
 public:
  // setup runs in the child and returns the port to report (0 on failure).
  explicit Child(const std::function<uint16_t()>& setup) {
    // The child reports its port through ready and then blocks on hold until the parent closes the
    // write end.
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read on hold would never see the
      // end of the pipe.
      close(hold[1]);
      uint16_t port = setup();
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      (void)read(hold[0], &c, 1);  // returns when the parent lets go
      // _exit skips the exit handlers and buffered output copied from the test process.
      _exit(0);
    }
    // With the parent's copy closed, the read below ends if the child dies without reporting, and
    // the port becomes 0.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ready[0]);
  }
  // Closing the write end wakes the child, and waitpid then collects it. A later child inherits
  // the write ends of earlier ones, so children must be destroyed in reverse order of creation, as
  // locals are; otherwise the wait would not end.
  ~Child() {
    if (pid_ <= 0) return;
    close(hold_);
    int status;
    waitpid(pid_, &status, 0);
  }
  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  uint16_t port_ = 0;
};

// A socket bound to ip:port (port 0: any) with SO_REUSEADDR, or -1.
int Bound(int family, int type, const char* ip, uint16_t port, bool v6only = false) {
  int fd = socket(family, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  // On Linux a UDP wildcard and an exact bind can share a port only if both sockets set this.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps a socket on :: from taking the IPv4 port as well. An IPv4 socket refuses the option, and
  // the result is not looked at, so callers may pass the flag for both families.
  if (v6only) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa->sin_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sa->sin6_addr);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The port has a different type-specific field per family, so the family filled in by
  // getsockname decides how to read it.
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

struct Family {
  int af;
  const char* loopback;
  const char* any;
  const char* other_local;  // a local address the exact row does not hold
};

class RealSockets : public ::testing::TestWithParam<Family> {
 protected:
  // The text must be a valid address, as the parse result is used unchecked.
  netip::AddrPort At(const char* ip, uint16_t port) { return {*netip::ParseAddr(ip), port}; }
  // The owner, or 0 with the error printed.
  uint32_t Owner(const char* network, const char* ip, uint16_t port) {
    Result<uint32_t> pid = FindPid(network, At(ip, port));
    if (!pid.Ok()) {
      last_error = pid.Err().Text();
      return 0;
    }
    return *pid;
  }
  std::string last_error;
};

TEST_P(RealSockets, TcpConnectionsFoundListenersNot) {
  const Family f = GetParam();
  int listener = Bound(f.af, SOCK_STREAM, f.loopback, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 4), 0);
  uint16_t server_port = LocalPort(listener);
  EXPECT_EQ(Owner("tcp", f.loopback, server_port), 0u);  // listening only
  EXPECT_EQ(last_error, "process not found for " + At(f.loopback, server_port).String());
  // Runs in the child, which inherited the listener and asks it for the address to connect to. The
  // connection completes in the listen queue, so the child can report its port before the parent
  // accepts.
  Child client([&]() -> uint16_t {
    int fd = Bound(f.af, SOCK_STREAM, f.loopback, 0);
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
    return LocalPort(fd);
  });
  ASSERT_NE(client.Port(), 0);
  // Accepting gives the server's end a descriptor and so an owner. It happens after the fork, so
  // the child holds no copy of that socket.
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(Owner(f.af == AF_INET ? "tcp4" : "tcp6", f.loopback, client.Port()), client.Pid()) << last_error;
  // The same address and port found nothing while there was only a listener; now the accepted
  // socket matches.
  EXPECT_EQ(Owner("tcp", f.loopback, server_port), static_cast<uint32_t>(getpid())) << last_error;
  close(accepted);
  close(listener);
}

TEST_P(RealSockets, UdpExactBindBeatsWildcard) {
  const Family f = GetParam();
  // Started first with port 0, so the kernel picks a port that the second child then binds on the
  // exact address.
  Child wildcard([&]() -> uint16_t {
    int fd = Bound(f.af, SOCK_DGRAM, f.any, 0, /*v6only=*/true);
    return fd < 0 ? 0 : LocalPort(fd);
  });
  ASSERT_NE(wildcard.Port(), 0);
  uint16_t port = wildcard.Port();
  Child exact([&]() -> uint16_t {
    int fd = Bound(f.af, SOCK_DGRAM, f.loopback, port, true);
    return fd < 0 ? 0 : LocalPort(fd);
  });
  ASSERT_EQ(exact.Port(), port);
  // Both children hold this port, so the answer depends on the exact bind winning.
  EXPECT_EQ(Owner("udp", f.loopback, port), exact.Pid()) << last_error;
  // No exact row has this address, so the search falls to the wildcard's owner.
  EXPECT_EQ(Owner("udp", f.other_local, port), wildcard.Pid()) << last_error;
  // Port 65535 has no successor, so 1 is asked for instead of wrapping to 0.
  EXPECT_EQ(Owner("udp", f.loopback, port == 65535 ? 1 : port + 1), 0u);
  EXPECT_EQ(Owner("ip4", f.loopback, port), 0u);
  if (f.af == AF_INET6) {  // a zone matches no row
    // The same address without a zone found the wildcard's owner above, so the zone alone makes
    // the difference.
    EXPECT_EQ(FindPid("udp", {netip::ParseAddr("fe80::1%lo")->WithZone("lo"), port}).Ok(), false);
  }
}

// For IPv6 the second local address is just searched for, never bound, so the machine does not
// need to have it.
INSTANTIATE_TEST_SUITE_P(Families, RealSockets,
                         ::testing::Values(Family{AF_INET, "127.0.0.1", "0.0.0.0", "127.0.0.2"},
                                           Family{AF_INET6, "::1", "::", "fe80::1"}),
                         [](const auto& info) { return info.param.af == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
}  // namespace velkor::common::winiphlpapi
