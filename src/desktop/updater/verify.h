// Checking a downloaded release: its digest, and its Ed25519 signature with
// the update public key (a PEM SubjectPublicKeyInfo block) over the release
// statement, which names the version, the channel and the system the
// archive was published for beside its digest, so that a signed archive
// cannot be offered as another version or to another channel or system.
// A release without a signature is refused.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "desktop/updater/release.h"

namespace velkor::desktop::updater {

// "sha256" or "sha512" of the bytes; an error for another name.
Result<std::string> Digest(std::string_view algo, std::string_view data);

// The signed text, one "key=value" line each after the first:
//   velkor-release-v1
//   version=1.3.0        (without a "v" prefix)
//   channel=stable       (lower case)
//   platform=linux
//   arch=amd64
//   sha256=<hexadecimal digest>   (or sha512=)
// An error for a field that is empty (the channel may be) or holds other
// than letters, digits and ".+-_".
Result<std::string> ReleaseStatement(std::string_view version, std::string_view channel, std::string_view platform,
                                     std::string_view arch, std::string_view digest_algo, std::string_view digest);

// The release must be meant for channel and for this system (PlatformWord,
// ArchWord).
Error VerifyRelease(const Release& r, std::string_view file, const std::string& public_key_pem,
                    std::string_view channel);

}  // namespace velkor::desktop::updater
