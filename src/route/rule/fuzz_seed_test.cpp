// Replays the fuzz target's seeds so the unit tests cover its properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Declared here by hand with the C linkage that libFuzzer's entry point has. C linkage leaves the
// parameter types out of the symbol, so the linker would not notice a signature that differs from
// the definition.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Each seed goes through the fuzz entry point once, and a non-zero return or a crash fails the
// test.
TEST(RuleFuzzSeeds, Replay) {
  const char* seeds[] = {
      "",
      "{}",
      R"({"domain":["A.com","b.COM"],"domain_suffix":[".x",""],"domain_keyword":"Ö"})",
      R"({"ip_cidr":["10.0.0.0/8","::/0","1.2.3.4","bad"]})",
      R"({"ip_cidr":["0.0.0.0/0","ffff::/1"],"source_ip_cidr":"192.168.0.0/16","invert":true})",
      R"({"port_range":[":",":1","65535:","1:0","x:"],"source_port":[0,65535]})",
      R"({"domain_regex":["(a|b)*c","\\p{Greek}","[",".{1000}{1000}"]})",
      R"({"process_path_regex":"(?i)GAME","process_name":"game.exe","network":"udp"})",
      R"({"type":"logical","mode":"or","rules":[{"type":"default","port":1},{"type":"logical","mode":"and",
          "rules":[{"type":"default","ip_cidr":"203.0.113.0/24"}]}],"action":"reject"})",
      R"({"ip_version":6,"ip_is_private":true,"source_ip_is_private":true,"outbound":"direct"})",
      R"({"ip_accept_any":true,"query_type":["A","AAAA"],"server":"s","outbound":["any"]})",
      R"({"action":"sniff","sniffer":["tls","quic","dns","bittorrent"],"timeout":"1s","port":443})",
      R"({"action":"predefined","rcode":"NXDOMAIN","answer":["*.a. 60 IN A 1.2.3.4"],"domain":"x.a"})",
      R"({"network_type":"wifi","wifi_ssid":"","wifi_bssid":["aa:bb"]})",
  };
  for (const char* s : seeds) {
    // The string stops at the literal's first NUL, so a seed cannot carry one inside. The empty
    // seed arrives as a valid pointer with size 0.
    std::string text(s);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0) << s;
  }
}

}  // namespace
