/*
 * Keeps a process's last words on disk for a later run to collect. Start opens a run file, writes
 * its header and hands the descriptor to the signal and terminate handlers, which append their
 * report while the process dies. WritePanic saves a complete record of its own, and Pending reads
 * the folder back, pruning as it goes. Start has to come first: until it has set the folder,
 * WritePanic returns an error and Pending returns nothing. The free functions at the end forward
 * to a single store on the user's folder.
 */
#include "crashlog/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "common/exceptions/exceptions.h"
#include "common/io/owner_only.h"
#include "runtime/task.h"
#include "service/filemanager/filemanager.h"

namespace velkor::crashlog {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

namespace {

// ParseRecord demands this as the first line. If it changes, records written before the change no
// longer parse, and Pending deletes them.
constexpr std::string_view kMarker = "velkor-crash 1";

// Header values must stay on one line, because a line feed inside one would start another header
// line or end the header early.
std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The empty line at the end separates header from body. Without an error the line is left out, as
// in a run file, whose error ParseRecord later takes from the body.
std::string Header(std::string_view kind, const std::string& app, const std::string& client, int64_t started,
                   const std::string& error) {
  std::string h = std::string(kMarker) + "\nkind: " + std::string(kind) + "\nversion: " + app +
                  "\nclient: " + client + "\nstarted: " + std::to_string(started) + "\n";
  if (!error.empty()) h += "error: " + error + "\n";
  return h + "\n";
}

// A write may take only part of the data, so the loop moves on by the count written. An
// interrupted write is tried again.
velkor::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ex::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads one record; nullopt when the file is not a valid one.
std::optional<Crash> ReadRecord(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared with Unix milliseconds.
  auto since = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
  return ParseRecord(in, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The process's crash output: fatal signals and escaped exceptions write
// their report to the run file as well as to standard error.
std::atomic<int> crash_fd{-1};
// Set by SetTraceBack. When true, a report ends after its text line.
std::atomic<bool> no_frames{false};

void WriteReport(int fd, const char* what) {
  // Negative while no run file has been opened.
  if (fd < 0) return;
  (void)!::write(fd, what, std::strlen(what));
  if (no_frames.load()) return;
  void* frames[64];
  // The innermost 64 frames at most. Symbols go straight to the descriptor, without building
  // strings on the heap.
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

// Reports to the run file and to standard error, then restores the default action and raises the
// signal again, so the process still ends by the original signal.
void OnFatalSignal(int sig) {
  char text[64];
  std::snprintf(text, sizeof text, "fatal error: signal %d\n", sig);
  WriteReport(crash_fd.load(), text);
  WriteReport(STDERR_FILENO, text);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

velkor::Error InstallCrashOutput(int fd) {
  crash_fd.store(fd);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    if (::signal(sig, OnFatalSignal) == SIG_ERR) return ex::Errno(errno);
  }
  // The static is initialised once. A second call changes the descriptor only; installing again
  // would make previous this same handler, which would then call itself.
  static std::terminate_handler previous = std::set_terminate([] {
    std::string what = "fatal error: unrecovered failure";
    // Rethrowing is the way to reach the exception's text. One not derived from std::exception
    // leaves the general message as it is.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what += ": " + OneLine(x.what());
      } catch (...) {
      }
    }
    what += "\n";
    // Written before abort, whose SIGABRT makes OnFatalSignal append a second report. The text
    // here therefore comes first in the file and becomes the record's error.
    WriteReport(crash_fd.load(), what.c_str());
    if (previous) previous();
    std::abort();
  });
  return {};
}

}  // namespace

std::optional<Crash> ParseRecord(std::istream& in, int64_t at) {
  Crash c;
  c.At = at;
  std::string line;
  if (!std::getline(in, line) || Trim(line) != kMarker) return std::nullopt;
  // Header lines up to an empty one or the end; a last line without a line
  // feed does not count.
  while (std::getline(in, line)) {
    if (in.eof()) break;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    // Splits at the first separator, so "error: open: denied" gives the value "open: denied".
    // Unknown keys are ignored.
    size_t sep = line.find(": ");
    std::string key = sep == std::string::npos ? line : line.substr(0, sep);
    std::string value = sep == std::string::npos ? "" : line.substr(sep + 2);
    if (key == "kind") {
      c.Kind = value;
    } else if (key == "version") {
      c.AppVersion = value;
    } else if (key == "client") {
      c.ClientVersion = value;
    } else if (key == "error") {
      c.Error = value;
    } else if (key == "started") {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(value.c_str(), &end, 10);
      // The whole value must be a number in range: "12x" counts as 0.
      c.StartedAt = (errno == 0 && !value.empty() && *end == '\0') ? v : 0;
    }
  }
  // Clears a state left by reaching the end in the header. A body shorter than kMaxStack also ends
  // the read early, so gcount gives the true length.
  in.clear();
  std::string body(kMaxStack, '\0');
  in.read(body.data(), static_cast<std::streamsize>(kMaxStack));
  body.resize(static_cast<size_t>(in.gcount()));
  c.Stack = Trim(body);
  // A header alone is what a run without a crash leaves, so it yields no record.
  if (c.Stack.empty()) return std::nullopt;
  // A run file's header is written before anything fails, so the error is the first line of the
  // body, for example "fatal error: signal 11".
  if (c.Kind == "fatal" && c.Error.empty()) {
    std::string_view rest = c.Stack;
    while (c.Error.empty() && !rest.empty()) {
      size_t nl = rest.find('\n');
      c.Error = Trim(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return c;
}

Store::Store(Options options) : o_(std::move(options)) {}

Store::~Store() {
  if (run_fd_ >= 0) ::close(run_fd_);
}

std::string Store::Dir() const { return o_.dir ? o_.dir() : ""; }

int64_t Store::NowMillis() {
  runtime::Clock& clock = o_.clock ? *o_.clock : runtime::SystemClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

velkor::Error Store::Start(const std::string& app_version, const std::string& client_version) {
  std::lock_guard lock(mu_);
  // Already started: the first run file stays in use.
  if (run_fd_ >= 0) return {};
  dir_ = Dir();
  if (dir_.empty()) return ex::New("crashlog: no config dir");
  if (velkor::Error err = common::io::MakeOwnerOnlyDir(dir_)) return err;
  app_version_ = Trim(OneLine(app_version));
  client_version_ = Trim(OneLine(client_version));
  started_at_ = NowMillis();
  char name[96];
  // For example "run-1700000000000-4242.log", from the start time in milliseconds and the process
  // id.
  std::snprintf(name, sizeof name, "run-%lld-%d.log", static_cast<long long>(started_at_),
                o_.pid ? o_.pid : static_cast<int>(::getpid()));
  run_file_ = name;
  // Written directly: a crash must find the file where the name says.
  int fd = ::open((dir_ + "/" + run_file_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  common::io::kOwnerOnlyFileMode);
  if (fd < 0) return ex::Errno(errno);
  if (velkor::Error err = WriteAll(fd, Header("fatal", app_version_, client_version_, started_at_, ""))) {
    ::close(fd);
    return err;
  }
  auto set_output = o_.set_crash_output ? o_.set_crash_output : InstallCrashOutput;
  if (velkor::Error err = set_output(fd)) {
    ::close(fd);
    return err;
  }
  // Set last, so a Start that failed can be tried again.
  run_fd_ = fd;
  return {};
}

velkor::Error Store::WritePanic(const std::string& error, const std::string& stack) {
  std::string dir, app, client;
  int64_t started;
  {
    // Copies the fields and lets go of the lock before any file work.
    std::lock_guard lock(mu_);
    dir = dir_;
    app = app_version_;
    client = client_version_;
    started = started_at_;
  }
  if (dir.empty()) return ex::New("crashlog: not started");
  char name[96];
  std::snprintf(name, sizeof name, "panic-%lld-%d.log", static_cast<long long>(NowMillis()),
                o_.pid ? o_.pid : static_cast<int>(::getpid()));
  const std::string path = dir + "/" + name;
  // Written under a name that Pending never parses and renamed when complete, so a half-written
  // record is not taken for a real one.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, common::io::kOwnerOnlyFileMode);
  if (fd < 0) return ex::Errno(errno);
  velkor::Error err = WriteAll(fd, Header("panic", app, client, started, OneLine(error)) + stack);
  // A close error is reported only when the write itself went well.
  if (::close(fd) != 0 && !err) err = ex::Errno(errno);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ex::Errno(errno);
  return {};
}

std::vector<Crash> Store::Pending() {
  std::string dir, run_file;
  {
    std::lock_guard lock(mu_);
    dir = dir_;
    run_file = run_file_;
  }
  std::vector<Crash> out;
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  const int64_t now = NowMillis();
  const int64_t max_age = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxAge).count();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code dir_ec;
    // The current run file is skipped, as it is still open for this process. Leftover temporary
    // files are removed on the way.
    if (entry.is_directory(dir_ec) || name == run_file || !EndsWith(name, ".log")) {
      if (EndsWith(name, ".tmp")) fs::remove(entry.path(), dir_ec);
      continue;
    }
    auto record = ReadRecord(entry.path());
    // Covers damaged files, header-only run files and records older than kMaxAge, 720 hours or
    // 2592000000 milliseconds.
    if (!record || record->At < now - max_age) {
      fs::remove(entry.path(), dir_ec);
      continue;
    }
    record->Name = name;
    out.push_back(std::move(*record));
  }
  // Oldest first, so the surplus is at the front: with 23 records the first 3 are deleted and 20
  // are returned.
  std::sort(out.begin(), out.end(), [](const Crash& a, const Crash& b) { return a.At < b.At; });
  if (out.size() > kMaxRecords) {
    const size_t drop = out.size() - kMaxRecords;
    for (size_t i = 0; i < drop; i++) {
      std::error_code rm;
      fs::remove(fs::path(dir) / out[i].Name, rm);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return out;
}

void Store::Remove(const std::string& name) {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = dir_;
  }
  // Expects a bare file name as Pending returns it. Names with a separator are ignored.
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return;
  }
  std::error_code ec;
  fs::remove(fs::path(dir) / name, ec);
}

namespace {
std::string UserCrashDir() {
  std::string config = service::filemanager::UserConfigDir();
  return config.empty() ? "" : config + "/velkor/crashes";
}
Store& Default() {
  // Built on first use. The unset options fall back to the system clock, this process's id and
  // InstallCrashOutput.
  static Store store([] {
    Store::Options o;
    o.dir = UserCrashDir;
    return o;
  }());
  return store;
}
}  // namespace

std::string Dir() { return UserCrashDir(); }
velkor::Error Start(const std::string& app_version, const std::string& client_version) {
  return Default().Start(app_version, client_version);
}
velkor::Error WritePanic(const std::string& error, const std::string& stack) {
  return Default().WritePanic(error, stack);
}
std::vector<Crash> Pending() { return Default().Pending(); }
void Remove(const std::string& name) { Default().Remove(name); }

void SetTraceBack(const std::string& level) { no_frames.store(level == "none"); }

// Goes through the process-wide store, so before Start the handler can only print the error to
// standard error.
void RecordTaskPanics() {
  runtime::SetCrashHandler([](const std::string& task, const std::string& text) {
    if (Error err = WritePanic(text, "task " + task)) {
      std::fprintf(stderr, "Failed to save the crash: %s\n", err.Text().c_str());
    }
  });
}

}  // namespace velkor::crashlog
