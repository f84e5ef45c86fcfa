// The Linux side of the endpoint tables: socket lines of /proc/net/{tcp,udp}
// and {tcp6,udp6}, and the owners of socket inodes found by scanning the
// descriptors of every process in /proc.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velkor::common::winiphlpapi {

struct ProcSocket {
  // Network order; IPv4 uses the first 4 bytes.
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  int state = 0;  // the kernel's TCP state number (7 for unconnected UDP)
  uint64_t inode = 0;
  uint32_t uid = 0;  // the owning user
};

inline constexpr int kLinuxTcpListen = 10;

// Parses the text of one table; malformed lines are skipped.
std::vector<ProcSocket> ParseProcNet(std::string_view text, bool v6);

// The kernel's TCP state number as the table's dwState.
uint32_t TcpStateFromLinux(int state);

// Socket inode to the id of a process holding it (the lowest id when several
// share it). Processes that cannot be inspected are left out.
std::unordered_map<uint64_t, uint32_t> SocketOwners(const std::string& proc = "/proc");

// SocketOwners kept between searches: the scan of every descriptor is the
// costly part, so it runs again only when an inode asked for is missing.
class OwnerCache {
 public:
  explicit OwnerCache(std::string proc = "/proc") : proc_(std::move(proc)) {}
  // The owner of each inode (0: unknown; inode 0 is never looked for), with at
  // most one scan per call.
  std::vector<uint32_t> Resolve(const std::vector<uint64_t>& inodes);
  int Scans();

 private:
  std::string proc_;
  std::mutex mu_;
  std::unordered_map<uint64_t, uint32_t> owners_;  // guarded by mu_
  int scans_ = 0;                                  // guarded by mu_
};

// The process-wide cache over /proc.
OwnerCache& SystemOwners();

}  // namespace velkor::common::winiphlpapi
