/*
 * Checks how configuration and token files become engine options or a short error that says what
 * is wrong. Most tests build a context with BaseContext, because component entries find their
 * option types through the registries it carries, and hand text to ReadConfig or a temporary file
 * to ReadConfigFile. The refusals at start go through Run instead, with a callback that shows
 * whether the engine came up. Temporary names carry the process id, so test processes running side
 * by side don't share files. The last tests read the shipped examples and feed seeds to the fuzz
 * entry.
 */
#include "cmd/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/run.h"
#include "option/dns_server.h"
#include "option/inbound.h"
#include "option/log.h"

// Defined in config_fuzz.cpp, which has to be linked into this test; the C linkage and the
// signature must match the definition there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::cmd {
namespace {

TEST(Config, ReadsEverySection) {
  runtime::Context ctx = BaseContext(runtime::Background());
  auto read = ReadConfig(ctx, R"({
    "log": {"level": "info"},
    "dns": {"servers": [{"type": "udp", "tag": "up", "server": "10.0.0.1"}], "final": "up"},
    "inbounds": [{"type": "direct", "tag": "in", "listen": "127.0.0.1", "listen_port": 5353}],
    "outbounds": [{"type": "direct", "tag": "out"}],
    "route": {"rules": [{"port": 53, "action": "hijack-dns"}], "final": "out"}
  })");
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  const option::EngineOptions& o = read.Value();
  // A section missing from the text leaves its pointer null, so the three are checked before they
  // are followed.
  ASSERT_TRUE(o.Log && o.DNS && o.Route);
  EXPECT_EQ(o.Log->Level, "info");
  ASSERT_EQ(o.DNS->Servers.size(), 1u);
  // The "type" of an entry selects the options struct, and Get must be asked for that same struct:
  // "udp" yields RemoteDNSServerOptions here, as "direct" yields DirectInboundOptions below.
  auto* udp = o.DNS->Servers[0].Options.Get<option::RemoteDNSServerOptions>();
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->Server, "10.0.0.1");
  EXPECT_EQ(o.DNS->Final, "up");
  ASSERT_EQ(o.Inbounds.size(), 1u);
  auto* in = o.Inbounds[0].Options.Get<option::DirectInboundOptions>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->ListenPort, 5353);
  ASSERT_EQ(o.Outbounds.size(), 1u);
  EXPECT_EQ(o.Outbounds[0].Tag, "out");
  EXPECT_EQ(o.Route->Rules.size(), 1u);
  EXPECT_EQ(o.Route->Final, "out");
  // ReadConfig has to hand on the caller's context itself, not an equivalent one, since the engine
  // runs under it.
  EXPECT_TRUE(o.RunContext.SameAs(ctx));
}

TEST(Config, RefusesBadInput) {
  runtime::Context ctx = BaseContext(runtime::Background());
  struct Case {
    const char* text;
    const char* error;  // a part of the error text
  } cases[] = {
      {R"({"inbound": []})", "inbound"},
      {R"({"inbounds": [{"type": "teleport"}]})", "unknown inbound type: teleport"},
      {R"({"dns": {"servers": [{"type": "udp", "server": 53}]}})", "server"},
      {R"({"route": )", "decode config"},
      {"", "decode config"},
      // What the author can act on: the JSON expected, where the text breaks,
      // a missing type said as such.
      {R"({"dns": {"servers": [{"type": "udp", "server": ["10.0.0.1"]}]}})",
       "dns.servers[0].server: json: cannot unmarshal array where a string is expected (type string)"},
      {R"({"log": {"disabled": "yes"}})", "cannot unmarshal string where true or false is expected"},
      {R"({"route": {"rules": {"port": 53}}})", "cannot unmarshal object where an array is expected"},
      {"{\n  \"log\": {\n    \"level\": \"info\",,\n  }\n}",
       "decode config: line 3, column 21: invalid character ','"},
      {"{\"log\": {\"level\": \"é\"}", "decode config: line 1, column 23: unexpected end of JSON input"},
      {R"({"outbounds": [{"tag": "out"}]})", "outbounds[0]: missing outbound type"},
      {R"({"inbounds": [{"type": "", "tag": "in"}]})", "inbounds[0]: missing inbound type"},
      // A typo inside an entry is named, not read past.
      {R"({"inbounds": [{"type": "vrn", "tag": "in", "max_sesions_per_user": 5}]})",
       "inbounds[0].max_sesions_per_user: json: unknown field \"max_sesions_per_user\""},
      {R"({"outbounds": [{"type": "direct", "tag": "out", "conect_timeout": "5s"}]})",
       "outbounds[0].conect_timeout: json: unknown field"},
      {R"({"dns": {"servers": [{"type": "udp", "tag": "up", "server": "10.0.0.1", "sever_port": 53}]}})",
       "dns.servers[0].sever_port: json: unknown field"},
      // Handshake time-outs that would read as the default, or as none.
      {R"({"inbounds": [{"type": "vrn", "handshake_timeout": "0s"}]})",
       "inbounds[0].handshake_timeout: handshake_timeout must be above zero"},
      {R"({"inbounds": [{"type": "socks", "handshake_timeout": "-5s"}]})",
       "inbounds[0].handshake_timeout: handshake_timeout must be above zero"},
      {R"({"inbounds": [{"type": "http", "handshake_timeout": "8760h"}]})",
       "inbounds[0].handshake_timeout: handshake_timeout must be at most 10m0s"},
      // Text the codec would change without a word.
      {"{\"inbounds\": [{\"type\": \"socks\", \"tag\": \"in\xff\"}]}",
       "decode config: line 1, column 43: the text is not UTF-8"},
      {"{\"inbounds\": [{\"type\": \"socks\",\n \"tag\": \"in\\u0000x\"}]}",
       "decode config: line 2, column 12: a string holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto read = ReadConfig(ctx, c.text);
    ASSERT_FALSE(read.Ok()) << c.text;
    // Only a part is compared, so a case fixes the wording it is about and leaves the context
    // around it free.
    EXPECT_NE(read.Err().Text().find(c.error), std::string::npos) << c.text << " -> " << read.Err().Text();
    // Guards the wording for all cases: the codec's own phrase for a target type must not reach
    // the user.
    EXPECT_EQ(read.Err().Text().find("Go value"), std::string::npos) << read.Err().Text();
    // Nor may a type follow its colon in quotes; "unknown inbound type: teleport" passes because
    // the name stands bare.
    EXPECT_EQ(read.Err().Text().find("type: \""), std::string::npos) << read.Err().Text();
  }
}

// Configurations that used to start as if nothing were wrong are refused
// before anything runs, with a short error that says what is wrong.
TEST(Config, LenientConfigurationsAreRefusedAtStart) {
  // 8 MiB, well under kMaxConfigSize at 64 MiB, so the file is read in full and the refusal comes
  // from its content, not its size.
  const std::string huge(8 << 20, 'x');
  struct Case {
    std::string config;
    std::string error;  // a part of the error text
  } cases[] = {
      {"null", "the configuration is null"},
      {" null\n", "the configuration is null"},
      {R"({"inbounds": [{"type": "socks", "tag": "a", "listen": "127.0.0.1"},
                        {"type": "http", "tag": "a", "listen": "127.0.0.1"}]})",
       "duplicate inbound tag: a"},
      // An untagged entry is named by its position.
      {R"({"inbounds": [{"type": "socks", "tag": "1", "listen": "127.0.0.1"},
                        {"type": "socks", "listen": "127.0.0.1"}]})",
       "duplicate inbound tag: 1"},
      {R"({"inbounds": [{"type": "socks", "listen": "127.0.0.1", "users": [{"username": "", "password": "p"}]}]})",
       "inbound[0]: users[0]: empty user name"},
      {R"({"inbounds": [{"type": "http", "listen": "127.0.0.1",
                         "users": [{"username": "a", "password": "b"}, {"username": "c"}]}]})",
       "inbound[0]: users[1]: empty password"},
      {R"({"inbounds": [{"type": "socks", "listen": "127.0.0.1", "udp_timeout": -5}]})",
       "udp_timeout must not be negative"},
      {R"({"inbounds": [{"type": "direct", "listen": "127.0.0.1", "udp_timeout": "-1s"}]})",
       "udp_timeout must not be negative"},
      {R"({"inbounds": [{"type": "direct", "listen": "127.0.0.1", "udp_timeout": 9300000000000000000}]})",
       "udp_timeout"},
      {R"({"dns": {"servers": [{"type": "udp", "tag": "d", "server": "not an address!"}]}})",
       "invalid server address: not an address!:53"},
      {R"({"dns": {"servers": [{"type": "tcp", "tag": "d", "server": "a b"}]}})", "invalid server address: a b:53"},
      {R"({"inbounds": [{"type": ")" + huge + R"(", "tag": "a"}]})", "unknown inbound type: xxxx"},
      {R"({"log": {")" + huge + R"(": 1}})", "decode config"},
      {R"({"dns": {"servers": [{"type": "udp", "tag": "d", "server": ")" + huge + R"("}]}})",
       "invalid server address: xxxx"},
      // The device's own refusal would name no field.
      {R"({"inbounds": [{"type": "tun", "address": ["172.19.0.1/30"], "mtu": 70000}]})",
       "mtu: 70000 is above 65535"},
      {R"({"inbounds": [{"type": "tun", "address": ["fd00::1/126"], "mtu": 1000}]})",
       "mtu: 1000 is below 1280, the least IPv6 needs"},
      {R"({"inbounds": [{"type": "tun", "address": ["172.19.0.1/30"], "mtu": 60}]})",
       "mtu: 60 is below 68, the least IPv4 needs"},
  };
  auto path = std::filesystem::temp_directory_path() / ("velkor-lenient-" + std::to_string(::getpid()) + ".json");
  for (const auto& c : cases) {
    // Cut short because some configurations here are over 8 MiB and would flood the log of a
    // failing run.
    SCOPED_TRACE(c.config.substr(0, 200));
    // Opening the stream truncates the file, so nothing of a longer case before it remains, and
    // the temporary closes it before Run reads it.
    std::ofstream(path) << c.config;
    bool started = false;
    // The callback is called once the engine is up. A refusal at any stage before that, in
    // decoding or in building the components, leaves started false.
    Error err = cmd::Run(runtime::Background(), path.string(), [&] { started = true; });
    EXPECT_FALSE(started);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text().substr(0, 2000);
    // The offending text is quoted in part only.
    EXPECT_LT(err.Text().size(), 2048u) << err.Text().substr(0, 2000);
  }
  std::filesystem::remove(path);
}

// What reads as the same file's meaning after the refusals above: a
// handshake time-out within its bounds, an escaped backslash before
// "u0000", text beyond ASCII.
TEST(Config, ReadsWhatTheRefusalsLeave) {
  runtime::Context ctx = BaseContext(runtime::Background());
  // In this raw string JSON sees an escaped backslash followed by the plain letters u0000.
  // CheckText steps over both backslashes at once, so it doesn't take the second one for the start
  // of a NUL escape.
  auto read = ReadConfig(ctx, R"({"inbounds": [{"type": "socks", "tag": "in\\u0000é", "handshake_timeout": "10m"}]})");
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  // One backslash is left after decoding, written as two in this ordinary C++ literal.
  EXPECT_EQ(read->Inbounds[0].Tag, "in\\u0000é");
  auto* socks = read->Inbounds[0].Options.Get<option::SocksInboundOptions>();
  ASSERT_NE(socks, nullptr);
  // Ten minutes is the upper bound itself and is accepted: 600 seconds times 1000000000 is
  // 600000000000 ns, which needs the 64-bit factor.
  EXPECT_EQ(socks->HandshakeTimeout.ns, int64_t(600) * 1000000000);
}

TEST(Config, ReadsFilesAndNamesMissingOnes) {
  runtime::Context ctx = BaseContext(runtime::Background());
  auto path = std::filesystem::temp_directory_path() / ("velkor-config-" + std::to_string(::getpid()) + ".json");
  {
    // The block ends the stream's life, so the text is on file before ReadConfigFile opens it.
    std::ofstream out(path);
    out << R"({"outbounds": [{"type": "direct", "tag": "d"}]})";
  }
  auto read = ReadConfigFile(ctx, path.string());
  // Removed before the assertions, so a failure leaves no file behind, and the same path serves as
  // the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.Ok()) << read.Err().Text();
  EXPECT_EQ(read.Value().Outbounds.size(), 1u);

  auto missing = ReadConfigFile(ctx, path.string());
  ASSERT_FALSE(missing.Ok());
  // rfind from position 0 matches at the start or not at all, which makes this a prefix check. The
  // cause after it is the system's text for the error and is left open.
  EXPECT_EQ(missing.Err().Text().rfind("read config " + path.string() + ": ", 0), 0u) << missing.Err().Text();
}

// The token is the file's text without surrounding white space; errors name
// the file, never its content.
TEST(Config, TokenFile) {
  auto path = std::filesystem::temp_directory_path() / ("velkor-token-" + std::to_string(::getpid()));
  // Takes a C string and so cannot write a NUL; the loop below opens the file itself for that
  // reason.
  auto write = [&](const char* text) { std::ofstream(path) << text; };
  write(" abc.def-123\n");
  auto token = ReadTokenFile(path.string());
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  EXPECT_EQ(*token, "abc.def-123");
  // Nothing but white space: the search for a first other character finds none, and the file
  // counts as empty rather than as an empty token.
  write(" \n\t");
  auto empty = ReadTokenFile(path.string());
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "token file " + path.string() + " is empty");
  // Two words, a tab or a NUL inside are no token as they stand.
  for (const std::string& text : {std::string("abc def\n"), std::string("abc\tdef"), std::string("abc\0def", 7),
                                  std::string("abc\r\ndef\n")}) {
    // Binary mode keeps the carriage return and the NUL as given. For "abc\r\ndef\n" the last
    // newline is trimmed, and the \r after "abc" is what gets refused.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto inner = ReadTokenFile(path.string());
    ASSERT_FALSE(inner.Ok()) << text;
    // The whole message is compared, so a piece of the token slipping into it would fail the test.
    EXPECT_EQ(inner.Err().Text(),
              "token file " + path.string() + " holds white space or control characters inside the token");
  }
  std::filesystem::remove(path);
  auto missing = ReadTokenFile(path.string());
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text().rfind("read token file " + path.string() + ": ", 0), 0u) << missing.Err().Text();
}

// Only regular files are read, and only up to the limit: a device or a pipe
// given as the file is refused at once instead of read without end.
TEST(Config, RefusesWhatIsNotARegularFileOrTooLarge) {
  runtime::Context ctx = BaseContext(runtime::Background());
  auto dir = std::filesystem::temp_directory_path() / ("velkor-config-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fifo = dir / "fifo";
  // No process ever opens the other end. A blocking open would wait here for a writer;
  // ReadConfigText opens without blocking and then refuses the file by its kind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = dir / "big.json";
  {
    std::ofstream out(big);
    // 5000 letters and 46 bytes of JSON around them make 5046 bytes: over the limit of 4096 in the
    // cases below and under the 8192 used at the end.
    out << R"({"outbounds": [{"type": "direct", "tag": ")" << std::string(5000, 'x') << R"("}]})";
  }
  struct Case {
    std::string path;
    size_t limit;
    std::string error;
  } cases[] = {
      {dir.string(), kMaxConfigSize, "is a directory, not a configuration file"},
      {"/dev/zero", kMaxConfigSize, "not a regular file"},
      {fifo.string(), kMaxConfigSize, "not a regular file"},
      {big.string(), 4096, "larger than the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    // The size case is refused from the size fstat reports, before any content is read.
    auto read = ReadConfigFile(ctx, c.path, c.limit);
    ASSERT_FALSE(read.Ok()) << c.path;
    EXPECT_EQ(read.Err().Text(), "read config " + c.path + ": " + c.error);
  }
  // The same file under a larger limit shows that the limit alone decided. The buffer starts at
  // 5046 bytes, is full after the first read and grows to 8193, one more than the limit; the next
  // read returns 0 and ends the loop.
  auto fits = ReadConfigFile(ctx, big.string(), 8192);
  EXPECT_TRUE(fits.Ok()) << fits.Err().Text();
  std::filesystem::remove_all(dir);
}

// Every shipped example reads with this build's option registries.
TEST(Config, ExamplesRead) {
  runtime::Context ctx = BaseContext(runtime::Background());
  size_t seen = 0;
  // The directory comes from the build as a macro. Files other than .json in it are passed over
  // and not counted.
  for (const auto& entry : std::filesystem::directory_iterator(VELKOR_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    seen++;
    auto read = ReadConfigFile(ctx, entry.path().string());
    EXPECT_TRUE(read.Ok()) << entry.path() << ": " << read.Err().Text();
  }
  // Without the count, an empty directory would pass with nothing read. Adding or removing an
  // example means changing this number.
  EXPECT_EQ(seen, 3u);
}

// Seeds for the fuzz entry; they also run here so CI covers them.
TEST(Config, FuzzSeeds) {
  for (const std::string s : {
           R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"],"auto_route":true,"stack":"userspace"}]})",
           R"({"dns":{"servers":[{"type":"udp","server":"10.0.0.1"}],"rules":[{"port":53,"server":"x"}]}})",
           R"({"route":{"rules":[{"type":"logical","mode":"and","rules":[{"port":53}],"action":"hijack-dns"}]}})",
           R"({"endpoints":[{"type":"wireguard","peers":[{"address":"a.b","port":1}]}],"log":{"level":1}})",
           R"({"outbounds":[{"type":"direct","tag":"d","connect_timeout":"5s"}],"services":[{"type":"x"}]})",
           "[]", "{", ""}) {
    // The entry point discards the result, so a seed passes whether it is read or refused; what
    // counts is that the call returns. The size goes along because the reader takes a pointer and
    // a length, and for the last seed that length is 0.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace velkor::cmd
