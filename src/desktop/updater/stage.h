// Staging a verified release: its zip archive unpacked into the staging
// folder. An entry that would land outside the folder (an absolute name, a
// ".." step, a link) refuses the whole archive and leaves nothing staged.
#pragma once

#include <string>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::updater {

// Whether an entry name stays inside the folder it is unpacked into.
bool SafeEntryName(const std::string& name);
Error StageZip(const std::string& zip_path, const std::string& folder);

}  // namespace velkor::desktop::updater
