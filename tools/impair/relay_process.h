// Programs that tests start inside a namespace of the topology, velkor-relay
// above all, and the relay configuration the tunnel tests share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::tools::impair {

// `ip netns exec NS ARGV...` with standard error in a file; stopped with
// SIGTERM (and waited for) when this goes.
class NetnsProcess {
 public:
  NetnsProcess(const std::string& ns, const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~NetnsProcess() { Stop(); }
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;
  void Stop();
  // The program's process (ip execs it in place), -1 once stopped.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The first of the programs a namespace test needs that is not installed;
// empty when all are.
std::string MissingTool(const std::vector<std::string>& tools);
// dir/www/blob.bin, n bytes made from seed, for the game server's HTTP
// server to serve; the bytes.
std::string ServeBlob(const std::filesystem::path& dir, size_t n, unsigned seed);

// A velkor-relay configuration: the "vrn" inbound on every address at port
// with one user, and the direct outbound.
std::string RelayConfig(uint16_t port, std::string_view user_id, std::string_view session_id, int routes);

}  // namespace velkor::tools::impair
