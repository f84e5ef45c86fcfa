/*
 * Turns the program's arguments into settings and carries out the process work around a restart. A
 * restarted program parses its arguments, can wait for the old process by its id, and gets the
 * same servers again through the arguments rebuilt from the parsed ones. Detached starts fork
 * twice and learn of a failed exec over a pipe. The functions share no state.
 */
#include "desktop/shell/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/exceptions/exceptions.h"
#include "desktop/jumplist/target.h"

namespace velkor::desktop::shell {

namespace ex = common::exceptions;

StartArgs ParseStartArgs(const std::vector<std::string>& args) {
  StartArgs s;
  const std::string after = "--after-exit=";
  bool after_seen = false;
  for (const auto& a : args) {
    if (!after_seen && a.size() > after.size() && a.compare(0, after.size(), after) == 0) {
      // Set before the value is checked, so "--after-exit=x" followed by "--after-exit=8" gives 0,
      // not 8.
      after_seen = true;  // only the first one counts
      std::string digits = a.substr(after.size());
      char* end = nullptr;
      // strtol reports an overflow only through errno and does not reset it on success.
      errno = 0;
      long v = std::strtol(digits.c_str(), &end, 10);
      // strtol would accept a leading sign or space, so the first character must be a digit: "-5"
      // fails there, while "12x" fails because parsing stops at the "x".
      if (*end == '\0' && errno == 0 && std::isdigit(static_cast<unsigned char>(digits[0])) && v > 0) {
        s.after_exit = v;
      }
    } else if (a.rfind("--install-to=", 0) == 0 && s.install_to.empty()) {
      std::string dir = a.substr(std::string("--install-to=").size());
      // A relative path leaves the field empty, so a later absolute one can still fill it.
      if (!dir.empty() && dir[0] == '/') s.install_to = dir;
    } else if (a == "--minimized") {
      s.minimized = true;
    } else if (a.rfind("--endpoint=", 0) == 0) {
      // Unlike the install folder, a repeated argument replaces the earlier one.
      s.endpoint = a.substr(std::string("--endpoint=").size());
    } else if (a.rfind("--ca=", 0) == 0) {
      s.ca_file = a.substr(std::string("--ca=").size());
    }
  }
  s.jump = jumplist::JumpTargetFromArgs(args);
  return s;
}

bool WaitForExit(long pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return false;
  // A pidfd becomes readable when the process ends, which also works for processes that are not
  // our children.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: a truncated remainder ends the wait up to 1 ms early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal cut the wait short; the loop computes what is left of the limit and waits again.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // Also reached when the limit ran out with the process still running.
  return true;
}

std::optional<std::string> ProfilingAddress(const std::string& value) {
  if (value.empty()) return std::nullopt;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:6060"
  // splits into "[::1]" and "6060".
  size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return std::nullopt;
  std::string host = value.substr(0, colon), port = value.substr(colon + 1);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (std::atoi(port.c_str()) > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> ServerArgs(const StartArgs& start) {
  std::vector<std::string> out;
  if (!start.endpoint.empty()) out.push_back("--endpoint=" + start.endpoint);
  if (!start.ca_file.empty()) out.push_back("--ca=" + start.ca_file);
  return out;
}

Error SpawnDetached(const std::string& path, const std::vector<std::string>& args, bool keep_output) {
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in "all", which must not change from here on.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The grandchild's exec failure comes back over a pipe.
  int fds[2];
  // Close-on-exec makes a successful exec close the write end, which the parent sees as end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ex::Errno(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return ex::Errno(err);
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    // The middle process exits at once, so the grandchild is handed to another parent and leaves
    // no zombie for us.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      if (!keep_output) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
    }
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the grandchild has either started the program or sent its errno.
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == sizeof err) return ex::Errno(err);
  // End of file alone could also mean that the second fork failed; the middle process reports that
  // with status 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ex::New("start " + path + ": fork failed");
  return {};
}

// Raising the priority needs a privilege; without it the call fails and the process runs on as
// before.
void RequestHighPriority() { (void)::setpriority(PRIO_PROCESS, 0, -20); }

}  // namespace velkor::desktop::shell
