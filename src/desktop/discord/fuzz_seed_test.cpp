// The frame fuzz target's seeds, replayed as an ordinary test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput FrameFuzz
#include "desktop/discord/frame_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using velkor::desktop::discord::EncodeFrame;

TEST(FuzzSeeds, Frame) {
  std::vector<std::string> seeds = {
      EncodeFrame(1, R"({"cmd":"DISPATCH","evt":"READY","data":{}})") + EncodeFrame(2, "bye"),
      EncodeFrame(1, R"({"evt":"ERROR","data":{"message":"no"}})"),
      EncodeFrame(1, R"({"evt":"ERROR","data":"x"})"),
      std::string("\1\0\0\0\1\0\x10\0", 8),  // a length above the limit
      std::string("\1\0\0\0\5\0\0\0ab", 10),  // cut short
      "",
  };
  for (const auto& s : seeds) FrameFuzz(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
