/*
 * Checks the hosts transport from the text parser up to whole DNS answers. Parser cases work on
 * strings, while the file cases write temporary files and, where rereading matters, move a fake
 * clock by hand. The last case runs the fuzz entry on fixed seeds, so its checks also run with the
 * ordinary tests.
 */
#include "dns/transport/hosts/hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dns/dns_testing.h"
#include "dns/message_util.h"

// Declared by hand because no header offers it, and outside the namespace to match its C linkage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::dns::transport::hosts {
namespace {

using namespace dns::testing;

struct TempFile {
  // The process id keeps parallel test runs apart, and the counter separates files within one run.
  // Nothing exists at the path until Write is called.
  std::string path = "/tmp/velkor-hosts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  static inline int counter = 0;
  void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  ~TempFile() { ::unlink(path.c_str()); }
};

TEST(Hosts, ParsesLines) {
  auto t = ParseHosts(
      "127.0.0.1 localhost loopback # comment\n"
      "\t::1\tlocalhost\n"
      "onlyfield\n"
      "not-an-ip name.example\n"
      "10.0.0.1 Name.Example. # 10.0.0.2 hidden.example\n");
  // One name on two lines collects both addresses in the order of the lines.
  EXPECT_EQ(t["localhost."], (std::vector<Addr>{IP("127.0.0.1"), IP("::1")}));
  EXPECT_EQ(t["loopback."], std::vector<Addr>{IP("127.0.0.1")});
  EXPECT_EQ(t["name.example."], std::vector<Addr>{IP("10.0.0.1")});
  EXPECT_FALSE(t.contains("hidden.example."));
  // The three names are localhost, loopback and name.example. The line with one field and the one
  // with a bad address add nothing.
  EXPECT_EQ(t.size(), 3u);
}

// A name listed twice for one address (in two letter cases on one line, or
// on two lines) answers with that address once, the others in file order.
TEST(Hosts, AnAddressListedTwiceForANameIsKeptOnce) {
  auto t = ParseHosts(
      "10.0.0.1 twice.example Twice.Example\n"
      "10.0.0.2 twice.example\n"
      "10.0.0.1 twice.example.\n"
      "::1 twice.example\n");
  EXPECT_EQ(t["twice.example."], (std::vector<Addr>{IP("10.0.0.1"), IP("10.0.0.2"), IP("::1")}));
}

TEST(Hosts, FileIsReadAgainWhenItChanges) {
  runtime::FakeClock clock;
  TempFile f;
  File file(f.path, clock);
  EXPECT_TRUE(file.Lookup("a.example").empty());  // missing: nothing, no failure
  f.Write("1.1.1.1 a.example\n");
  // The clock hasn't moved since the failed lookup, yet the new file is seen, because an empty
  // table is checked every time.
  EXPECT_EQ(file.Lookup("A.EXAMPLE."), std::vector<Addr>{IP("1.1.1.1")});
  // The text grows from 18 to 28 bytes, so the change shows in the size even if the modification
  // time is too coarse to tell the writes apart.
  f.Write("2.2.2.2 a.example b.example\n");
  clock.Advance(std::chrono::seconds(3));
  // Only 3 of the 5 seconds have passed, so the old table still answers.
  EXPECT_EQ(file.Lookup("a.example"), std::vector<Addr>{IP("1.1.1.1")});
  clock.Advance(std::chrono::seconds(3));
  // At 6 seconds the table has expired, and this lookup rereads the file before it searches.
  EXPECT_EQ(file.Lookup("a.example"), std::vector<Addr>{IP("2.2.2.2")});
  EXPECT_EQ(file.Lookup("b.example"), std::vector<Addr>{IP("2.2.2.2")});
}

TEST(Hosts, TransportAnswers) {
  TempFile first, second;
  first.Write("1.1.1.1 both.example v4only.example\n");
  second.Write("2.2.2.2 both.example second.example\n");
  // The constructor takes these keys as they are, so they must already be canonical: lower case
  // with a final dot.
  std::map<std::string, std::vector<Addr>> predefined{{"empty.example.", {}}, {"fixed.example.", {IP("9.9.9.9")}}};
  Transport t("hosts", {std::make_shared<File>(first.path), std::make_shared<File>(second.path)}, predefined);
  auto ask = [&](std::string_view name, uint16_t type) {
    return t.Exchange(runtime::Background(), Query(name, type, 44)).Value();
  };
  // Both files list this name, and only the first one's address comes back.
  EXPECT_EQ(MessageToAddresses(ask("both.example", message::TypeA)), std::vector<Addr>{IP("1.1.1.1")});
  EXPECT_EQ(MessageToAddresses(ask("second.example", message::TypeA)), std::vector<Addr>{IP("2.2.2.2")});
  EXPECT_EQ(MessageToAddresses(ask("FIXED.example", message::TypeA)), std::vector<Addr>{IP("9.9.9.9")});
  auto a = ask("both.example", message::TypeA);
  EXPECT_EQ(a.Hdr.Id, 44);
  EXPECT_EQ(a.Answer[0].Hdr.Ttl, 600u);
  // Known names without records of the asked type: NOERROR, no records.
  for (auto [name, type] : {std::pair{"v4only.example", message::TypeAAAA}, std::pair{"v4only.example", message::TypeMX},
                            std::pair{"empty.example", message::TypeA}}) {
    // The three pairs reach an empty answer in different ways: the other address family, a type
    // that isn't an address, and a predefined name without addresses.
    auto r = ask(name, type);
    EXPECT_EQ(r.Hdr.Rcode, message::RcodeSuccess) << name;
    EXPECT_TRUE(r.Answer.empty()) << name;
  }
  // A name found nowhere gets a name error, unlike the known names above, and the question is
  // still echoed back.
  auto nx = ask("nowhere.example", message::TypeA);
  EXPECT_EQ(nx.Hdr.Rcode, message::RcodeNameError);
  ASSERT_EQ(nx.Question.size(), 1u);
  EXPECT_EQ(nx.Question[0].Name, "nowhere.example.");
}

TEST(Hosts, FuzzSeeds) {
  // The last seed states its length of 17 because it contains a zero byte, where a plain C string
  // would end.
  for (std::string seed : {std::string(), std::string("127.0.0.1 localhost\n::1 a b c #x\n"), std::string("\n\n#\n1.2.3.4"),
                           std::string("fe80::1%eth0 zoned.example\n"), std::string("1.2.3.4 \\000.\\.\n"), std::string("::  \\ 0 \0.0\b ::0 ", 17)}) {
    // The entry aborts on a broken table, so a failure ends the whole test program and not just
    // this case.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

}  // namespace
}  // namespace velkor::dns::transport::hosts
