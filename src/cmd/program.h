// The bodies of the programs that run the engine from a JSON configuration
// file until SIGINT or SIGTERM:
//   velkor -c FILE [--coordinator ENDPOINT]... [--token-file FILE]
//          [--coordinator-ca FILE] [--adapter-pair TAP:VETH]...
//   velkor-relay -c FILE
#pragma once

#include <string>
#include <vector>

#include "cmd/run.h"
#include "common/exceptions/error.h"

namespace velkor::cmd {

int ProgramMain(int argc, char** argv);
int RelayMain(int argc, char** argv);

// velkor's command line (the arguments after the program's path) as the
// run's arguments, the token and authority files read. A refused line has a
// message and the exit code: 2 for a bad line, 1 for a file.
struct CommandLine {
  RunArgs args;
  int exit_code = 0;
  std::string message;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --coordinator texts checked: each a host with an optional port, or a
// URL of one (wss:// and https:// over TLS; ws:// and http:// ask for the
// clear, loopback only). Loopback endpoints go over TLS unless asked.
struct CoordinatorEndpoints {
  std::vector<std::string> endpoints;
  bool local_in_clear = false;
};
Result<CoordinatorEndpoints> ParseCoordinatorEndpoints(const std::vector<std::string>& given);
// A token file whose mode lets any other user in is refused.
Error CheckTokenFileMode(const std::string& path);
// The --coordinator-ca text must hold at least one PEM certificate.
Error CheckAuthority(const std::string& path, const std::string& pem);

}  // namespace velkor::cmd
