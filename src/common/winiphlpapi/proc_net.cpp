/*
 * Reads the kernel's text socket tables and finds which process holds each socket. ParseProcNet
 * turns the lines into records carrying an inode, SocketOwners walks the fd links of every process
 * it can open to map inodes to pids, and OwnerCache keeps that map because the walk is costly. The
 * inode is the link between the two halves. Bad lines and unreadable processes are skipped, so the
 * results may be partial but do not fail.
 */
#include "common/winiphlpapi/proc_net.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "common/winiphlpapi/records.h"

namespace velkor::common::winiphlpapi {

namespace {

bool ParseHex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // The whole text must be digits; from_chars alone would accept "12xy" as 0x12.
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:0035": each group of 8 hex digits is one 32-bit word of the
// address as the kernel holds it in memory, printed as a host integer.
bool ParseEndpoint(std::string_view s, bool v6, std::array<uint8_t, 16>& addr, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  size_t words = v6 ? 4 : 1;
  if (a.size() != words * 8) return false;
  for (size_t i = 0; i < words; i++) {
    uint64_t w;
    if (!ParseHex(a.substr(i * 8, 8), w)) return false;
    auto w32 = static_cast<uint32_t>(w);
    // Copying the word back in host order restores network order: on a little-endian machine
    // 0100007F becomes the bytes 7F 00 00 01.
    std::memcpy(addr.data() + i * 4, &w32, 4);
  }
  uint64_t p;
  // The port is printed as an ordinary number, so 0035 is 53 and needs no byte swap.
  if (!ParseHex(s.substr(colon + 1), p) || p > 0xFFFF) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    // Runs of blanks count as one separator, so padding does not shift the column numbers.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<ProcSocket> ParseProcNet(std::string_view text, bool v6) {
  std::vector<ProcSocket> out;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read; pos then passes the end and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = Fields(line);
    // Column 9, the inode, is the last one used, so ten fields are enough.
    if (f.size() < 10) continue;
    ProcSocket s;
    uint64_t state = 0, inode = 0, uid = 0;
    if (!ParseEndpoint(f[1], v6, s.local, s.local_port) || !ParseEndpoint(f[2], v6, s.remote, s.remote_port) ||
        !ParseHex(f[3], state)) {
      continue;
    }
    // Inode and uid are decimal, unlike the state, where "0A" means 10, a listening socket.
    auto [q, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode, 10);
    if (ec != std::errc() || q != f[9].data() + f[9].size()) continue;
    auto [u, uec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
    if (uec != std::errc() || u != f[7].data() + f[7].size() || uid > UINT32_MAX) continue;
    s.state = static_cast<int>(state);
    s.inode = inode;
    s.uid = static_cast<uint32_t>(uid);
    out.push_back(s);
  }
  return out;
}

uint32_t TcpStateFromLinux(int state) {
  switch (state) {
    case 1: return kTcpEstab;
    case 2: return kTcpSynSent;
    case 3: return kTcpSynRcvd;
    case 4: return kTcpFinWait1;
    case 5: return kTcpFinWait2;
    case 6: return kTcpTimeWait;
    case 7: return kTcpClosed;
    case 8: return kTcpCloseWait;
    case 9: return kTcpLastAck;
    case 10: return kTcpListen;
    case 11: return kTcpClosing;
    case 12: return kTcpSynRcvd;  // a request socket still in the handshake
    default: return kTcpClosed;
  }
}

std::unordered_map<uint64_t, uint32_t> SocketOwners(const std::string& proc) {
  std::unordered_map<uint64_t, uint32_t> owners;
  DIR* dir = opendir(proc.c_str());
  // A directory that cannot be opened gives an empty map, the same as finding no sockets.
  if (!dir) return owners;
  constexpr std::string_view kPrefix = "socket:[";
  while (dirent* e = readdir(dir)) {
    uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Process directories are named by number alone, which rules out entries such as "self".
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    std::string fd_dir = proc + "/" + std::string(name) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or not ours to inspect
    while (dirent* fe = readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char link[64];
      std::string path = fd_dir + "/" + fe->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof(link));
      // readlink cuts long targets without saying so, so a completely filled buffer is treated as
      // cut off.
      if (n <= 0 || size_t(n) >= sizeof(link)) continue;
      std::string_view target(link, size_t(n));
      if (target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']') continue;
      uint64_t inode = 0;
      // The checks above ensure at least 9 characters, so the length cannot wrap: "socket:[12345]"
      // has 14, and 14 - 8 - 1 leaves 5 digits.
      std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
      auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (ec2 != std::errc() || q != digits.data() + digits.size()) continue;
      auto [it, inserted] = owners.emplace(inode, pid);
      // Several processes can share one socket, for instance after a fork; the lowest pid wins,
      // whatever order the directory is read in.
      if (!inserted && pid < it->second) it->second = pid;
    }
    closedir(fds);
  }
  closedir(dir);
  return owners;
}

// Answers position by position, with 0 for an inode of 0 or without an owner. If the kept map
// knows every inode, no scan is made; a single unknown one causes a full scan, and then all
// answers are taken from it. An inode whose owner stays hidden therefore costs a scan on each
// call.
std::vector<uint32_t> OwnerCache::Resolve(const std::vector<uint64_t>& inodes) {
  std::vector<uint32_t> pids(inodes.size(), 0);
  bool missing = false;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < inodes.size(); i++) {
      if (inodes[i] == 0) continue;
      auto it = owners_.find(inodes[i]);
      if (it == owners_.end()) {
        missing = true;
      } else {
        pids[i] = it->second;
      }
    }
  }
  if (!missing) return pids;
  // The scan runs outside the lock; two racing scans give the same answer.
  auto fresh = SocketOwners(proc_);
  // Overwrites the answers from the old map too, so one result never mixes two scans.
  for (size_t i = 0; i < inodes.size(); i++) {
    auto it = inodes[i] == 0 ? fresh.end() : fresh.find(inodes[i]);
    pids[i] = it == fresh.end() ? 0 : it->second;
  }
  std::lock_guard lock(mu_);
  // Replacing the map, not merging, drops inodes of closed sockets, which the kernel may use
  // again.
  owners_ = std::move(fresh);
  scans_++;
  return pids;
}

int OwnerCache::Scans() {
  std::lock_guard lock(mu_);
  return scans_;
}

OwnerCache& SystemOwners() {
  // It is never destroyed, so code running at process exit can still use it.
  static OwnerCache* cache = new OwnerCache();  // lives for the process
  return *cache;
}

}  // namespace velkor::common::winiphlpapi
