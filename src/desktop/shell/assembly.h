// The desktop program's service as its main builds it, in one place: the
// options from the start arguments, the build's version and the
// environment. A test builds the service through here exactly as the
// program does.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions/error.h"
#include "desktop/service.h"
#include "desktop/shell/startup.h"

namespace velkor::desktop::shell {

// The version text as built; "VELKOR_PPROF"'s value (empty: none) for the
// engine's debug listener. The endpoint of "--endpoint=" is asked first and,
// being the user's own, may be local; "--ca=" names the authority (PEM)
// trusted for the server and the discovery in place of the system roots
// (a file without a certificate is refused). The internet checks run.
Result<ServiceOptions> ProgramServiceOptions(const StartArgs& start, std::string_view version,
                                             const std::string& pprof);

}  // namespace velkor::desktop::shell
