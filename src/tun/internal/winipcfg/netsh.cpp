/*
 * Feeds commands to a child process over a pipe and turns its exit status, or whatever it still
 * has to say after cleaning, into an error. runNetsh picks the program path and the limit,
 * RunNetshProgram builds the input and judges the result, and Run in between owns the pipes, the
 * child and the writer thread. Silence together with exit status 0 is the sole success. Calls
 * share nothing but the atomic limit, so several may run at once.
 */
#include "tun/internal/winipcfg/netsh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "common/format/format.h"
#include "tun/internal/winipcfg/system.h"

extern char** environ;

namespace velkor::tun::internal::winipcfg {

namespace exceptions = common::exceptions;

namespace {

// Held in nanoseconds and loaded once per runNetsh call, so a change reaches later calls and
// leaves a running child's deadline alone.
std::atomic<int64_t> g_limit_ns{kNetshTimeLimit.count()};

// The pattern must not be empty, or find would match without end. The scan resumes behind the
// inserted text, so a match formed by a removal stays: taking "netsh>" out of "netnetsh>sh>"
// leaves "netsh>".
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Whole seconds print as seconds, anything else as milliseconds: 30000 ms gives "30s", 1500 ms
// gives "1500ms". Fractions of a millisecond are dropped first, so 500 microseconds reads "0s".
std::string DurationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = strsignal(WTERMSIG(status));
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "unknown status " + std::to_string(status);
}

// Writes the whole input, ignores the outcome and closes the pipe. SIGPIPE is
// blocked on this task only, so a child that never reads costs an EPIPE.
void WriteInput(int fd, std::string input) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the write end is what gives the child end-of-file on its input.
  close(fd);
  // A pending SIGPIPE stays with this task and ends with it.
}

// What became of one child. startError has a meaning only while started is false; status is the
// raw waitpid value, to be decoded with the W* macros.
struct Outcome {
  bool started = false;
  std::string startError;
  int status = 0;
  bool timedOut = false;
  std::string output;
};

Outcome Run(const std::string& program, std::string input, std::chrono::nanoseconds limit) {
  Outcome out;
  int in[2], merged[2];
  // Close-on-exec keeps these ends out of children spawned by other threads, where a stray write
  // end would hold back end-of-file. The dup2 copies made for descriptors 0 to 2 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0) {
    out.startError = "stdin pipe - " + exceptions::Errno(errno).Text();
    return out;
  }
  if (pipe2(merged, O_CLOEXEC) != 0) {
    out.startError = exceptions::Errno(errno).Text();
    close(in[0]);
    close(in[1]);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, merged[1], 1);
  posix_spawn_file_actions_adddup2(&actions, merged[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and default handlers, whatever mask or ignored signals
  // the calling thread has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out ends its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies now. Keeping merged[1] open here would stop the read below from
  // ever seeing end-of-file, and keeping in[0] would stop the writer from getting EPIPE once the
  // child is gone.
  close(in[0]);
  close(merged[1]);
  if (rc != 0) {
    out.startError = "fork/exec " + program + ": " + exceptions::Errno(rc).Text();
    close(in[1]);
    close(merged[0]);
    return out;
  }
  out.started = true;
  // Writing happens on a second thread because a child may fill its output pipe before it has read
  // all its input; one thread doing both in turn could then block for good.
  std::thread writer(WriteInput, in[1], std::move(input));

  // A pidfd becomes readable when the process exits, so one poll covers output and exit. Where the
  // call fails, the loop goes by end-of-file alone.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false, exited = false;
  char buf[4096];
  // Both conditions count: a child can close its output and run on, and a descendant can hold the
  // pipe open after the child has exited.
  while (!eof || (!exited && pidfd >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timedOut = true;
      break;
    }
    // poll skips negative descriptors and reports no events for them, which retires a finished
    // source without shifting the indexes.
    pollfd fds[2] = {{eof ? -1 : merged[0], POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
    // The cast above rounds down, so one millisecond is added to avoid waking just short of the
    // deadline. The cap of 60000 keeps the value within int; a longer limit simply goes round the
    // loop again.
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Testing for any event, not just POLLIN, also catches a hang-up, which read then reports as
    // 0.
    if (fds[0].revents != 0) {
      ssize_t r = read(merged[0], buf, sizeof buf);
      if (r > 0) {
        out.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        eof = true;
      }
    }
    if (fds[1].revents != 0) exited = true;
  }
  // The negative pid addresses the whole group. This comes before waitpid, while the unreaped
  // child still reserves its pid, and before the join, since a writer stuck on a full pipe is
  // freed once the readers die.
  if (out.timedOut) kill(-pid, SIGKILL);
  while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) close(pidfd);
  close(merged[0]);
  writer.join();
  return out;
}

}  // namespace

// An empty result means nothing worth reporting. For example "netsh>\r\nnetsh>" becomes
// "netsh>\nnetsh>", then "\n", then "".
std::string CleanNetshOutput(std::string text) {
  ReplaceAll(text, "\r\n", "\n");
  ReplaceAll(text, "netsh>", "");
  ReplaceAll(text, "There are no Domain Name Servers (DNS) configured on this computer.", "");
  const char* ws = " \t\n\r\v\f";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

// Text a"b comes out as `a"b`, while a line feed or a back quote inside forces the double-quoted
// form. Bytes from 0x80 up are copied as they are, so UTF-8 stays readable.
std::string QuoteText(std::string_view text) {
  bool back = text.find('`') == std::string_view::npos;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) back = false;
  }
  if (back) return "`" + std::string(text) + "`";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else if (c < 0x80) common::format::AppendAsciiEscaped(out, c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

void SetNetshTimeLimit(std::chrono::nanoseconds limit) { g_limit_ns.store(limit.count()); }

Error RunNetshProgram(const std::string& program, const std::vector<std::string>& commands,
                              std::chrono::nanoseconds timeLimit) {
  std::string input;
  // The commands "a" and "b" become "a\r\nb\r\nexit\r\n"; the closing exit asks the program to end
  // by itself.
  for (const auto& c : commands) input += c + "\r\n";
  input += "exit\r\n";
  Outcome o = Run(program, std::move(input), timeLimit);
  // The prefix set by Run tells a failed input pipe from other start failures, which are worded
  // differently below.
  if (!o.started && o.startError.rfind("stdin pipe - ", 0) == 0) {
    return exceptions::New("runNetsh " + o.startError);
  }
  std::string text = CleanNetshOutput(std::move(o.output));
  if (!o.started) return exceptions::New("netsh: " + o.startError + ": " + QuoteText(text));
  if (o.timedOut) {
    return exceptions::New("netsh: no exit within " + DurationText(timeLimit) + ", killed: " + QuoteText(text));
  }
  // The raw status is non-zero for a non-zero exit code and for death by signal alike.
  if (o.status != 0) return exceptions::New("netsh: " + StatusText(o.status) + ": " + QuoteText(text));
  // Text left after cleaning is a failure even with exit status 0.
  if (!text.empty()) return exceptions::New("netsh: " + QuoteText(text));
  return {};
}

Error runNetsh(const std::vector<std::string>& commands) {
  auto dir = Sys().SystemDirectory();
  if (!dir.Ok()) return dir.Err();
  return RunNetshProgram(*dir + "/netsh.exe", commands, std::chrono::nanoseconds(g_limit_ns.load()));
}

}  // namespace velkor::tun::internal::winipcfg
