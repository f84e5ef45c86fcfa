// Checking a downloaded release: its digest, and its Ed25519 signature
// over the digest bytes with the update public key (a PEM
// SubjectPublicKeyInfo block). A release without a signature is refused.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions/exceptions.h"
#include "desktop/updater/release.h"

namespace velkor::desktop::updater {

// "sha256" or "sha512" of the bytes; an error for another name.
Result<std::string> Digest(std::string_view algo, std::string_view data);
Error VerifyRelease(const Release& r, std::string_view file, const std::string& public_key_pem);

}  // namespace velkor::desktop::updater
