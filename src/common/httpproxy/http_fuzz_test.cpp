/*
 * Feeds a fixed set of hand-written HTTP messages, well-formed and broken, to the fuzz entry point
 * as raw bytes. Nothing is asserted about the outcome: a seed passes when the call returns without
 * crashing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds for the fuzz entry; they also run here so CI covers it.
TEST(HttpFuzz, Seeds) {
  std::vector<std::string> seeds = {
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET http://[::1]:80/x HTTP/1.1\r\nConnection: a, b,\r\nA: 1\r\nProxy-Authorization: Basic dT4/Oj8+\r\n\r\n",
      "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.0 200\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET http://a:b:c/ HTTP/1.1\r\n\r\n", "\r\n\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", "", "\n", ":",
  };
  // The size goes along with the pointer, so the empty seed is passed as zero bytes.
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
