// Installing a staged release over the installed program. Every staged file
// is first written beside its place and only then renamed into it; the files
// it replaces are kept aside until all are in, so a failure puts the old
// install back whole.
#pragma once

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::updater {

// Copies the staged folder's files into install (both existing folders).
// Links and names leaving the folder refuse the whole release before
// anything is touched.
Error InstallStaged(const std::string& staged, const std::string& install);

}  // namespace velkor::desktop::updater
