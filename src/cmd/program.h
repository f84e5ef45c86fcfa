// The body of the programs that run the engine from a JSON configuration
// file until SIGINT or SIGTERM:  NAME -c FILE
#pragma once

#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::cmd {

int ProgramMain(const char* name, int argc, char** argv);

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
