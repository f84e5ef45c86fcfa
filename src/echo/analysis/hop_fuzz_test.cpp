#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(HopFuzz, Seeds) {
  std::vector<std::string> seeds = {
      "", "HOP:", "HOP::", "HOP:::", "HOP:10.0.0.1:OK:12;HOP:10.0.0.2:ok:7;abc", "HOP:2001:db8::1:TIMEOUT:0;x",
      "HOP:1.2.3.4:OK:99999999999999999999;", ";;;;HOP:a:b:c", "HOP:fe80::1%eth0:OK:-2147483648",
      std::string("VRN\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00HOP:1.1.1.1:OK:3", 30),
  };
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
