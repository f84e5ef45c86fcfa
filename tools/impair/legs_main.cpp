// velkor-legs [--prefix P] [--leg NAME:DELAY_MS]... [--http-dir DIR]
// Builds the multi-leg topology (legs.h) for a script and holds it: prints
// "client NS", "relay NS", "server NS" and "ready", then takes commands on
// standard input, one a line, answering "ok" or "error TEXT":
//   loss K PERCENT        loss on leg K (both directions)
//   blackhole K on|off
//   link K up|down
// It removes everything on end of input, SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "common/exceptions/exceptions.h"
#include "impair/legs.h"

using velkor::tools::impair::LegTopology;
using velkor::tools::impair::LegTopologyOptions;

// Exit codes tell a script what went wrong: 2 for bad arguments, 1 when the topology could not be
// built, 0 after an ordered stop. Both ways out of the command loop return normally, so the
// topology's destructor runs.
int main(int argc, char** argv) {
  LegTopologyOptions o;
  o.prefix = "vklegs";
  o.legs.clear();
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--prefix" && i + 1 < argc) {
      o.prefix = argv[++i];
    } else if (a == "--leg" && i + 1 < argc) {
      std::string v = argv[++i];
      size_t colon = v.find(':');
      int delay = colon == std::string::npos ? -1 : std::atoi(v.c_str() + colon + 1);
      // "wlan0:25" has its colon at 5 and gives the name wlan0 with a delay of 25 ms. A missing
      // colon sets the delay to -1, and a colon at 0 would mean an empty name.
      if (colon == std::string::npos || colon == 0 || delay < 0 || delay > 1000) {
        std::fprintf(stderr, "velkor-legs: --leg NAME:DELAY_MS, got %s\n", v.c_str());
        return 2;
      }
      o.legs.push_back({v.substr(0, colon), delay});
    } else if (a == "--http-dir" && i + 1 < argc) {
      o.http_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: velkor-legs [--prefix P] [--leg NAME:DELAY_MS]... [--http-dir DIR]\n");
      return 2;
    }
  }
  if (o.legs.empty()) o.legs = {{"eth0", 20}, {"wlan0", 20}};
  if (o.prefix.empty() || o.prefix.size() > 6 || o.prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
    std::fprintf(stderr, "velkor-legs: the prefix is one to six lower-case letters\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before Create, so that threads started later inherit the mask. A signal that arrives
  // during the build stays pending until poll sees it on sfd; its default action would end the
  // process without running the destructor.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sfd = signalfd(-1, &stop, SFD_CLOEXEC);

  auto made = LegTopology::Create(o);
  if (!made.Ok()) {
    std::fprintf(stderr, "velkor-legs: %s\n", made.Err().Text().c_str());
    return 1;
  }
  auto& topo = **made;
  std::printf("client %s\nrelay %s\nserver %s\nready\n", topo.ClientNs().c_str(), topo.RelayNs(0).c_str(),
              topo.ServerNs().c_str());
  // Standard output to a pipe is fully buffered, so without the flush a script waiting for "ready"
  // would hang.
  std::fflush(stdout);
  std::string pending;
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // A stop signal is checked before input, so commands not yet read are dropped.
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    char buf[512];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    // One read may hold several commands or part of one. Each complete line is run and erased, and
    // a tail without its newline waits in pending for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::istringstream line(pending.substr(0, nl));
      std::string cmd, arg;
      size_t k = 0;
      // If K is not a number the extraction fails and arg stays empty, which gives "bad command"
      // below and leaves leg 0 alone.
      line >> cmd >> k >> arg;
      velkor::Error err;
      if (cmd.empty() || arg.empty()) {
        err = velkor::common::exceptions::New("bad command");
      } else if (k >= topo.Legs()) {
        err = velkor::common::exceptions::New("no leg " + std::to_string(k));
      } else if (cmd == "loss") {
        int percent = std::atoi(arg.c_str());
        err = percent < 0 || percent > 100 ? velkor::common::exceptions::New("percent from 0 to 100")
                                           : topo.SetLoss(k, percent);
      } else if (cmd == "blackhole") {
        err = topo.SetBlackhole(k, arg == "on");
      } else if (cmd == "link") {
        err = topo.SetLinkUp(k, arg == "up");
      } else {
        err = velkor::common::exceptions::New("unknown command " + cmd);
      }
      if (err) std::printf("error %s\n", err.Text().c_str());
      else std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
