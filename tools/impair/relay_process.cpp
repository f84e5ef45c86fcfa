/*
 * Helpers for running a relay program in tests: a child process inside a network namespace, a
 * check for needed tools, a random file to serve, and the relay's JSON configuration. The process
 * object starts its program when constructed and keeps the process id, which Stop uses to end and
 * reap it.
 */
#include "impair/relay_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace velkor::tools::impair {

NetnsProcess::NetnsProcess(const std::string& ns, const std::vector<std::string>& argv,
                           const std::filesystem::path& log) {
  // Arguments made before the fork: the child only calls what is safe there.
  std::vector<const char*> args{"ip", "netns", "exec", ns.c_str()};
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  // ip replaces itself with the program, so this id is the program's own and signals reach it. A
  // failed fork leaves -1, which Stop ignores.
  pid_ = ::fork();
  if (pid_ == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stderr);
    (void)out;
    ::execvp("ip", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
}

void NetnsProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Cleared so that a second Stop cannot signal an id the system has since given to another
  // process.
  pid_ = -1;
}

std::string MissingTool(const std::vector<std::string>& tools) {
  for (const auto& tool : tools) {
    if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) return tool;
  }
  return {};
}

std::string ServeBlob(const std::filesystem::path& dir, size_t n, unsigned seed) {
  std::filesystem::create_directories(dir / "www");
  // The generator's sequence is fixed by the standard, so the same seed and size give the same
  // bytes on every run.
  std::mt19937 rng(seed);
  std::string blob(n, '\0');
  for (auto& c : blob) c = char(rng());
  std::ofstream(dir / "www" / "blob.bin", std::ios::binary) << blob;
  return blob;
}

// The ids are pasted between quotes as they are, so they must not need JSON escaping.
std::string RelayConfig(uint16_t port, std::string_view user_id, std::string_view session_id, int routes) {
  return R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": )" +
         std::to_string(port) + R"(,
    "users": [{"user_id": ")" + std::string(user_id) + R"(", "session_id": ")" + std::string(session_id) +
         R"(", "routes": )" + std::to_string(routes) + R"(}]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
})";
}

}  // namespace velkor::tools::impair
