// Setting the program's updater up from its build settings and version:
// the mirror providers, then the release repository; not set up (the
// front end sees "disabled") when the repository or the public key is
// empty, or a provider cannot be made.
#pragma once

#include <memory>
#include <string>

#include "desktop/updater/updater.h"
#include "runtime/clock.h"

namespace velkor::desktop::shell {

struct UpdateSettings {
  std::string releases_repo = "velkor/velkor-releases";
  std::string api_base = "https://api.github.com";
  std::string mirrors;     // comma-separated templates; blank: the defaults
  std::string public_key;  // PEM SubjectPublicKeyInfo of the Ed25519 key
  std::string staging_dir;  // empty: "<configuration>/velkor/update"
};

// A service whose updater is null when not set up (logged).
std::shared_ptr<updater::UpdateService> InitUpdater(const std::string& version, const UpdateSettings& settings);

// The periodic check: every UpdateCheckInterval of the version, the first
// one interval after the start, for the life of the process.
void StartUpdatePoll(const std::shared_ptr<updater::UpdateService>& updates, const std::string& version,
                     runtime::Clock& clock);

// The restart helper's work, once the old process has ended: the staged
// release (the folder holding this program) installed into install, then
// the installed program started again, updated or, when the install failed,
// as it was. The install's error is returned.
Error InstallUpdate(const std::string& staged, const std::string& install, const std::string& program);

}  // namespace velkor::desktop::shell
