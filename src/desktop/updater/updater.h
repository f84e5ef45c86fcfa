// The program's own updater: providers asked in order (manifest mirrors,
// then the release repository), a found release downloaded, verified with
// the update public key and staged; a restart into it through a helper
// started with "--after-exit=". UpdateService is what the front end's
// methods and the poll loop call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "desktop/updater/fetch.h"
#include "desktop/updater/release.h"
#include "json/json.h"

namespace velkor::desktop::updater {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // A release newer than `current` for this system, none, or an error.
  virtual Result<std::optional<Release>> Check(const std::string& current) = 0;
};

std::unique_ptr<Provider> ManifestProvider(std::string url_template, std::string channel, FetchOptions fetch);
// The release list is "<api>/repos/<repo>/releases": a JSON list of
// {"tag_name", "name", "body", "draft", "prerelease", "assets": [{"name",
// "content_type", "size", "browser_download_url"}]}. The chosen asset's
// digest comes from the "SHA256SUMS" asset, its signature (Base64 Ed25519
// over the release statement, verify.h) from the asset of its name and ".sig".
std::unique_ptr<Provider> RepositoryProvider(std::string api, std::string repo, bool prereleases, FetchOptions fetch);

struct UpdaterConfig {
  std::string current;
  // The update channel a release's signed statement must name (the mirror
  // providers' channel).
  std::string channel;
  std::vector<std::unique_ptr<Provider>> providers;
  std::string public_key_pem;
  std::string staging_dir;
  FetchOptions fetch;
  // Starts the helper that installs the staged release once this process
  // ended ("--after-exit=" and our pid).
  std::function<Error(const std::string& staged)> restart;
};

// What the front end follows: every change of the state word, and a
// download's bytes as they come (Size: the release's, 0 when unknown).
struct UpdateProgress {
  std::string State;
  int64_t Received = 0, Size = 0;
};
void JSONDescribe(json::Record<UpdateProgress>& r);

// The state words: "idle", "checking", "available", "up-to-date",
// "verifying", "installing", "ready", "error".
class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  Result<std::optional<Release>> Check();
  Error DownloadAndInstall(const Release& r);
  std::string State();
  std::string StagedPath();
  Error Restart();
  // The error event: the stage, the message and the provider's name.
  void OnError(std::function<void(const std::string& stage, const std::string& message, const std::string& provider)>);
  // Called outside the updater's lock, on the checking task; a download
  // reports at most about a hundred times.
  void OnProgress(std::function<void(const UpdateProgress&)> fn);

 private:
  void Fail(const std::string& stage, const Error& err, const std::string& provider);
  void SetState(const std::string& state);
  void Report(const UpdateProgress& p);
  UpdaterConfig config_;
  std::mutex mu_;
  std::string state_ = "idle";  // guarded by mu_
  std::string staged_;          // guarded by mu_
  bool downloading_ = false;    // guarded by mu_
  std::function<void(const std::string&, const std::string&, const std::string&)> on_error_;
  std::function<void(const UpdateProgress&)> on_progress_;  // guarded by mu_
};

struct UpdateStatus {
  std::string State, Current, Version, Notes, Error;
};
void JSONDescribe(json::Record<UpdateStatus>& r);

class UpdateService {
 public:
  // updater null: not set up ("disabled").
  UpdateService(std::string current, std::shared_ptr<Updater> updater);
  Error CheckAndDownload();
  UpdateStatus Status();
  Error RestartForUpdate();
  // The updater's progress (nothing when not set up).
  void OnProgress(std::function<void(const UpdateProgress&)> fn);

 private:
  const std::string current_;
  const std::shared_ptr<Updater> updater_;
  std::mutex check_mu_;   // one check at a time
  std::mutex status_mu_;  // guards the two below
  std::optional<Release> last_;
  std::string last_error_;
};

}  // namespace velkor::desktop::updater
