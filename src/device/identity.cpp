// The fallbacks of the device hash (machine GUID, persistent identifier) and
// the hash itself.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "common/io/owner_only.h"
#include "device/device.h"
#include "device/device_internal.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::device {

namespace registry = tun::internal::winipcfg::registry;

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";

std::string Trimmed(std::string s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) i++;
  return s.substr(i);
}

// A file of our own only: a name in a shared temporary folder may have been
// planted by another user, or be a link to someone else's file.
bool ReadOwnFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, not the path, so the file examined is the one read even if the
  // name is replaced meanwhile.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  out.clear();
  char buf[512];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    // Clearing ok also ends the loop, so an oversized file costs little more than 4096 bytes of
    // memory.
    if (out.size() > 4096) ok = false;
  }
  close(fd);
  return ok;
}

bool WriteFileInPlace(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, common::io::kOwnerOnlyFileMode);
  if (fd < 0) return false;
  // A file left by an older version may be readable by others.
  bool ok = fchmod(fd, common::io::kOwnerOnlyFileMode) == 0 &&
            write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close comes first so that the descriptor is released even when the write failed, and its own
  // error counts as a failure.
  return close(fd) == 0 && ok;
}

std::string ConfigDir() {
  // Relative values are passed over, since they would make the place depend on the working folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.config";
  return "";
}

}  // namespace

std::string MachineGUIDFromMachineID(std::string_view id) {
  std::string hex;
  for (char c : id) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += char(std::tolower(static_cast<unsigned char>(c)));
  }
  // Exactly 32 digits are needed for the 8-4-4-4-12 split below.
  if (hex.size() != 32) return "";
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20) + "}";
}

std::string GetWindowsMachineGUID() {
  // The store is asked first, so a GUID once kept there goes on being used even if /etc/machine-id
  // changes later.
  if (auto key = registry::Key::Open(kCryptographyKey, registry::kQueryValue); key.Ok()) {
    auto value = key->GetStringValue("MachineGuid");
    key->Close();
    if (value.Ok() && !value->empty()) return *value;
  }
  std::ifstream in("/etc/machine-id");
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string guid = MachineGUIDFromMachineID(id);
  if (guid.empty()) return "";
  // Kept where the system's value lives, when the store can be written.
  if (auto key = registry::Key::Create(kCryptographyKey); key.Ok()) (void)key->SetStringValue("MachineGuid", guid);
  return guid;
}

std::vector<std::string> PersistentIDCandidates() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the file would land in the root folder.
  std::vector<std::string> out{std::string(tmp && tmp[0] ? tmp : "/tmp") + "/device-id.txt"};
  if (std::string dir = ConfigDir(); !dir.empty()) out.push_back(dir + "/device-id.txt");
  out.push_back("device-id.txt");
  return out;
}

std::string GeneratePseudoUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof(b));
  }
  std::string out;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits. No UUID version
    // bits are set, so all the bits stay random.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// All candidates are read before one is written, so an identifier kept in a later place wins over
// making a new one. If no place can be written, the identifier is still returned but the next call
// makes a different one.
std::string GetOrCreatePersistentID(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::string content;
    if (!ReadOwnFile(path, content)) continue;
    content = Trimmed(content);
    // Ten characters or fewer are taken for a damaged or cut-off file, and the search goes on.
    if (content.size() > 10) return content;
  }
  std::string id = GeneratePseudoUUID();
  for (const auto& path : candidates) {
    if (WriteFileInPlace(path, id)) break;
  }
  return id;
}

// The prefixes keep the sources apart, so the same text as UUID and as serial gives different
// hashes. They are part of the hashed text and must stay as they are for hashes to remain stable.
std::vector<std::string> HardwareIdentifiers(const HardwareInfo& hw) {
  std::vector<std::string> ids;
  if (!hw.systemUUID.empty()) ids.push_back("uuid:" + hw.systemUUID);
  if (!hw.boardSerial.empty()) ids.push_back("board:" + hw.boardSerial);
  return ids;
}

std::string SHA256Hash(std::vector<std::string> identifiers) {
  // Sorting makes the hash independent of the order in which identifiers were collected; the
  // parameter is a copy, so the caller's list is untouched.
  std::sort(identifiers.begin(), identifiers.end());
  std::string joined;
  for (size_t i = 0; i < identifiers.size(); i++) {
    if (i > 0) joined += '|';
    joined += identifiers[i];
  }
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The fallbacks are passed as functions because running them can have effects, such as writing the
// registry store or creating a file. Each is called only when everything before it gave nothing.
std::string ComputeDeviceHash(const HardwareInfo& hw, const std::function<std::string()>& machine_guid,
                              const std::function<std::string()>& persistent_id) {
  auto ids = HardwareIdentifiers(hw);
  if (ids.empty()) {
    if (std::string guid = machine_guid(); !guid.empty()) ids.push_back("wmguid:" + guid);
  }
  if (ids.empty()) ids.push_back("pid:" + persistent_id());
  return SHA256Hash(std::move(ids));
}

namespace {
// Process-wide values are never destroyed: a warming task may still read
// them while the process exits.
const HardwareInfo& Hardware() {
  // The firmware is read once, and the language makes concurrent first callers wait for this
  // initialisation.
  static const auto* hw = new HardwareInfo(ReadHardware(GetSystemFirmwareTable));
  return *hw;
}
}  // namespace

std::string DeviceHash() {
  static auto* cache = new CachedDeviceHash;
  // The fallbacks run inside the once-only step too, so concurrent callers cannot create two
  // persistent identifiers. If computing throws, the next caller tries again.
  return cache->Get([] {
    return ComputeDeviceHash(Hardware(), GetWindowsMachineGUID,
                             [] { return GetOrCreatePersistentID(PersistentIDCandidates()); });
  });
}

void WarmDeviceHash() {
  // Detached, so nobody waits for it; a DeviceHash call made meanwhile blocks until this one has
  // finished.
  std::thread([] { (void)DeviceHash(); }).detach();
}

// Shares the cached firmware data but does not compute the hash, so no identifier file is created
// here.
bool IsVirtualMachine() { return IsVirtualSMBIOS(Hardware().manufacturer, Hardware().product); }

}  // namespace velkor::device
