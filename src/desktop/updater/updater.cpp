/*
 * Finds a newer release, downloads it, verifies it and unpacks it for a later restart. Updater
 * asks its providers in the configured order; the Release one of them fills in carries the URL,
 * digest and signature that DownloadAndInstall works from, while the state word goes from
 * "available" through "verifying" and "installing" to "ready". UpdateService joins check and
 * download into one call, lets one such call run at a time, and keeps the last release and error
 * text for Status. Callbacks run with the updater's own lock free, so they may ask it for its
 * state.
 */
#include "desktop/updater/updater.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/base64/base64.h"
#include "desktop/updater/stage.h"
#include "desktop/updater/verify.h"

namespace velkor::desktop::updater {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

namespace {

// Flushed at once, so a line is not held back in the buffer when stdout is a pipe or a file.
void Log(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers from a single manifest document: the URL is filled in for this system, and
// ManifestRelease decides whether the manifest holds something newer for this channel.
class manifestProvider final : public Provider {
 public:
  manifestProvider(std::string tmpl, std::string channel, FetchOptions fetch)
      : tmpl_(std::move(tmpl)), channel_(std::move(channel)), fetch_(std::move(fetch)) {}
  std::string Name() const override { return "manifest"; }
  Result<std::optional<Release>> Check(const std::string& current) override {
    std::string url = ExpandMirrorURL(tmpl_, channel_, PlatformWord(), ArchWord(), current);
    FetchOptions o = fetch_;
    // The limit goes on a copy, for this small document only; fetch_ keeps its own.
    o.limit = kManifestLimit;
    auto got = Fetch(url, o);
    if (!got.Ok()) return got.Err();
    // An error rather than "no release", so that Updater::Check does not count this mirror as
    // having answered.
    if (got.Value().status != 200) return ex::New("updater: manifest ", url, ": status ", got.Value().status);
    auto m = ReadManifest(got.Value().body);
    if (!m.Ok()) return m.Err();
    auto r = ManifestRelease(m.Value(), url, channel_, current);
    // The name travels with the release, so a later download or verify failure can say which
    // provider offered it.
    if (r.Ok() && r.Value()) r.Value()->provider = Name();
    return r;
  }

 private:
  std::string tmpl_, channel_;
  FetchOptions fetch_;
};

struct ListAsset {
  std::string Name, ContentType, URL;
  int64_t Size = 0;
};
// Ties the fields to the keys of the release list; the last argument is the key as it stands in
// the JSON.
void JSONDescribe(json::Record<ListAsset>& r) {
  r.Name("updater.listAsset");
  r.Field("Name", &ListAsset::Name, "name");
  r.Field("ContentType", &ListAsset::ContentType, "content_type");
  r.Field("Size", &ListAsset::Size, "size");
  r.Field("URL", &ListAsset::URL, "browser_download_url");
}
struct ListRelease {
  std::string Tag, Name, Body;
  bool Draft = false, Prerelease = false;
  std::vector<ListAsset> Assets;
};
void JSONDescribe(json::Record<ListRelease>& r) {
  r.Name("updater.listRelease");
  r.Field("Tag", &ListRelease::Tag, "tag_name");
  r.Field("Name", &ListRelease::Name, "name");
  r.Field("Body", &ListRelease::Body, "body");
  r.Field("Draft", &ListRelease::Draft, "draft");
  r.Field("Prerelease", &ListRelease::Prerelease, "prerelease");
  r.Field("Assets", &ListRelease::Assets, "assets");
}

// Picks the highest acceptable version from a release list, then gathers its archive, digest and
// signature from up to three separate assets.
class repositoryProvider final : public Provider {
 public:
  repositoryProvider(std::string api, std::string repo, bool pre, FetchOptions fetch)
      : api_(std::move(api)), repo_(std::move(repo)), pre_(pre), fetch_(std::move(fetch)) {}
  std::string Name() const override { return "repository"; }
  Result<std::optional<Release>> Check(const std::string& current) override {
    FetchOptions small = fetch_;
    small.limit = kManifestLimit;
    std::string url = api_ + "/repos/" + repo_ + "/releases";
    auto got = Fetch(url, small);
    if (!got.Ok()) return got.Err();
    if (got.Value().status != 200) return ex::New("updater: releases ", url, ": status ", got.Value().status);
    std::vector<ListRelease> list;
    if (Error err = json::Unmarshal(got.Value().body, &list)) return ex::Cause(err, "updater: releases");
    const ListRelease* best = nullptr;
    for (const auto& r : list) {
      // Drafts are passed over whatever the settings; prereleases only when pre_ is off.
      if (r.Draft || (r.Prerelease && !pre_)) continue;
      // A tag that is not a version, such as "nightly", gives no comparison and is skipped instead
      // of failing the whole check.
      auto newer = CompareVersions(r.Tag, current);
      if (!newer || *newer <= 0) continue;
      // The list need not be sorted: from 1.2.0, the tags v1.3.0, v1.4.0, v1.3.5 end with v1.4.0.
      // On a tie the earlier entry stays.
      if (best && CompareVersions(r.Tag, best->Tag).value_or(0) <= 0) continue;
      best = &r;
    }
    if (!best) return std::optional<Release>();
    std::vector<Asset> assets;
    for (const auto& a : best->Assets) assets.push_back({a.Name, a.ContentType, a.URL, a.Size});
    int pick = PreferUpdateZip(best->Tag, PlatformWord(), ArchWord(), assets);
    // The highest version without an archive for this system counts as no release; an older one
    // that has an archive is not tried.
    if (pick < 0) return std::optional<Release>();
    const Asset& asset = assets[size_t(pick)];
    Release rel;
    // Tag "v1.3.0" becomes version "1.3.0". The tag has already parsed as a version, so it has a
    // first character.
    rel.version = best->Tag[0] == 'v' ? best->Tag.substr(1) : best->Tag;
    rel.name = best->Name;
    rel.notes = best->Body;
    rel.provider = Name();
    rel.url = asset.URL;
    rel.filename = asset.Name;
    // "a.tar.gz" gives "gz". Without a dot, rfind returns npos, adding 1 wraps to 0, and the whole
    // name is taken.
    rel.filetype = asset.Name.substr(asset.Name.rfind('.') + 1);
    rel.size = asset.Size;
    rel.digest_algo = "sha256";
    rel.signature_algo = "ed25519";
    const Asset *sums = nullptr, *sig = nullptr;
    for (const auto& a : assets) {
      if (a.Name == "SHA256SUMS") sums = &a;
      if (a.Name == asset.Name + ".sig") sig = &a;
    }
    // The digest is required, so a missing list is an error, while a missing ".sig" asset just
    // leaves the signature empty for VerifyRelease to judge.
    if (!sums) return ex::New("updater: release ", best->Tag, " has no SHA256SUMS");
    auto s = Fetch(sums->URL, small);
    if (!s.Ok()) return s.Err();
    if (s.Value().status != 200) return ex::New("updater: SHA256SUMS: status ", s.Value().status);
    auto digest = DigestFromSums(s.Value().body, asset.Name);
    if (!digest.Ok()) return digest.Err();
    rel.digest = digest.Value();
    if (sig) {
      auto got_sig = Fetch(sig->URL, small);
      if (!got_sig.Ok()) return got_sig.Err();
      // Signature files tend to end in a newline; trailing white space is cut off so that the
      // Base64 decoder sees only the text.
      std::string text = got_sig.Value().body;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      auto raw = common::base64::Decode(text);
      // A bad status and undecodable text share one error, as an error page's body is no signature
      // either.
      if (got_sig.Value().status != 200 || !raw) return ex::New("updater: signature of ", asset.Name, " unreadable");
      rel.signature.assign(raw->begin(), raw->end());
    }
    return std::optional<Release>(std::move(rel));
  }

 private:
  std::string api_, repo_;
  bool pre_;
  FetchOptions fetch_;
};

}  // namespace

std::unique_ptr<Provider> ManifestProvider(std::string url_template, std::string channel, FetchOptions fetch) {
  return std::make_unique<manifestProvider>(std::move(url_template), std::move(channel), std::move(fetch));
}

std::unique_ptr<Provider> RepositoryProvider(std::string api, std::string repo, bool prereleases, FetchOptions fetch) {
  return std::make_unique<repositoryProvider>(std::move(api), std::move(repo), prereleases, std::move(fetch));
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

void Updater::OnError(std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
  on_error_ = std::move(fn);
}

void Updater::OnProgress(std::function<void(const UpdateProgress&)> fn) {
  std::lock_guard lock(mu_);
  on_progress_ = std::move(fn);
}

// The callback is copied under the lock and called after it is released. mu_ is not recursive, so
// a callback that asked for State() with the lock held would deadlock.
void Updater::Report(const UpdateProgress& p) {
  std::function<void(const UpdateProgress&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_progress_;
  }
  if (fn) fn(p);
}

// Setting the word that already stands reports nothing, so listeners see changes only. Byte counts
// start again from zero with each change.
void Updater::SetState(const std::string& state) {
  {
    std::lock_guard lock(mu_);
    if (state_ == state) return;
    state_ = state;
  }
  Report({state, 0, 0});
}

// Does not go through SetState, so a second failure in a row is reported too.
void Updater::Fail(const std::string& stage, const Error& err, const std::string& provider) {
  {
    std::lock_guard lock(mu_);
    state_ = "error";
  }
  // The error's text is kept before anyone is told of the state.
  if (on_error_) on_error_(stage, err.Text(), provider);
  Report({"error", 0, 0});
}

// The first provider with a newer release wins, even if a later one has a higher version. Errors
// count only when no provider answered at all: one failing mirror and one that has nothing new
// give "up-to-date", as does an empty provider list.
Result<std::optional<Release>> Updater::Check() {
  SetState("checking");
  Error last;
  bool answered = false;
  for (auto& p : config_.providers) {
    auto r = p->Check(config_.current);
    if (!r.Ok()) {
      last = r.Err();
      continue;
    }
    answered = true;
    if (r.Value()) {
      SetState("available");
      return r;
    }
  }
  if (!answered && last) {
    Fail("check", last, "");
    return last;
  }
  SetState("up-to-date");
  return std::optional<Release>();
}

// Downloads into memory, verifies, and only then writes to disk. Each failure after the
// in-progress check goes through Fail, so the state and the returned error agree.
Error Updater::DownloadAndInstall(const Release& r) {
  {
    std::lock_guard lock(mu_);
    // Returned without Fail, so the state of the download under way is left alone.
    if (downloading_) return ex::New("updater: download already in progress");
    downloading_ = true;
  }
  // Clears the flag on every way out, early returns included; otherwise one failure would block
  // all later downloads.
  struct Done {
    Updater& u;
    ~Done() {
      std::lock_guard lock(u.mu_);
      u.downloading_ = false;
    }
  } done{*this};
  // Never back to the running build or an older one, whatever a provider
  // offered; the version is the one the signature must cover.
  auto newer = CompareVersions(r.version, config_.current);
  // A version that cannot be compared is refused like an older one.
  if (!newer || *newer <= 0) {
    Error err = ex::New("updater: release ", r.version, " is not newer than ", config_.current);
    Fail("verify", err, r.provider);
    return err;
  }
  // The bytes as they come (read from the connection, so shown no further
  // than the release's size), at every further hundredth of that size or
  // every 256 KiB when it is unknown; the body's own length at the end.
  FetchOptions fetch = config_.fetch;
  const int64_t size = r.size > 0 ? r.size : 0;
  // 50,000,000 bytes give a step of 500,000; a size of 50 would give 0 and is raised to 1; an
  // unknown size gives 262,144.
  const int64_t step = size > 0 ? std::max<int64_t>(1, size / 100) : 256 << 10;
  int64_t received = 0, reported = 0;
  fetch.progress = [&, outer = config_.fetch.progress](size_t n) {
    if (outer) outer(n);
    received += static_cast<int64_t>(n);
    int64_t shown = size > 0 ? std::min(received, size) : received;
    if (shown - reported < step) return;
    reported = shown;
    Report({"available", shown, size});
  };
  auto got = Fetch(r.url, fetch);
  // The tail shorter than a step is still unreported here: with size 1005 and chunks of 10, the
  // last report was 1000, and this one says 1005.
  if (got.Ok() && static_cast<int64_t>(got.Value().body.size()) != reported) {
    Report({"available", static_cast<int64_t>(got.Value().body.size()), size});
  }
  Error err = got.Ok() ? Error() : got.Err();
  if (!err && got.Value().status != 200) err = ex::New("updater: download ", r.url, ": status ", got.Value().status);
  if (err) {
    Fail("download", err, r.provider);
    return err;
  }
  SetState("verifying");
  // Checked on the same bytes in memory that are written below, so nothing can change between the
  // check and the write.
  if (Error v = VerifyRelease(r, got.Value().body, config_.public_key_pem, config_.channel)) {
    Fail("verify", v, r.provider);
    return v;
  }
  SetState("installing");
  std::error_code ec;
  // A failure here is not looked at by itself; it shows when the zip cannot be written.
  fs::create_directories(config_.staging_dir, ec);
  std::string zip = config_.staging_dir + "/download.zip", folder = config_.staging_dir + "/release";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out << got.Value().body;
    // Closed before the test, since a full disk may show only when the buffer is flushed.
    out.close();
    if (!out) err = ex::New("updater: write ", zip);
  }
  if (!err) err = StageZip(zip, folder);
  // Removed whether or not staging worked; the unpacked folder is what is kept.
  fs::remove(zip, ec);
  if (err) {
    Fail("install", err, r.provider);
    return err;
  }
  {
    // Set before "ready" is reported, so a listener that restarts on that word finds the path.
    std::lock_guard lock(mu_);
    staged_ = folder;
  }
  SetState("ready");
  return {};
}

std::string Updater::State() {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Updater::StagedPath() {
  std::lock_guard lock(mu_);
  return staged_;
}

// staged_ is set only after a release has been verified and unpacked, so an empty path means there
// is nothing to start.
Error Updater::Restart() {
  std::string staged = StagedPath();
  if (staged.empty()) return ex::New("updater: nothing staged");
  if (!config_.restart) return ex::New("updater: no restart helper");
  return config_.restart(staged);
}

void JSONDescribe(json::Record<UpdateStatus>& r) {
  r.Name("main.UpdateStatus");
  r.Field("State", &UpdateStatus::State, "state");
  r.Field("Current", &UpdateStatus::Current, "current");
  r.Field("Version", &UpdateStatus::Version, "version");
  r.Field("Notes", &UpdateStatus::Notes, "notes");
  r.Field("Error", &UpdateStatus::Error, "error");
}

UpdateService::UpdateService(std::string current, std::shared_ptr<Updater> updater)
    : current_(std::move(current)), updater_(std::move(updater)) {
  if (updater_) {
    // Runs inside Updater::Fail before the state is reported, so a Status call made on "error"
    // already finds the text.
    updater_->OnError([this](const std::string&, const std::string& message, const std::string&) {
      std::lock_guard lock(status_mu_);
      last_error_ = message.empty() ? "update failed" : message;
    });
  }
}

// Returns no error when another call holds the check or a release is already staged; the staged
// one is kept and no new check is made.
Error UpdateService::CheckAndDownload() {
  if (!updater_) return ex::New("updates are not available in this build");
  std::unique_lock lock(check_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};  // another check runs
  if (updater_->State() == "ready") return {};
  {
    std::lock_guard s(status_mu_);
    last_error_.clear();
  }
  auto r = updater_->Check();
  if (!r.Ok()) {
    Log("updater: check error=" + r.Err().Text());
    return r.Err();
  }
  if (!r.Value()) return {};
  {
    std::lock_guard s(status_mu_);
    last_ = r.Value();
  }
  Error err = updater_->DownloadAndInstall(*r.Value());
  // Someone else's download is not a failure of this call.
  if (err && err.Text() == "updater: download already in progress") return {};
  if (err) Log("updater: download error=" + err.Text());
  return err;
}

// The state is read before status_mu_ is taken, so the two locks are not nested. Version and notes
// are those of the last release found, and stay after a later check that finds none.
UpdateStatus UpdateService::Status() {
  UpdateStatus s;
  s.Current = current_;
  if (!updater_) {
    s.State = "disabled";
    return s;
  }
  s.State = updater_->State();
  std::lock_guard lock(status_mu_);
  if (last_) {
    s.Version = last_->version;
    s.Notes = last_->notes;
  }
  s.Error = last_error_;
  return s;
}

void UpdateService::OnProgress(std::function<void(const UpdateProgress&)> fn) {
  if (updater_) updater_->OnProgress(std::move(fn));
}

void JSONDescribe(json::Record<UpdateProgress>& r) {
  r.Name("main.UpdateProgress");
  r.Field("State", &UpdateProgress::State, "state");
  r.Field("Received", &UpdateProgress::Received, "received");
  r.Field("Size", &UpdateProgress::Size, "size");
}

Error UpdateService::RestartForUpdate() {
  if (updater_ && !updater_->StagedPath().empty()) return updater_->Restart();
  return ex::New("updater: nothing to restart into (call DownloadAndInstall first)");
}

}  // namespace velkor::desktop::updater
