/*
 * Checks the endpoint text rules with tables of literal cases, calling the free functions
 * directly, with no server or shared state. One test feeds single texts through Normalize, the
 * next feeds whole lists through Normalize and Merge to fix order and duplicates, and the last
 * checks that Local and URL agree on which endpoints go without TLS. A new form of endpoint is
 * covered by adding a row to the matching table.
 */
#include "coordinator/coordhost/coordhost.h"

#include <gtest/gtest.h>

namespace velkor::coordinator::coordhost {
namespace {

using List = std::vector<std::string>;

TEST(CoordHost, NormalizesEachForm) {
  struct Case {
    std::string in;
    List out;
  };
  // The first row loses its scheme, user info, path, query and port 443 and leaves
  // api.example.com, while 8443 stays because it is not the default port.
  const Case cases[] = {
      {"https://user:pw@api.example.com:443/v1/path?q=1#f", {"api.example.com"}},
      {"wss://api.example.com:8443/coordinator.Coordinate", {"api.example.com:8443"}},
      {"  api.example.com/some/path \t", {"api.example.com"}},
      {"api.example.com:443", {"api.example.com"}},
      {"api.example.com:8443", {"api.example.com:8443"}},
      // An IPv6 literal keeps its brackets, so it still stands in a URL.
      {"[2001:db8::1]:443", {"[2001:db8::1]"}},
      {"https://[2001:db8::1]:443/x", {"[2001:db8::1]"}},
      {"[2001:db8::1]:8443", {"[2001:db8::1]:8443"}},
      {"localhost:8080", {"localhost:8080"}},
      {"   ", {}},
      {"/only/a/path", {}},
      // No host after the scheme: the text is cut at its first "/".
      {"https:///path", {"https:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize({c.in}), c.out) << c.in;
}

TEST(CoordHost, DuplicatesAreExactAndFirstWins) {
  EXPECT_EQ(Normalize({"b.example", "https://a.example/x", "a.example:443", "A.example", "b.example"}),
            (List{"b.example", "a.example", "A.example"}));
  // b.example and a.example are already there from the first list, so the second one adds
  // c.example alone, at the end.
  EXPECT_EQ(Merge({"a.example", "b.example"}, {"https://b.example/", "c.example", "a.example"}),
            (List{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(Merge({}, {}), List{});
}

TEST(CoordHost, LocalAndURL) {
  struct Case {
    std::string endpoint;
    bool local;
    std::string ws, http;
  };
  // localhost.example.com merely begins with the local name, so it must get the TLS schemes.
  const Case cases[] = {
      {"LocalHost:8080", true, "ws://LocalHost:8080/coordinator.Coordinate", "http://LocalHost:8080/sync"},
      {"127.0.0.1", true, "ws://127.0.0.1/coordinator.Coordinate", "http://127.0.0.1/sync"},
      {"[::1]:9000", true, "ws://[::1]:9000/coordinator.Coordinate", "http://[::1]:9000/sync"},
      {"[::1]", true, "ws://[::1]/coordinator.Coordinate", "http://[::1]/sync"},
      {"api.example.com", false, "wss://api.example.com/coordinator.Coordinate", "https://api.example.com/sync"},
      {"localhost.example.com", false, "wss://localhost.example.com/coordinator.Coordinate",
       "https://localhost.example.com/sync"},
      {"[2001:db8::1]", false, "wss://[2001:db8::1]/coordinator.Coordinate", "https://[2001:db8::1]/sync"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Local(c.endpoint), c.local) << c.endpoint;
    EXPECT_EQ(URL(c.endpoint, "/coordinator.Coordinate", true), c.ws);
    EXPECT_EQ(URL(c.endpoint, "/sync", false), c.http);
  }
}

}  // namespace
}  // namespace velkor::coordinator::coordhost
