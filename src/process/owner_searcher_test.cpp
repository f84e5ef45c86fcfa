/*
 * Tests the socket owner search and the image path lookup, first with fakes and then against real
 * programs. The fake part drives a hand-moved clock and an editable owner table, so expiry,
 * purging and drive map rebuilding happen at exact seconds. The real part starts programs, waits
 * for their sockets to appear and compares the pid with what ss reports and the path with what the
 * shell resolves. It skips itself when the tools or root rights it needs are missing.
 */
#include "process/owner_searcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/winiphlpapi/winiphlpapi.h"

// POSIX leaves this declaration to the program; it is passed on so that spawned programs inherit
// the environment.
extern char** environ;

namespace velkor::process {
namespace {

namespace exceptions = common::exceptions;
using common::netip::AddrPort;
using common::netip::ParseAddr;

AddrPort At(const char* ip, uint16_t port) { return {*ParseAddr(ip), port}; }

// The own image succeeds for any pid, so ProcessPath does not get as far as the second call.
ImageCalls FixedImages(std::string path) {
  ImageCalls c;
  c.own_image = [path](uint32_t) -> Result<std::string> { return path; };
  c.system_image = [](uint32_t) -> Result<std::string> { return exceptions::New("unused"); };
  return c;
}

// Owner tables as a test sets them: key "network|address" to pid.
struct FakeTables {
  std::map<std::string, uint32_t> owners;
  OwnerSearcher::FindPidFunc Func() {
    // Captures this, so the table must outlive the searcher, and changes made to owners between
    // searches show up in the next one.
    return [this](std::string_view network, const AddrPort& local) -> Result<uint32_t> {
      auto it = owners.find(std::string(network) + "|" + local.String());
      if (it == owners.end()) return exceptions::New("process not found for ", local.String());
      return it->second;
    };
  }
};

TEST(OwnerSearcher, RemembersClosedSocketsFor120sPerNetwork) {
  runtime::FakeClock clock;
  FakeTables tables;
  OwnerSearcher s(clock, tables.Func(), FixedImages("/opt/game/game"));
  runtime::Context ctx;
  AddrPort src = At("10.0.0.2", 5000), dst = At("1.1.1.1", 443);
  tables.owners["tcp|10.0.0.2:5000"] = 77;
  auto first = s.FindProcessInfo(ctx, "tcp", src, dst);
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(*first, (Info{77, "/opt/game/game", "", "", -1}));
  EXPECT_FALSE(s.FindProcessInfo(ctx, "udp", src, dst).Ok());  // "udp" has its own entry
  tables.owners.clear();                                        // the socket closed
  // Exactly 120 s is still inside the limit; the comparison in Recall is strict.
  clock.Advance(std::chrono::seconds(120));
  auto recalled = s.FindProcessInfo(ctx, "tcp", src, dst);
  ASSERT_TRUE(recalled.Ok());
  EXPECT_EQ(recalled->ProcessID, 77u);
  // One more second makes 121 since the answer was stored. The successful recall in between must
  // not have restarted the time.
  clock.Advance(std::chrono::seconds(1));
  auto gone = s.FindProcessInfo(ctx, "tcp", src, dst);
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(gone.Err().Text(), "process not found for 10.0.0.2:5000");
  // A live owner always wins over the memory.
  tables.owners["udp|10.0.0.2:5000"] = 78;
  tables.owners["tcp|10.0.0.2:5000"] = 79;
  EXPECT_EQ(s.FindProcessInfo(ctx, "udp", src, dst)->ProcessID, 78u);
  EXPECT_EQ(s.FindProcessInfo(ctx, "tcp", src, dst)->ProcessID, 79u);
  // The new tcp answer overwrote the expired entry under the same key, so tcp and udp make two.
  EXPECT_EQ(s.Remembered(), 2u);
}

TEST(OwnerSearcher, PurgesAt4096AndClearsAt8192) {
  runtime::FakeClock clock;
  FakeTables tables;
  OwnerSearcher s(clock, tables.Func(), FixedImages("/bin/x"));
  runtime::Context ctx;
  auto fill = [&](int from, int n) {
    for (int i = from; i < from + n; i++) {
      // A port holds 16 bits, so higher indexes move to a second address and distinct indexes keep
      // distinct keys.
      AddrPort src = At(i < 65536 ? "10.0.0.1" : "10.0.0.2", uint16_t(i % 65536));
      tables.owners["udp|" + src.String()] = 1;
      ASSERT_TRUE(s.FindProcessInfo(ctx, "udp", src, src).Ok());
    }
  };
  fill(0, 4096);
  EXPECT_EQ(s.Remembered(), 4096u);
  // With 4096 entries present the purge runs, but none is older than 120 s, so the count grows to
  // 4097.
  fill(4096, 1);  // all fresh: nothing deleted
  EXPECT_EQ(s.Remembered(), 4097u);
  clock.Advance(std::chrono::seconds(121));
  fill(5000, 1);  // the 4,097 stale ones go
  EXPECT_EQ(s.Remembered(), 1u);
  // One entry is left from the step before, and 8191 more make 8192. The last insert sees 8191,
  // just under the clearing limit.
  fill(10000, 8191);
  EXPECT_EQ(s.Remembered(), 8192u);
  fill(20000, 1);  // 8,192 fresh: cleared first
  EXPECT_EQ(s.Remembered(), 1u);
}

TEST(ProcessPath, FixedNamesDrivesAndFallbacks) {
  runtime::FakeClock clock;
  DriveMap drives(clock);
  ImageCalls never;
  // Being called at all is the failure: pids 0 and 4 must be answered before any image query.
  never.own_image = [](uint32_t) -> Result<std::string> { ADD_FAILURE(); return exceptions::New("x"); };
  never.system_image = never.own_image;
  EXPECT_EQ(*ProcessPath(0, never, drives), ":System Idle Process");
  EXPECT_EQ(*ProcessPath(4, never, drives), ":System");

  std::string device_path;
  ImageCalls protectd;
  // The refused own query sends ProcessPath to the system-wide one, whose answer is the only one
  // that passes through the drive map.
  protectd.own_image = [](uint32_t) -> Result<std::string> { return exceptions::SyscallError("readlink", EACCES); };
  // Captures device_path by reference, so each case below only has to change that variable.
  protectd.system_image = [&](uint32_t) -> Result<std::string> { return device_path; };
  // One device name is a prefix of the other, so a match without the closing backslash would give
  // volume 30 to C:.
  SetDosDevices({{"C:", "\\Device\\HarddiskVolume3"}, {"D:", "\\Device\\HarddiskVolume30"}});
  struct Case {
    const char* device_path;
    const char* want;
  } cases[] = {
      {"\\Device\\HarddiskVolume3\\Games\\X.exe", "C:\\Games\\X.exe"},
      {"\\device\\harddiskvolume30\\Tools\\y.exe", "D:\\Tools\\y.exe"},  // case of the path kept
      {"\\Device\\HarddiskVolume33\\z.exe", "\\Device\\HarddiskVolume33\\z.exe"},  // no device matches
      {"\\Device\\HarddiskVolume3", "\\Device\\HarddiskVolume3"},  // the device alone, no backslash
  };
  for (const Case& c : cases) {
    device_path = c.device_path;
    EXPECT_EQ(*ProcessPath(1234, protectd, drives), c.want) << c.device_path;
  }
  // A drive mounted later is seen once the map is more than 30 s old.
  SetDosDevices({{"E:", "\\Device\\HarddiskVolume33"}});
  device_path = "\\Device\\HarddiskVolume33\\z.exe";
  // The map was built from the old table at this same clock time, so it is too young to rebuild
  // and the path comes back as given.
  EXPECT_EQ(*ProcessPath(1234, protectd, drives), device_path);
  clock.Advance(std::chrono::seconds(31));
  // At 31 s the first pass still misses with the old map; the second rebuilds it and finds E:.
  EXPECT_EQ(*ProcessPath(1234, protectd, drives), "E:\\z.exe");
  // The table belongs to the whole process, so it is emptied again for whatever runs next.
  SetDosDevices({});

  // Both ways failing: the error of the process's own query.
  protectd.system_image = [](uint32_t) -> Result<std::string> { return exceptions::New("no image name for process 9"); };
  auto failed = ProcessPath(9, protectd, drives);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Text(), exceptions::SyscallError("readlink", EACCES).Text());

  // The searcher keeps the id beside that error.
  FakeTables tables;
  tables.owners["tcp|127.0.0.1:9"] = 9;
  OwnerSearcher s(clock, tables.Func(), protectd);
  // Lookup is used because FindProcessInfo would hand back the error alone, without the pid.
  auto found = s.Lookup("tcp", At("127.0.0.1", 9));
  EXPECT_TRUE(found.err);
  EXPECT_EQ(found.info.ProcessID, 9u);
  EXPECT_EQ(found.info.UserId, -1);
  // An answer without a path must not enter the memory.
  EXPECT_EQ(s.Remembered(), 0u);
}

// Real owners: programs started here, found by the system searcher and
// checked against what ss reports.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> argv) {
    // These pointers lead into the strings of argv, which lives until the constructor returns, and
    // the list needs a closing null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // On failure the pid may be left unspecified, so it is set to -1, which the destructor skips.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    // Waiting after the kill collects the child, so no zombie stays behind.
    waitpid(pid_, &status, 0);
  }
  uint32_t Pid() const { return uint32_t(pid_); }

 private:
  pid_t pid_ = -1;
};

uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the system choose one; getsockname then reads
  // it. Closing the socket lets the program under test bind that number.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The pid ss -tunap gives for the local address, or 0.
uint32_t SsOwner(const std::string& local) {
  FILE* p = popen("ss -tunapH 2>/dev/null", "r");
  if (!p) return 0;
  char line[2048];
  uint32_t pid = 0;
  while (fgets(line, sizeof line, p)) {
    // Netid State Recv-Q Send-Q Local Peer Process
    std::string l(line);
    std::istringstream fields(l);
    std::string f[5];
    // Splitting on white space puts the local address in the fifth field, f[4].
    for (auto& x : f) fields >> x;
    if (f[4] != local) continue;
    auto at = l.find("pid=");
    // The 4 skips "pid=", and strtoul stops at the first character that is not a digit. If several
    // lines match, the last one with a pid counts.
    if (at != std::string::npos) pid = uint32_t(std::strtoul(l.c_str() + at + 4, nullptr, 10));
  }
  pclose(p);
  return pid;
}

std::string RealPath(const char* name) {
  // Links are resolved because /proc/PID/exe names the final file, not a link found through PATH.
  std::string cmd = std::string("readlink -f \"$(command -v ") + name + ")\"";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[PATH_MAX] = {};
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Searches until the program's socket shows up (bounded).
Result<Info> Await(OwnerSearcher& s, const char* network, const AddrPort& local) {
  Result<Info> r = exceptions::New("not searched");
  // 300 tries with 10 ms pauses allow about three seconds plus the searches. A spawned program
  // needs time to open its socket, so early misses are expected; the last error is returned.
  for (int i = 0; i < 300; i++) {
    r = s.FindProcessInfo(runtime::Context(), network, local, local);
    if (r.Ok()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return r;
}

TEST(OwnerSearcherReal, SocatCurlAndAProcessOfNobody) {
  if (system("command -v socat >/dev/null && command -v curl >/dev/null && command -v ss >/dev/null") != 0) {
    GTEST_SKIP() << "socat, curl or ss missing";
  }
  // Null arguments are fine here because NewSearcher does not use either of them.
  auto made = NewSearcher(nullptr, nullptr);
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  // Await takes the concrete type, which is what NewSearcher creates; made keeps the object alive
  // behind this reference.
  auto& s = static_cast<OwnerSearcher&>(**made);

  uint16_t udp_port = FreePort(SOCK_DGRAM);
  Spawned socat({"socat", "-u", "UDP4-RECV:" + std::to_string(udp_port) + ",bind=127.0.0.1", "/dev/null"});
  auto udp = Await(s, "udp", At("127.0.0.1", udp_port));
  ASSERT_TRUE(udp.Ok()) << udp.Err().Text();
  EXPECT_EQ(udp->ProcessID, socat.Pid());
  EXPECT_EQ(udp->ProcessPath, RealPath("socat"));
  EXPECT_EQ(SsOwner("127.0.0.1:" + std::to_string(udp_port)), socat.Pid());

  // curl's connection, seen from its local end, which our listener learns.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before curl does, so its connection cannot be refused.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  Spawned curl({"curl", "-s", "-m", "30", "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/"});
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  // The peer address accept fills in is curl's local end, the address to search for. No reply is
  // sent, so curl keeps waiting and the socket stays open during the search.
  int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(conn, 0);
  auto tcp = Await(s, "tcp", At("127.0.0.1", ntohs(peer.sin_port)));
  ASSERT_TRUE(tcp.Ok()) << tcp.Err().Text();
  EXPECT_EQ(tcp->ProcessID, curl.Pid());
  EXPECT_EQ(tcp->ProcessPath, RealPath("curl"));
  EXPECT_EQ(SsOwner("127.0.0.1:" + std::to_string(ntohs(peer.sin_port))), curl.Pid());
  // The same address and port under udp must find nothing, neither in the tables nor in the memory
  // of the tcp answer.
  EXPECT_FALSE(s.FindProcessInfo(runtime::Context(), "udp", At("127.0.0.1", ntohs(peer.sin_port)), {}).Ok());
  close(conn);
  close(listener);

  // Reached only after the checks above have run, so a skip here leaves out just the part with
  // another user.
  if (geteuid() != 0 || system("command -v setpriv >/dev/null && id nobody >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "running as nobody needs root and setpriv";
  }
  uint16_t nobody_port = FreePort(SOCK_DGRAM);
  Spawned other({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "socat", "-u",
                 "UDP4-RECV:" + std::to_string(nobody_port) + ",bind=127.0.0.1", "/dev/null"});
  auto owned = Await(s, "udp", At("127.0.0.1", nobody_port));
  ASSERT_TRUE(owned.Ok()) << owned.Err().Text();
  EXPECT_EQ(owned->ProcessID, other.Pid());  // setpriv runs socat in its own process
  // The port is bound only once setpriv has become socat, so a found socket already shows socat's
  // path.
  EXPECT_EQ(owned->ProcessPath, RealPath("socat"));
  EXPECT_EQ(SsOwner("127.0.0.1:" + std::to_string(nobody_port)), other.Pid());
}

}  // namespace
}  // namespace velkor::process
