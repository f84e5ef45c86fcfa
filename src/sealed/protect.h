// The data protection layer behind Seal and Open, in the shape of the
// Windows calls (CryptProtectData / CryptUnprotectData with an optional
// entropy, bound to the current user). On Linux: AES-256-GCM under a key
// derived with HKDF-SHA256 from a random 32-byte key of the user, kept in
// the mode-0600 file "velkor/sealed.key" of the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), bound to the effective uid and the
// machine id. The entropy is the associated data.
//
// Output: a 12-byte nonce, the ciphertext, the 16-byte tag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::sealed {

inline constexpr uint32_t kCryptProtectUIForbidden = 1;

Result<std::vector<uint8_t>> CryptProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                                              uint32_t flags);
Result<std::vector<uint8_t>> CryptUnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                                                uint32_t flags);

// The key file's path for the current user.
std::string UserKeyPath();

}  // namespace velkor::sealed
