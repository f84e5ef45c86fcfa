/*
 * Checks how DNS settings reach an interface, from the direct system call to the netsh fallback,
 * with the registry store and the resolv.conf reader it sits beside. The SetDNS tests install a
 * FakeSystem through ScopedSystem; its dnsCode decides whether the call succeeds, fails for good
 * or falls back to netsh. In the fallback a shell script named netsh.exe takes the program's place
 * and saves what it is fed, so the commands can be compared as text. The registry root set by
 * SetRoot stays in force for later calls, so tests that use keys set it first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/addr_test.h"
#include "tun/internal/winipcfg/fake_system_test.h"
#include "tun/internal/winipcfg/netsh.h"
#include "tun/internal/winipcfg/registry.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::tun::internal::winipcfg {
namespace {

namespace winerror = common::winerror;

using testing::A;

// Owns one fresh directory for the length of a test. Keep a single object per directory, since a
// copy would remove it on going out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velkor-winipcfg-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
  // A stand-in shell script.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = path + "/" + name;
    // The unnamed stream closes at the end of this statement. The script is therefore complete on
    // disk before it runs, and Linux refuses to execute a file still open for writing. A second
    // call with the same name replaces the script.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
    return p;
  }
  std::string path;
};

// A missing file gives the same result as an empty one, so a failed comparison can also mean that
// the script never ran.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Netsh, OutcomesOfTheChild) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: success
  };
  // Scripts read all of stdin before they answer, except those meant to fail early or hang. Exit
  // status 0 is not enough for success: any text left once prompts and the no-servers notice are
  // dropped becomes the error. The hang uses exec so that the sleep is the killed process itself,
  // not a child of the shell.
  Case cases[] = {
      {"prompts only",
       "cat >/dev/null; printf 'netsh>\\r\\n\\r\\nnetsh>There are no Domain Name Servers (DNS) configured on this "
       "computer.\\r\\nnetsh>'\n",
       ""},
      {"a line of its own", "cat >/dev/null; printf 'netsh>The parameter is incorrect.\\r\\n\\r\\nnetsh>'\n",
       "netsh: `The parameter is incorrect.`"},
      {"non-zero exit", "cat >/dev/null; printf 'bad\\r\\nworse\\r\\n' >&2; exit 3\n",
       "netsh: exit status 3: \"bad\\nworse\""},
      {"a hang", "exec sleep 30\n", "netsh: no exit within 300ms, killed: ``"},
      {"a hang whose child keeps the output open", "sleep 30 & cat >/dev/null; printf 'netsh>'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = dir.Script("netsh.exe", c.body);
    auto start = std::chrono::steady_clock::now();
    Error err = RunNetshProgram(program, {"interface ipv4 show dnsservers"}, std::chrono::milliseconds(300));
    // The bound lies far above the 300 ms limit but below the 30 s sleep, so it tolerates a slow
    // machine yet catches a call that waits for the sleeper.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (std::string(c.name) == "a hang whose child keeps the output open") {
      // The script exited at once, but its child holds the output: the time
      // limit still ends the call.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("killed"), std::string::npos) << err.Text();
      // The want text is not consulted for this case; going on would compare the error against it.
      continue;
    }
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  Error missing = RunNetshProgram(dir.path + "/absent.exe", {}, std::chrono::seconds(5));
  ASSERT_TRUE(missing);
  // rfind with position 0 tests for a prefix. The rest of the text depends on the temporary path.
  EXPECT_EQ(missing.Text().rfind("netsh: fork/exec ", 0), 0u) << missing.Text();
}

// Text goes between backquotes as it is, tabs included, unless it holds a backquote, a line break
// or another control character; then it gets double quotes and escapes. Cleaning removes prompts,
// carriage returns, blank lines and outer spaces.
TEST(Netsh, QuoteAndClean) {
  EXPECT_EQ(QuoteText("a\tb"), "`a\tb`");
  EXPECT_EQ(QuoteText("a`b"), "\"a`b\"");
  EXPECT_EQ(QuoteText("x\ny\x01"), "\"x\\ny\\x01\"");
  EXPECT_EQ(CleanNetshOutput("  netsh>ok\r\nnetsh> \r\n"), "ok");
}

TEST(SetDNS, SettingsRecordsPerFamily) {
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  LUID luid{1 << 24};
  // Servers of the other family are dropped silently, so one mixed list can be passed once per
  // family.
  ASSERT_FALSE(luid.SetDNS(AFInet, {A("1.1.1.1"), A("2606:4700::1111")}, {}));
  ASSERT_EQ(sys.dnsCalls.size(), 1u);
  EXPECT_EQ(sys.dnsCalls[0].Version, 1u);
  EXPECT_EQ(sys.dnsCalls[0].Flags, 6u);
  EXPECT_EQ(sys.nameServers[0], u"1.1.1.1");
  EXPECT_EQ(sys.searchLists[0], u"");

  ASSERT_FALSE(luid.SetDNS(AFInet6, {A("1.1.1.1"), A("::ffff:8.8.8.8"), A("fe80::1%3")}, {"a.example", "b.example"}));
  // IPv6 gives 7 where IPv4 gave 6, so the lowest bit tells the families apart.
  EXPECT_EQ(sys.dnsCalls[1].Flags, 7u);
  EXPECT_EQ(sys.nameServers[1], u"::ffff:8.8.8.8,fe80::1%3");
  EXPECT_EQ(sys.searchLists[1], u"a.example,b.example");

  ASSERT_FALSE(luid.FlushDNS(AFInet6));
  EXPECT_EQ(sys.dnsCalls[2].Flags, 7u);
  EXPECT_EQ(sys.nameServers[2], u"");

  ASSERT_FALSE(luid.DisableDNSRegistration());
  EXPECT_EQ(sys.dnsCalls[3].Flags, 8u);
  EXPECT_EQ(sys.dnsCalls[3].RegistrationEnabled, 0u);

  EXPECT_EQ(winerror::WinErrorCode(luid.SetDNS(AFUnspec, {A("1.1.1.1")}, {})), winerror::kErrorProtocolUnreachable);
  EXPECT_TRUE(luid.SetDNS(AFInet, {}, {std::string("a\0b", 3)}));
  // Still four calls: the unspecified family and the domain with an embedded NUL were both refused
  // before the system was reached.
  EXPECT_EQ(sys.dnsCalls.size(), 4u);

  // Another failure is returned unchanged, without the fallback.
  sys.dnsCode = winerror::kErrorAccessDenied;
  EXPECT_EQ(winerror::WinErrorCode(luid.SetDNS(AFInet, {}, {})), winerror::kErrorAccessDenied);
}

TEST(SetDNS, FallbackFeedsNetshAndWritesTheDomain) {
  TempDir dir;
  FakeSystem sys;
  ScopedSystem scoped(&sys);
  // This code is what sends SetDNS to netsh; the access-denied code in the test above does not.
  sys.dnsCode = winerror::kErrorProcNotFound;
  sys.systemDirectory = dir.path;
  // The fake reports this row for each LUID without one of its own, and the index becomes name=12
  // in the commands.
  sys.ipInterface.InterfaceIndex = 12;
  // The script appends its input, so runs add up in one file, and it prints prompts alone, which
  // counts as success.
  dir.Script("netsh.exe", "cat >>" + dir.path + "/input; printf 'netsh>netsh>netsh>netsh>'\n");
  registry::SetRoot(dir.path + "/registry");
  LUID luid{12 << 24};
  GUID guid = *luid.GUIDValue();
  auto adapter = registry::Key::Create("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters\\" + guid.String());
  ASSERT_TRUE(adapter.Ok());
  // The value names the interface key created next, by its path below Services.
  ASSERT_FALSE(adapter->SetStringsValue("IpConfig", {"Tcpip\\Parameters\\Interfaces\\" + guid.String()}));
  ASSERT_TRUE(registry::Key::Create("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid.String()).Ok());

  ASSERT_FALSE(luid.SetDNS(AFInet, {A("1.1.1.1"), A("8.8.8.8"), A("2606:4700::1111")}, {}));
  // The old list is cleared first, then each IPv4 server is added in order; the IPv6 one is left
  // out. The closing exit ends the netsh session.
  EXPECT_EQ(Read(dir.path + "/input"),
            "interface ipv4 set dnsservers name=12 source=static address=none validate=no\r\n"
            "interface ipv4 add dnsservers name=12 address=1.1.1.1 validate=no\r\n"
            "interface ipv4 add dnsservers name=12 address=8.8.8.8 validate=no\r\n"
            "exit\r\n");
  auto domain = registry::Key::Open("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + guid.String(),
                                    registry::kQueryValue);
  ASSERT_TRUE(domain.Ok());
  EXPECT_EQ(*domain->GetStringValue("Domain"), "");

  ASSERT_FALSE(luid.SetDNS(AFInet6, {}, {"corp.example", "other.example"}));
  // Of several search domains only the first is stored, because this value holds a single name.
  EXPECT_EQ(*domain->GetStringValue("Domain"), "corp.example");

  // Drops the commands gathered from the two SetDNS calls, so that the next check sees one run
  // alone.
  unlink((dir.path + "/input").c_str());
  ASSERT_FALSE(luid.DisableDNSRegistration());
  EXPECT_EQ(Read(dir.path + "/input"), "interface ipv6 set dnsservers name=12 register=none\r\nexit\r\n");

  // Without the adapter's key the domain step fails with its text.
  registry::SetRoot(dir.path + "/empty");
  // netsh still succeeds here, so the error can only come from the later domain step. Its code
  // stays readable through the added text.
  Error err = luid.SetDNS(AFInet, {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Error opening adapter-specific TCP/IP network registry key: ", 0), 0u) << err.Text();
  EXPECT_EQ(winerror::WinErrorCode(err), winerror::kErrorFileNotFound);

  // A netsh failure stops before the domain.
  dir.Script("netsh.exe", "cat >/dev/null; echo 'The interface is unknown.'\n");
  // The registry root is still the one without keys. Getting the netsh text and not the registry
  // error shows that netsh runs first and its failure ends the call.
  err = luid.SetDNS(AFInet, {A("1.1.1.1")}, {"x.example"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "netsh: `The interface is unknown.`");
}

TEST(Registry, KeysStayInsideTheStore) {
  TempDir dir;
  registry::SetRoot(dir.path);
  // Dot parts, an empty part between backslashes and forward slashes are refused as invalid,
  // unlike a well-formed name that is merely absent, which gives file not found below.
  for (const char* path : {"SYSTEM\\..\\..\\etc", "SYSTEM\\.", "SYSTEM\\\\x", "SYSTEM/../x", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(winerror::WinErrorCode(registry::Key::Open(path, registry::kQueryValue).Err()),
              winerror::kErrorInvalidParameter);
  }
  EXPECT_EQ(winerror::WinErrorCode(registry::Key::Open("SYSTEM\\Absent", registry::kQueryValue).Err()),
            winerror::kErrorFileNotFound);
  auto key = registry::Key::Create("SYSTEM\\K");
  ASSERT_TRUE(key.Ok());
  ASSERT_FALSE(key->SetStringValue("Domain", "a.example"));
  EXPECT_EQ(winerror::WinErrorCode(key->GetStringsValue("Domain").Err()), 234u);  // another type
  auto readOnly = registry::Key::Open("SYSTEM\\K", registry::kQueryValue);
  // Rights belong to the opened key: the one from Create may write, while this one may only read,
  // and the stored value stays as it was.
  EXPECT_EQ(winerror::WinErrorCode(readOnly->SetStringValue("Domain", "b")), winerror::kErrorAccessDenied);
  EXPECT_EQ(*readOnly->GetStringValue("Domain"), "a.example");
}

TEST(ResolvConf, Parse) {
  auto c = ParseResolvConf(
      "# comment\n"
      "nameserver 192.0.2.53  # trailing comment\n"
      "nameserver fe80::1%eth0\n"
      "nameserver not-an-address\n"
      "nameserver\n"
      "domain first.example\n"
      "search a.example\tb.example\r\n"
      "options ndots:2 timeout:1\n"
      "options rotate ; more\n"
      "sortlist 10.0.0.0\n");
  // The comment and the zone are cut off, and the lines with a bad or no address are skipped
  // without failing the parse.
  EXPECT_EQ(c.servers, (std::vector<netip::Addr>{A("192.0.2.53"), A("fe80::1")}));
  // domain and search set the same list and the last line wins, whichever kind it is. Options add
  // up over their lines instead.
  EXPECT_EQ(c.search, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(c.options, (std::vector<std::string>{"ndots:2", "timeout:1", "rotate"}));
  EXPECT_EQ(ParseResolvConf("search x.example\ndomain y.example\n").search, std::vector<std::string>{"y.example"});
  EXPECT_FALSE(ReadResolvConf("/nonexistent/resolv.conf").Ok());
}

}  // namespace
}  // namespace velkor::tun::internal::winipcfg
