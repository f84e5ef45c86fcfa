// velkor-relay: the relay end of the tunnel. Runs the engine from a JSON
// configuration file (the "vrn" inbound, the router and the direct
// outbound) until SIGINT or SIGTERM, logging to standard error unless the
// file's "log" section says otherwise.
//   velkor-relay -c FILE
#include "cmd/program.h"

int main(int argc, char** argv) { return velkor::cmd::RelayMain(argc, argv); }
