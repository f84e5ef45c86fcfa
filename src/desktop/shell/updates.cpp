#include "desktop/shell/updates.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "desktop/platform/autostart.h"
#include "desktop/shell/startup.h"
#include "desktop/updater/install.h"
#include "desktop/shell/version.h"
#include "runtime/timer.h"
#include "service/filemanager/filemanager.h"

namespace velkor::desktop::shell {

namespace {

void Line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

std::shared_ptr<updater::UpdateService> InitUpdater(const std::string& version, const UpdateSettings& s) {
  std::string semver = SemVer(version);
  std::string repo = Trim(s.releases_repo);
  if (repo.empty()) {
    Line("updater: ReleasesRepo empty; skipping init");
    return std::make_shared<updater::UpdateService>(semver, nullptr);
  }
  // Without a key nothing could ever be verified: no updater at all.
  if (Trim(s.public_key).empty()) {
    Line("updater: update public key empty; skipping init");
    return std::make_shared<updater::UpdateService>(semver, nullptr);
  }
  updater::FetchOptions fetch;
  updater::UpdaterConfig cfg;
  cfg.current = semver;
  cfg.channel = UpdateChannel(version);
  for (const auto& tmpl : UpdateMirrorURLs(s.mirrors)) {
    if (tmpl.find("://") == std::string::npos) {
      Line("updater: mirror skipped url=" + tmpl + " error=not an address");
      continue;
    }
    cfg.providers.push_back(updater::ManifestProvider(tmpl, UpdateChannel(version), fetch));
  }
  cfg.providers.push_back(updater::RepositoryProvider(s.api_base, repo, IsPrerelease(version), fetch));
  cfg.public_key_pem = s.public_key;
  cfg.fetch = fetch;
  cfg.staging_dir = s.staging_dir;
  if (cfg.staging_dir.empty()) {
    std::string conf = service::filemanager::UserConfigDir();
    if (conf.empty()) {
      Line("updater: init error=no configuration folder");
      return std::make_shared<updater::UpdateService>(semver, nullptr);
    }
    cfg.staging_dir = conf + "/velkor/update";
  }
  // The staged program installs itself over ours once this process has ended.
  cfg.restart = [](const std::string& staged) {
    auto own = platform::OwnExecutable();
    if (!own.Ok()) return own.Err();
    size_t slash = own.Value().rfind('/');
    std::string dir = own.Value().substr(0, slash), name = own.Value().substr(slash + 1);
    return SpawnDetached(staged + "/" + name,
                         {"--after-exit=" + std::to_string(::getpid()), "--install-to=" + (dir.empty() ? "/" : dir)});
  };
  auto svc = std::make_shared<updater::UpdateService>(semver, std::make_shared<updater::Updater>(std::move(cfg)));
  Line("updater: ready version=" + semver + " repo=" + repo + " prerelease=" + (IsPrerelease(version) ? "true" : "false") +
       " channel=" + Channel(version) + " check_interval=" + std::to_string(UpdateCheckInterval(version).count()) + "m0s");
  return svc;
}

Error InstallUpdate(const std::string& staged, const std::string& install, const std::string& program) {
  Error err = updater::InstallStaged(staged, install);
  Line(err ? "updater: install error=" + err.Text() : "updater: installed from " + staged);
  Error started = SpawnDetached(install + "/" + program, {});
  if (started) Line("updater: start installed program error=" + started.Text());
  return err;
}

void StartUpdatePoll(const std::shared_ptr<updater::UpdateService>& updates, const std::string& version,
                     runtime::Clock& clock) {
  auto interval = UpdateCheckInterval(version);
  if (interval.count() <= 0 || !updates) return;
  auto ticker = runtime::Ticker::New(clock, interval);
  std::thread([ticker, updates] {
    // For the life of the process.
    while (ticker->C().Recv()) {
      (void)updates->CheckAndDownload();  // logs its own failures
    }
  }).detach();
}

}  // namespace velkor::desktop::shell
