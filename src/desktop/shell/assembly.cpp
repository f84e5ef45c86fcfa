/*
 * Turns the program's start arguments into the options its service is made from, and returns an
 * error instead when the given authority file holds no certificate marker.
 */
#include "desktop/shell/assembly.h"

#include <fstream>
#include <sstream>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::shell {

namespace ex = common::exceptions;

Result<ServiceOptions> ProgramServiceOptions(const StartArgs& start, std::string_view version,
                                             const std::string& pprof) {
  ServiceOptions o;
  o.version = std::string(version);
  o.endpoint = start.endpoint;
  if (!start.ca_file.empty()) {
    std::ifstream in(start.ca_file);
    std::stringstream pem;
    // A path that can't be opened leaves this text empty, so it ends in the same error as a file
    // without the marker.
    pem << in.rdbuf();
    if (pem.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return ex::New("--ca: ", start.ca_file, " holds no PEM certificate");
    }
    o.roots = {pem.str()};
    o.discovery.roots = o.roots;
  }
  if (auto address = ProfilingAddress(pprof)) o.debug_listen = *address;
  o.internet_checks = true;
  return o;
}

}  // namespace velkor::desktop::shell
