/*
 * Seals bytes under a key that is derived anew on each call and never written to disk. Both public
 * calls load the user's key file into one Key, run it through DeriveKey into a second, and hand
 * that to AES-256-GCM. Only CryptProtectData may create the key file, since a newly made key could
 * not open a blob that already exists. Nothing is cached between calls, so a change to the key
 * file's mode, owner or content takes effect on the next one.
 */
#include "sealed/protect.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>

#include "common/exceptions/exceptions.h"

namespace velkor::sealed {

namespace exceptions = common::exceptions;

namespace {

constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

// Holds key bytes for one scope. The destructor wipes them with OPENSSL_cleanse, which the
// optimizer does not drop as it may a plain memset before the memory dies, so every early return
// clears the key too.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Tries the environment first and then the password entry of the effective uid. A relative
// XDG_CONFIG_HOME or HOME is passed over, as it would tie the key to the working directory. An
// empty result means no folder was found, and LoadKey turns that into an error.
std::string ConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.config";
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir) {
    return std::string(found->pw_dir) + "/.config";
  }
  return "";
}

// A missing or unreadable file gives an empty id rather than an error, and the key is then derived
// without a machine part. The id feeds the derived key, so if it changes, earlier blobs no longer
// open.
std::string MachineID() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

Error MakeDirs(const std::string& dir) {
  // Cuts the path at each slash and at its end: "/a/b" makes "/a" and then "/a/b". Starting at 1
  // skips the root. Folders that already exist keep their mode.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return exceptions::SyscallError("mkdir", errno);
  }
  return {};
}

// Reads the key file, which must be the user's own, private and 32 bytes long.
Error ReadKey(int fd, Key& key) {
  struct stat st;
  if (fstat(fd, &st) != 0) return exceptions::SyscallError("fstat", errno);
  // Checks the open descriptor, not the path, so the file tested is the one read below. Any group
  // or other bit refuses it: 0640 & 077 leaves 040, while 0600 leaves 0.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 || st.st_size != kKeySize) {
    return exceptions::New("sealed data key file is not the user's private key");
  }
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until all 32 are in; an
  // end of file before that is an error.
  while (got < kKeySize) {
    ssize_t n = read(fd, key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return exceptions::New("sealed data key file is short");
    got += size_t(n);
  }
  return {};
}

// Makes the key file once: written under a unique name, then linked into
// place, so concurrent first calls all end up with the one key that won.
Error CreateKey(const std::string& path) {
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), kKeySize) != 1) return exceptions::New("sealed data: no random key");
  std::array<uint8_t, 8> tag;
  if (RAND_bytes(tag.data(), tag.size()) != 1) return exceptions::New("sealed data: no random key");
  std::string tmp = path + ".tmp";
  // Uses the low four bits of each random byte, which gives an eight-digit hex suffix.
  for (uint8_t b : tag) tmp += "0123456789abcdef"[b & 15];
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return exceptions::SyscallError("open", errno);
  // The key is flushed before the link below gives it its final name, so that name never stands
  // for a half-written key. A short write counts as failure.
  bool ok = write(fd, fresh.bytes.data(), kKeySize) == ssize_t(kKeySize) && fsync(fd) == 0;
  close(fd);
  // Unlike rename, link fails with EEXIST when the target is there, so a key already in place is
  // never replaced. Losing that race counts as success: the fresh key is dropped and LoadKey reads
  // the winner's from the path.
  int link_err = ok && link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
  unlink(tmp.c_str());
  if (!ok) return exceptions::New("sealed data: cannot write key file");
  if (link_err != 0 && link_err != EEXIST) return exceptions::SyscallError("link", link_err);
  return {};
}

Error LoadKey(bool create, Key& key) {
  std::string path = UserKeyPath();
  if (path.empty()) return exceptions::New("sealed data: no configuration folder");
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to creation. A file that exists but can't be opened or fails ReadKey
  // is reported, as replacing it would make every earlier blob unreadable.
  if (fd < 0 && errno == ENOENT && create) {
    if (Error err = MakeDirs(path.substr(0, path.rfind('/')))) return err;
    if (Error err = CreateKey(path)) return err;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return exceptions::SyscallError("open", errno);
  Error err = ReadKey(fd, key);
  close(fd);
  return err;
}

// The key of this user on this machine.
Error DeriveKey(const Key& user_key, Key& out) {
  std::string salt = "velkor sealed data v1";
  // Salt and info are inputs to the derived key, so any change to their text, even a space, makes
  // existing blobs fail to open.
  std::string info = "uid=" + std::to_string(geteuid()) + " machine=" + MachineID();
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return exceptions::New("sealed data: no HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(user_key.bytes.data()), kKeySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out.bytes.data(), kKeySize, params) != 1) {
    return exceptions::New("sealed data: key derivation failed");
  }
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string UserKeyPath() {
  std::string dir = ConfigDir();
  return dir.empty() ? "" : dir + "/velkor/sealed.key";
}

Result<std::vector<uint8_t>> CryptProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                                              uint32_t) {
  Key user, key;
  if (Error err = LoadKey(true, user)) return err;
  if (Error err = DeriveKey(user, key)) return err;
  // For 5 bytes of data this is 33: the nonce at 0 to 11, the ciphertext at 12 to 16, the tag from
  // 17 on.
  std::vector<uint8_t> out(kNonceSize + data.size() + kTagSize);
  if (RAND_bytes(out.data(), kNonceSize) != 1) return exceptions::New("sealed data: no random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters to GCM: key and nonce, then the entropy (a null output marks it as
  // associated data), then the data, and the tag only after the final step. Empty inputs skip
  // their update.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data()) == 1 &&
            (entropy.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(), int(entropy.size())) == 1) &&
            (data.empty() ||
             EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, data.data(), int(data.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + data.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + data.size()) == 1;
  if (!ok) return exceptions::New("sealed data: encryption failed");
  return out;
}

Result<std::vector<uint8_t>> CryptUnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                                                uint32_t) {
  // Keeps the subtraction for n below from wrapping. Exactly 28 bytes is allowed and stands for
  // empty data.
  if (blob.size() < kNonceSize + kTagSize) return exceptions::New("sealed data: blob too short");
  Key user, key;
  if (Error err = LoadKey(false, user)) return err;
  if (Error err = DeriveKey(user, key)) return err;
  size_t n = blob.size() - kNonceSize - kTagSize;
  std::vector<uint8_t> out(n);
  std::array<uint8_t, kTagSize> tag;
  std::copy(blob.end() - kTagSize, blob.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  uint8_t sink[1];
  // The tag must be set before the final call, which is the one that compares it. Until that
  // succeeds, the bytes in out are unverified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data()) == 1 &&
            (entropy.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(), int(entropy.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, blob.data() + kNonceSize, int(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), sink, &len) == 1;
  if (!ok) {
    // By now out may hold decrypted bytes that failed the check, so they are wiped before the
    // error goes back.
    OPENSSL_cleanse(out.data(), out.size());
    return exceptions::New("sealed data: authentication failed");
  }
  return out;
}

}  // namespace velkor::sealed
