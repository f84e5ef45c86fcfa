// Replays seed inputs through the fuzz entry point so the unit tests cover it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/wireguard/messages.h"

// Feeds hand-built inputs, well-formed and broken, one after another to the fuzzer's entry point
// inside an ordinary unit test. Replay builds the list, partly through Message, and checks no
// result itself, so an input passes once the call returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace velkor::transport::wireguard;

std::string Message(uint8_t type, size_t size, uint8_t fill = 0) {
  std::string m(size, static_cast<char>(fill));
  m[0] = static_cast<char>(type);
  // Overrides the fill so the little-endian type word stays exact: type 2 with fill 0x11 would
  // otherwise load as 0x11111102. Needs a size of at least 4.
  m[1] = m[2] = m[3] = 0;
  return "\x00" + m;
}

TEST(FuzzSeeds, Replay) {
  // Initiation and transport sizes come in pairs, exact and one byte short: 148 and 147, 32 and
  // 31.
  std::vector<std::string> seeds = {
      std::string("\x00", 1),
      std::string("\x00\x04\x00\x00", 4),
      Message(kMessageInitiation, kInitiationSize),
      Message(kMessageInitiation, kInitiationSize - 1),
      Message(kMessageResponse, kResponseSize, 0x11),
      Message(kMessageCookieReply, kCookieReplySize, 0x22),
      Message(kMessageTransport, kTransportMinSize),
      Message(kMessageTransport, kTransportMinSize - 1),
      Message(kMessageTransport, 1500, 0x33),
      Message(9, 200),
      "\x01private_key=00\n",
      "\x01listen_port=0\npublic_key=0101010101010101010101010101010101010101010101010101010101010101\n"
      "allowed_ip=10.0.0.0/8\nendpoint=[fd00::1]:1\npersistent_keepalive_interval=5\nremove=true\n",
      "\x01public_key=\n=\n\n==\n",
      "\x01replace_peers=true\nfwmark=4294967296\n",
      "\x02[::1]:51820",
      "\x02" "1.2.3.4:",
      "\x02:1",
      "\x02[]:",
  };
  for (const std::string& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
