// Replays seed inputs through the fuzz entry point so CI covers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Defined in json_fuzz.cpp with C linkage, so this declaration must keep the same signature.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A broken property aborts the process inside the entry point, so the test needs no expectations:
// getting through all seeds is the pass.
TEST(FuzzSeeds, Replay) {
  std::vector<std::string> seeds = {
      "",
      "[1,]",
      "{\"a\":1,}",
      "[,]",
      "{,}",
      "[1,,]",
      " {\"name\":\"x\",\"ports\":[],\"weights\":{\"a\":1.5},\"next\":{\"n\":3,\"children\":[{}]},"
      "\"q\":\"7\",\"bytes\":\"aGk=\",\"any\":[null,true,\"s\"],\"num\":\"1e5\",\"small\":300} ",
      "{\"q\":7,\"bytes\":\"*\",\"f\":1e39,\"Name\":1}",
      "\"\\ud83d\\ude00\\u0041\\n\"",
      "[\"a\xff\", \"\xe2\x80\xa8\"]",
      "-0.0e-1",
      "1e999",
      "01",
      "tru",
      "{\"a\" 1}",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10001, '['),
      "[" + std::string(3000, '{').replace(0, 0, "") + "]",
  };
  // Nests 3000 objects through "next", which makes the typed decode recurse through Doc's own
  // pointer member.
  std::string objs;
  for (int i = 0; i < 3000; i++) objs += "{\"next\":";
  objs += "null" + std::string(3000, '}');
  seeds.push_back(objs);
  for (const std::string& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
