/*
 * Checks the request line reader against a table of accepted and refused lines, then runs seed
 * inputs through the fuzz entry, which aborts the process when a result breaks its rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/debug_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::engine {
namespace {

TEST(RequestLine, Table) {
  struct Case {
    std::string head, method, path;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /debug/gc HTTP/1.1\r\n\r\n", "GET", "/debug/gc"},
           {"GET /debug/memory?x=1 HTTP/1.0\r\n", "GET", "/debug/memory"},
           {"GET /debug/gc\r\n", "", ""},
           {"GET http://x/ HTTP/1.1\r\n", "", ""},
           {" /x HTTP/1.1\r\n", "", ""},
           {"GET /x HTTP/1.1", "", ""},
       }) {
    auto got = ParseRequestLine(c.head);
    // A refused line has no value and is compared as two empty strings, so a row with an empty
    // method and path expects a refusal.
    EXPECT_EQ(got ? std::string(got->method) : "", c.method) << c.head;
    EXPECT_EQ(got ? std::string(got->path) : "", c.path) << c.head;
  }
}

// Seeds for the fuzz entry; they also run here so CI covers them.
TEST(RequestLine, FuzzSeeds) {
  for (const std::string s : {"GET /debug/pprof HTTP/1.1\r\nHost: x\r\n\r\n", "POST / HTTP/1.1\r\n", "\r\n",
                              "A  HTTP/\r\n", ""}) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace velkor::engine
