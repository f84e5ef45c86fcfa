/*
 * Turns inotify events on folders into one delayed callback per changed path. Start maps each path
 * to a folder watch and a file name, then launches a thread running Read, which maps events back
 * to paths for Changed. Changed keeps a timer per path, and an expired timer posts a task that
 * runs the callback under mu. Close ends the reader before it shuts out timers and tasks.
 */
#include "tls/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::tls::internal {

struct FileWatcher::State {
  runtime::Clock* clock = nullptr;
  Callback callback;
  int inotify = -1;
  int wake = -1;
  std::thread reader;
  std::atomic<uint64_t> events{0};
  // folder watch descriptor -> (file name -> full path)
  std::map<int, std::map<std::string, std::string>> files;

  std::mutex mu;  // guards open and timers; held while the callback runs
  bool open = true;
  std::map<std::string, std::shared_ptr<runtime::Timer>> timers;

  void Changed(const std::string& path, const std::shared_ptr<State>& self) {
    events.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu);
    if (!open) return;
    auto& t = timers[path];
    // Further changes push the waiting timer back: writes at 0, 40 and 90 ms give one callback
    // near 190 ms. When Reset returns false, a new timer takes its place.
    if (t && t->Reset(kSettleTime)) return;
    // Weak, since the state owns this timer through timers and a shared pointer would close a
    // cycle.
    std::weak_ptr<State> weak = self;
    t = runtime::Timer::AfterFunc(*clock, kSettleTime, [weak, path] {
      // The clock's thread only hands the call on.
      runtime::Go(
          [weak, path] {
            // Declared before lock, so mu is unlocked before this reference is dropped. The
            // callback must not call Close, which locks mu as well.
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard lock(s->mu);
            if (s->open) s->callback(path);
          },
          {"tls-reload", runtime::kSmallStack});
    });
  }

  void Read(const std::shared_ptr<State>& self) {
    alignas(inotify_event) char buf[4096];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + i);
        // Records vary in length: a 16-byte head with len 16 moves i by 32.
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Without a name the event concerns the folder itself or a queue overflow.
        if (ev->len == 0) continue;
        auto folder = files.find(ev->wd);
        if (folder == files.end()) continue;
        auto file = folder->second.find(ev->name);
        if (file != folder->second.end()) Changed(file->second, self);
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(const std::vector<std::string>& paths, Callback callback,
                                                        runtime::Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  s->callback = std::move(callback);
  s->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->inotify < 0) return common::exceptions::SyscallError("inotify_init1", errno);
  s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) {
    int e = errno;
    ::close(s->inotify);
    return common::exceptions::SyscallError("eventfd", e);
  }
  auto fail = [&](int e, const std::string& what) -> Error {
    ::close(s->inotify);
    ::close(s->wake);
    return common::exceptions::Cause(common::exceptions::Errno(e), what);
  };
  for (const auto& path : paths) {
    auto slash = path.rfind('/');
    // "/a/b.pem" gives folder "/a", "/b.pem" gives "/", and "b.pem" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A folder watch survives a file being replaced by rename. Adding the same folder again
    // returns the same descriptor, so its files share one map.
    int wd = inotify_add_watch(s->inotify, folder.c_str(),
                               IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB);
    if (wd < 0) return fail(errno, "watch " + folder);
    s->files[wd][name] = path;
  }
  std::weak_ptr<State> weak = s;
  s->reader = std::thread([raw = s.get(), weak] {
    // The state outlives the thread: Close joins it before letting go.
    if (auto self = weak.lock()) {
      std::shared_ptr<State> keep = self;
      self.reset();
      raw->Read(keep);
    }
  });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(s)));
}

FileWatcher::~FileWatcher() { Close(); }

void FileWatcher::Close() {
  if (!state_) return;
  uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  // Once joined, the reader can add no timer and no longer uses the descriptors closed below.
  if (state_->reader.joinable()) state_->reader.join();
  {
    // Taking mu waits out a running callback; a task that comes later finds open false.
    std::lock_guard lock(state_->mu);
    state_->open = false;
    for (auto& [path, t] : state_->timers) t->Stop();
    state_->timers.clear();
  }
  ::close(state_->inotify);
  ::close(state_->wake);
  state_.reset();
}

uint64_t FileWatcher::Events() const { return state_ ? state_->events.load() : 0; }

}  // namespace velkor::tls::internal
