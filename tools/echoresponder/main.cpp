// echoresponder [--listen ADDR] [--port N] [--delay-ms N] [--icmp] [--no-udp] [--no-tcp]
// Answers echo probes until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "responder.h"

int main(int argc, char** argv) {
  velkor::tools::echoresponder::Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. A missing value ends the program with status 2, like an unknown option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      o.listen = value();
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(std::atoi(value().c_str()));
    } else if (a == "--delay-ms") {
      o.delay_ms = std::atoi(value().c_str());
    } else if (a == "--icmp") {
      o.icmp = true;
    } else if (a == "--no-udp") {
      o.udp = false;
    } else if (a == "--no-tcp") {
      o.tcp = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto r = velkor::tools::echoresponder::Responder::Start(o);
  if (!r.Ok()) {
    std::fprintf(stderr, "echoresponder: %s\n", r.Err().Text().c_str());
    return 1;
  }
  std::printf("listening udp %u tcp %u\n", (*r)->UDPPort(), (*r)->TCPPort());
  // Output to a pipe is fully buffered and main never returns, so without the flush a parent
  // process would not see the ports.
  std::fflush(stdout);
  // Keeps r alive while its threads serve; pause returns after a handled signal, hence the loop.
  for (;;) pause();
}
