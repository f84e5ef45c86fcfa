// Runs the local proxy on LISTEN with the given targets until standard
// input ends: the benchmark's proxy under test.
#include <cstdio>
#include <iostream>
#include <string>

#include "localproxy/localproxy.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN TARGET...\n", argv[0]);
    return 2;
  }
  velkor::localproxy::Config c;
  c.Listen = argv[1];
  for (int i = 2; i < argc; i++) c.Targets.push_back(argv[i]);
  c.SemVer = "0.0.0-dev";
  velkor::localproxy::Proxy proxy;
  if (auto err = proxy.Start(c)) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)proxy.Stop();
  return 0;
}
