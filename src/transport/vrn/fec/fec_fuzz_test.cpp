/*
 * Feeds the fuzz entry a fixed set of inputs: an empty one, some built from frames joined by the
 * separator, and one decoded from hex. Nothing is compared here, as the entry aborts the process
 * when one of its limits is broken, so returning is a pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(FECFuzz, Seeds) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  const std::string sep("\x00\xff", 2);
  auto frame = [](uint32_t id, uint16_t type, std::string body) {
    std::string f;
    for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(id >> (8 * i)));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(type >> 8));
    return f + body;
  };
  // In the second seed 0x21 gives D = 1 + 33 % 8 = 2 and P = 1 + 2 % 4 = 3, and ids 0 and 2 leave
  // position 1 of group 0 missing. Its literals are split before abc because the hex escape would
  // swallow those letters.
  std::vector<std::string> seeds = {
      "",
      std::string(1, '\x21') + frame(0, 0xF1, std::string("\x05\x00" "abc", 5)) + sep +
          frame(2, 0xF2, std::string("\x05\x00" "xyz", 5)),
      std::string(1, '\x00') + frame(0, 0xF2, "zz") + sep + frame(1, 0xF1, "zz") + sep + frame(7, 0xF3, "conv1234"),
      std::string(1, '\x13') + frame(0xFFFFFFFF, 0xF1, "....") + sep + frame(4, 0xF1, "") + sep + "\x01",
      std::string(1, '\x01') + frame(0, 0xF1, std::string(1490, 'a')) + sep + frame(1, 0xF2, std::string(3, 'b')),
  };
  // Ids whose wrap-around order is not transitive once left groups ahead
  // of the newest, unpruned.
  const std::string hex =
      "00000000ff55ff0a000000ff32000000f10000000a0036000000f1000000000000fbfffffffe0000ff32000080f100000008"
      "00f10000ff32000000f1000000000000f10000000a00000000959595959100ffff0000ff0000ff36000000f1000000000000"
      "fbfffffffe0000ff32000000f10000000000f10000080a00ffff26000065ff00fff500ff55ff0a000000ff3300ff36000000"
      "f100000000ffffffffff0000ff00ff55ff0a000000ff32000000f10000000a3100ffffffff0000ff34000000f10000000a42"
      "000055ff0a000000ff38000000f10000000a00002300aa2a0c0cd0cd0ca7";
  std::string ahead;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) ahead.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  seeds.push_back(ahead);
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
