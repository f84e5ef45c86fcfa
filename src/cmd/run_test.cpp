#include "cmd/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "adapter/router.h"
#include "common/conntrack/tracker.h"
#include "common/netip/addr.h"
#include "service/registry.h"

namespace velkor::cmd {
namespace {

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterComponents();
    path = std::filesystem::temp_directory_path() / ("velkor-run-" + std::to_string(::getpid()) + ".json");
  }
  void TearDown() override { std::filesystem::remove(path); }

  void Write(std::string_view text) {
    std::ofstream out(path);
    out << text;
  }

  std::filesystem::path path;
};

TEST_F(RunTest, RunsTheEngineOfAFileUntilAskedToStop) {
  Write(R"({
    "log": {"level": "warn"},
    "dns": {
      "servers": [{"type": "hosts", "tag": "names", "predefined": {"test.velkor": ["10.1.2.3"]}}],
      "rules": [{"domain": "test.velkor", "server": "names"}]
    },
    "outbounds": [{"type": "direct", "tag": "out"}]
  })");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  bool waited = false;
  Error err = cmd::Run(parent, path.string(), [&] {
    waited = true;
    auto dns = service::FromContext<adapter::DNSRouter>(parent);
    ASSERT_NE(dns, nullptr);
    auto named = dns->Lookup(parent, "test.velkor", {});
    ASSERT_TRUE(named.Ok()) << named.Err().Text();
    EXPECT_EQ(named.Value(), std::vector<adapter::Addr>{common::netip::ParseAddr("10.1.2.3").Value()});
    // The first server is the default one.
    auto other = dns->Lookup(parent, "other.velkor", {});
    ASSERT_FALSE(other.Ok());
    EXPECT_NE(other.Err().Text().find("NXDOMAIN"), std::string::npos) << other.Err().Text();

    auto outbounds = service::FromContext<adapter::OutboundManager>(parent);
    ASSERT_NE(outbounds, nullptr);
    EXPECT_EQ(outbounds->Default()->Tag(), "out");
    EXPECT_EQ(outbounds->Default()->Type(), "direct");
    EXPECT_NE(service::FromContext<common::conntrack::Tracker>(parent), nullptr);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(waited);
  // The run's services leave the registry with it.
  EXPECT_EQ(service::FromContext<adapter::DNSRouter>(parent), nullptr);
}

TEST_F(RunTest, AnEmptyFileRunsTheFallbacks) {
  Write("{}");
  runtime::Context parent = service::ContextWithDefaultRegistry(runtime::Background());
  Error err = cmd::Run(parent, path.string(), [&] {
    auto outbounds = service::FromContext<adapter::OutboundManager>(parent);
    ASSERT_NE(outbounds, nullptr);
    EXPECT_EQ(outbounds->Default()->Tag(), "direct");
    // The system resolver transport is not in this build: its stand-in says so.
    auto dns = service::FromContext<adapter::DNSRouter>(parent);
    ASSERT_NE(dns, nullptr);
    auto lookup = dns->Lookup(parent, "test.velkor", {});
    ASSERT_FALSE(lookup.Ok());
    EXPECT_NE(lookup.Err().Text().find("local DNS server is not included in this build"), std::string::npos)
        << lookup.Err().Text();
  });
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(RunTest, FailuresNameTheirStep) {
  struct Case {
    const char* config;  // null: no file
    const char* prefix;
    const char* absent;  // must not appear in the error
  } cases[] = {
      {nullptr, "read config ", ""},
      {R"({"inbounds": [{"type": "direct", "listen": "192.0.2.1", "listen_port": 5301, "network": "tcp"}],
           "outbounds": [{"type": "direct", "tag": "out"}]})",
       "start service: ", ""},
      {R"({"endpoints": [{"type": "wireguard", "tag": "wg", "private_key": "not a key"}]})",
       "create service: initialize endpoint[0]: ", "not included in this build"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.config) Write(c.config);
    bool waited = false;
    Error err = cmd::Run(runtime::Background(), path.string(), [&] { waited = true; });
    ASSERT_TRUE(err) << (c.config ? c.config : "no file");
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
    if (*c.absent) {
      EXPECT_EQ(err.Text().find(c.absent), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(waited);
  }
}

}  // namespace
}  // namespace velkor::cmd
