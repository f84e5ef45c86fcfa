// Files and folders for their owner's eyes only: identities, records,
// drafts and logs.
#pragma once

#include <string>

#include "common/exceptions/error.h"

namespace velkor::common::io {

inline constexpr unsigned kOwnerOnlyFileMode = 0600;
inline constexpr unsigned kOwnerOnlyDirMode = 0700;

// dir and its missing parents, made 0700; an existing dir of ours with
// another mode is set to 0700 (older versions left 0755). Parents that
// exist keep their mode.
Error MakeOwnerOnlyDir(const std::string& dir);

}  // namespace velkor::common::io
