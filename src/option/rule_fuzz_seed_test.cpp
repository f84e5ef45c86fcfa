// Replays seed documents through the rule fuzz entry point, for every record
// kind, so CI covers its properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Declared by hand because libFuzzer's entry point comes without a header. The C linkage has to
// match the definition or the test will not link.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// There are no expectations here: a broken property makes the entry point abort the whole test
// process. A document that a record refuses to read is a pass.
TEST(RuleFuzzSeeds, Replay) {
  // Refused input belongs here as much as accepted input, for example version 300, which does not
  // fit the 8-bit Version, or order 4294967295, the largest 32-bit value.
  const std::vector<std::string> docs = {
      "",
      "{}",
      "null",
      "[]",
      R"({"tag":"a","order":1,"domain":"example.com"})",
      R"({"tag":"a","order":1,"Domain":"x","TAG":"y","action":"reject","methd":1})",
      R"({"type":"logical","mode":"or","rules":[{"port":53},{"protocol":"dns"}],"action":"hijack-dns"})",
      R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[{"invert":true}]}]})",
      R"({"domain":[],"ip_cidr":["10.0.0.0/8"],"port":[],"rules":{},"action":"route","outbound":"x"})",
      R"({"action":"direct","domain_resolver":"","routing_mark":"0o17","connect_timeout":"1.5h"})",
      R"({"action":"direct","domain_resolver":{"server":"a","client_subnet":"10.0.0.1"}})",
      R"({"action":"route-options","network_strategy":"hybrid","udp_timeout":"1d"})",
      R"({"action":"resolve","client_subnet":"::1/64","rewrite_ttl":0})",
      R"({"action":"sniff","sniffer":"tls","timeout":"0s"})",
      R"({"action":"find-node","Title":null,"Tunnel":"wg"})",
      R"({"server":"x","query_type":["A",28,"HTTPS"],"user_id":[-1]})",
      R"({"action":"predefined","rcode":"REFUSED","answer":["a. 60 IN A 1.2.3.4"],"extra":[]})",
      R"({"action":"route-options","strategy":"ipv6_only"})",
      R"({"version":1,"rules":[{"domain_suffix":".example"},{"type":"logical","mode":"or","rules":[{"port":1}]}]})",
      R"({"version":1})",
      R"({"version":1,"rules":null})",
      R"({"version":300,"rules":[]})",
      R"({"network_type":["wifi","cellular"],"network_is_expensive":true,"wifi_ssid":"home"})",
      "{\"domain\":\"\xff\xfe\",\"order\":4294967295}",
      R"({"tag":"a","tag":"b","order":1,"order":2,"domain":"x"})",
  };
  for (const std::string& doc : docs) {
    // The entry point takes the first byte modulo 4, so 0 to 3 reach each record kind once; 25
    // documents make 100 runs.
    for (uint8_t kind = 0; kind < 4; kind++) {
      std::string input(1, static_cast<char>(kind));
      // With the kind byte in front, even the empty document has size 1 and gets past the entry
      // point's early return for empty input.
      input += doc;
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace
