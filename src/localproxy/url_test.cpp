/*
 * Checks the URL reader, API base normalising, TXT endpoint parsing and origin choice with tables
 * of inputs and expected results. Each table loop prints the failing input beside the mismatch.
 * The last test feeds fixed seeds to the fuzz entry point, so its self-checks also run in an
 * ordinary test build.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localproxy/cors.h"
#include "localproxy/localproxy.h"
#include "localproxy/url.h"

// The body is in the fuzz target, which must be linked into this test or Seeds has nothing to
// call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velkor::localproxy {
namespace {

TEST(URL, Reads) {
  struct Case {
    std::string in;
    bool ok;
    // Rejected inputs leave these out; aggregate initialisation makes them empty and the loop does
    // not read them.
    std::string host, port, path;
  } cases[] = {
      {"https://api.velkor.net:8443/v1?x=1#f", true, "api.velkor.net", "8443", "/v1"},
      {"http://[fd00::1]:80/", true, "[fd00::1]", "80", "/"},
      {"HTTPS://user:pw@Host.Example", true, "Host.Example", "", ""},
      {"https://a b", false},
      {"https://host:99999", false},
      {"https://host:8x", false},
      {"https://[fd00::1", false},
      {"://host", false},
      {"1http://host", false},
      {std::string("https://ho\x01st"), false},
      {"https://host\\evil.com", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    // A rejected input has no parts to compare, and dereferencing an empty optional is undefined.
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
  // The scheme is lowered on the way through, "HTTPS" to "https", while "Host" keeps its case.
  EXPECT_EQ(ParseURL("HTTPS://user@Host:1/p")->String(), "https://user@Host:1/p");
}

// A missing scheme becomes https, and path, query and fragment go, while userinfo and port stay.
// Input without a usable host gives an empty string.
TEST(URL, NormalizeAPIBase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"api.velkor.net/path/", "https://api.velkor.net"},
      {"  https://api.velkor.net/  ", "https://api.velkor.net"},
      {"http://10.0.0.1:8080/a/b?c=d#e", "http://10.0.0.1:8080"},
      {"https://user@host:8443/x", "https://user@host:8443"},
      {"", ""},
      {"/", ""},
      {"https:///x", ""},
      {"https://bad host/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAPIBase(c.in), c.out) << c.in;
}

TEST(URL, ParseTXTEndpoints) {
  // Splitting at commas gives four pieces; the blank one is dropped and the second a.velkor.net is
  // a duplicate, so two remain.
  EXPECT_EQ(parseTXTEndpoints({"a.velkor.net, https://b.velkor.net/x/ , ,a.velkor.net"}),
            (std::vector<std::string>{"https://a.velkor.net", "https://b.velkor.net"}));
  // Duplicates are dropped across records too, and the order is that of first appearance.
  EXPECT_EQ(parseTXTEndpoints({"x.velkor.net", "y.velkor.net,x.velkor.net"}),
            (std::vector<std::string>{"https://x.velkor.net", "https://y.velkor.net"}));
}

// Exactly the application's own origins and the run's: no other local
// server's page, whatever its port or scheme.
TEST(Cors, ResolvesOrigins) {
  // The table also tries port 41235, one away from this one, which must fall back to kAppOrigin.
  const std::vector<std::string> own = {"http://127.0.0.1:41234"};
  struct Case {
    // The referer counts when the origin is empty, and then only its origin part is returned. A
    // match comes back trimmed but in the caller's letter case.
    std::string origin, referer, out;
  } cases[] = {
      {"http://velkor.localhost", "", "http://velkor.localhost"},
      {"HTTP://Velkor.Localhost", "", "HTTP://Velkor.Localhost"},
      {"velkor://velkor.localhost", "", "velkor://velkor.localhost"},
      {"http://127.0.0.1:41234", "", "http://127.0.0.1:41234"},
      {"", "http://127.0.0.1:41234/?window=main#/start", "http://127.0.0.1:41234"},
      {"  http://velkor.localhost  ", "", "http://velkor.localhost"},
      {"http://127.0.0.1:41235", "", kAppOrigin},
      {"https://velkor.localhost:3000", "", kAppOrigin},
      {"http://velkor.localhost:8080", "", kAppOrigin},
      {"velkor://app", "", kAppOrigin},
      {"http://127.0.0.1:5173", "", kAppOrigin},
      {"http://127.0.0.100", "", kAppOrigin},
      {"http://localhost:5173", "", kAppOrigin},
      {"https://localhost", "", kAppOrigin},
      {"http://localhost.evil.com", "", kAppOrigin},
      {"https://evil.com", "", kAppOrigin},
      {"", "http://localhost:5173/page?x=1", kAppOrigin},
      {"", "not a url", kAppOrigin},
      {"", "", kAppOrigin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveOrigin(c.origin, c.referer, own), c.out) << c.origin << " " << c.referer;
  }
  EXPECT_EQ(resolveOrigin("http://127.0.0.1:41234", ""), kAppOrigin);  // not this run's
}

// There are no expectations here: a broken rule calls std::abort, which ends the whole test
// process.
TEST(URLFuzz, Seeds) {
  const std::vector<std::string> seeds = {
      "https://api.velkor.net/", "http://[::1]:80/x", "a,b,,c", "http://localhost:5173http://x", "", "%", "[::",
      "https://user@h:1?#", std::string("\0\xff", 2),
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace
}  // namespace velkor::localproxy
