// The update's release records and the readers of what the release
// infrastructure publishes: channel manifests behind mirror URL templates,
// and a release repository's assets with their "SHA256SUMS" list. Pure
// functions of their input; fetching lives with the updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/exceptions.h"

namespace velkor::desktop::updater {

// Semantic version order ("v" prefix allowed); nullopt for a text that is
// no version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// The running system's platform and architecture words ("linux", "amd64").
std::string PlatformWord();
std::string ArchWord();
// Whether an artifact's words name the running system (any letter case;
// "amd64" also as "x86_64" or "x64").
bool MatchesSystem(std::string_view platform, std::string_view arch);

// A mirror URL template with "{{channel}}", "{{platform}}", "{{arch}}" and
// "{{version}}" replaced; each of platform, arch and version without a
// placeholder, and a non-empty channel without one, is added as a query
// parameter (keys in sorted order).
std::string ExpandMirrorURL(const std::string& tmpl, const std::string& channel, const std::string& platform,
                            const std::string& arch, const std::string& version);

// A release found by a provider: what to download and how to check it.
struct Release {
  std::string version, notes, name, provider;
  std::string url, filename, filetype;
  int64_t size = 0;
  std::string digest_algo;     // "sha256" or "sha512"
  std::string digest;          // raw bytes
  std::string signature_algo;  // "ed25519" or "ed25519ph"
  std::string signature;       // raw bytes; empty: unsigned
};

struct Artifact {
  std::string URL, Filename, Filetype, Platform, Arch, DigestAlgo, Digest, SignatureAlgo, Signature;
  int64_t Size = 0;
};
struct Manifest {
  int SchemaVersion = 0;
  std::string Version, Channel, Name, Notes, PublishedAt;
  std::vector<Artifact> Artifacts;
};

inline constexpr size_t kManifestLimit = 8 << 20;
// Refuses a "schemaVersion" above 1 and a missing "version".
Result<Manifest> ReadManifest(std::string_view body);
// The release a manifest offers this system, none when its channel differs
// from the provider's (both set), its version is not newer, or no artifact
// fits; "url" is resolved against the manifest's own address.
Result<std::optional<Release>> ManifestRelease(const Manifest& m, const std::string& manifest_url,
                                               const std::string& channel, const std::string& current);

// A URL relative to a base ("https://host/a/b.json" + "c.zip").
std::string ResolveURL(const std::string& base, const std::string& ref);

// The hexadecimal SHA-256 digest (as raw bytes) of `file` in a
// "SHA256SUMS" list; an error when it is missing or not hexadecimal.
Result<std::string> DigestFromSums(std::string_view sums, std::string_view file);

struct Asset {
  std::string Name, ContentType, URL;
  int64_t Size = 0;
};
// The asset to download: never an installer, signature or checksum list;
// its name must carry the platform and the architecture; a ".zip" first.
int PreferUpdateZip(const std::string& release_id, const std::string& platform, const std::string& arch,
                    const std::vector<Asset>& assets);

}  // namespace velkor::desktop::updater
