// Replays seed inputs through the dedicated-IP fuzz entry points so CI covers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/dedicated/testing.h"

// Declared outside the unnamed namespace below; inside it they would have internal linkage and not
// link to the real entry points.
int WireGuardConfigFuzzOne(const uint8_t* bytes, size_t size);
int DoHAnswerFuzzOne(const uint8_t* bytes, size_t size);
int GeoAnswerFuzzOne(const uint8_t* bytes, size_t size);

namespace {

// The return value is ignored: a seed fails the test only by bringing the process down, for
// example through a crash or a sanitizer.
void Replay(int (*one)(const uint8_t*, size_t), const std::vector<std::string>& seeds) {
  for (const std::string& s : seeds) one(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(DedicatedFuzzSeeds, Config) {
  using namespace velkor::coordinator::dedicated::testing;
  // Runs from empty input through complete configurations to repeated sections and bare
  // punctuation.
  Replay(WireGuardConfigFuzzOne, {"", Config(), Config("[2001:db8::1]:51820", "Reserved = 1,2,3\n", "MTU = 1280\n"),
                                  "[Peer]\n[Peer]\nx\n", "[Interface]\nAddress = 10.0.0.1/8,::/0\n", "[\n]\n=\n;#"});
}

TEST(DedicatedFuzzSeeds, Answers) {
  // Includes a private IPv4 address in mapped IPv6 form, a type 1 record without an address, and
  // cut-off JSON.
  Replay(DoHAnswerFuzzOne,
         {"", "{}", R"({"Status":0,"Answer":[{"type":1,"data":"1.2.3.4"},{"type":28,"data":"::ffff:10.0.0.1"}]})",
          R"({"Status":0,"Answer":[{"type":5,"data":"x."},{"type":1,"data":"nope"}]})", R"({"Status":2})", "[1,"});
  Replay(GeoAnswerFuzzOne, {"", R"({"status":"success","query":"203.0.113.5","countryCode":"de","city":"Berlin"})",
                            R"({"status":"fail"})", R"({"status":"success"})", "{\"status\":1}"});
}

}  // namespace
