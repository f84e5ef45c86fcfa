// The service's deployment values: host names, resolver addresses and
// domains the program holds as configurable constants. Tests point them into
// namespaces of their own; the defaults are the shipped values.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velkor::desktop {

struct Deployment {
  // The public resolver's two host names and its addresses (IPv4 first).
  std::string resolver_host = "dns.google";
  std::string resolver_host2 = "dns.google.com";
  std::vector<std::string> resolver_addresses = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8844",
                                                 "2001:4860:4860::8888"};
  // Where the "bootstrap" and "remote-velkor" servers send their queries.
  std::string resolver_server = "8.8.8.8";
  uint16_t resolver_port = 53;
  // The connectivity-check host: the bare domain and its web-host name.
  std::string connectivity_host = "connectivity-check.velkor.net";
  std::string connectivity_host_www = "www.connectivity-check.velkor.net";
  // The service's own domain suffixes.
  std::vector<std::string> own_suffixes = {"velkor.net", "velkor.app", "velkor.gg"};
  // The development API host and its four fixed addresses.
  std::string dev_api_host = "api-dev.velkor.net";
  std::vector<std::string> dev_api_addresses = {"198.51.100.10", "198.51.100.11", "198.51.100.12",
                                                "198.51.100.13"};
};

}  // namespace velkor::desktop
