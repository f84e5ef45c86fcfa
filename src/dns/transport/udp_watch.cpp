/*
 * Runs one epoll loop that serves many sockets. Add files a record under a new id and gives epoll
 * that id as the event's data, so an event leads back to its record. A record leaves when its read
 * returns true, or when End queues its id and wakes the loop through an eventfd. Both ways pass
 * through Take on the loop's task, which is why finish runs at most once. The mutex guards the
 * tables and is released before a callback runs.
 */
#include "dns/transport/udp_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::dns::transport {

namespace ex = common::exceptions;

struct DatagramWatch::State {
  int epoll = -1;
  int wake = -1;
  Error broken;  // set when the watch could not start
  std::mutex mu;
  uint64_t next_id = 1;                            // guarded by mu; 0 is the wake-up
  std::map<uint64_t, Watched> watched;              // guarded by mu
  std::vector<std::pair<uint64_t, Error>> ending;  // guarded by mu

  // Takes id out of the watch; its record, or none.
  std::optional<Watched> Take(uint64_t id) {
    // The socket leaves epoll before finish may close it, while its descriptor number still
    // belongs to this query.
    std::lock_guard lock(mu);
    auto it = watched.find(id);
    if (it == watched.end()) return std::nullopt;
    Watched w = std::move(it->second);
    watched.erase(it);
    (void)epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
    return w;
  }

  void Run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      int n = epoll_wait(epoll, events.data(), int(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; i++) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          // Reading resets the eventfd's counter; otherwise epoll would report it again at once.
          // Several End calls may share one wake-up, so the whole queue is taken.
          uint64_t count;
          (void)read(wake, &count, sizeof count);
          std::vector<std::pair<uint64_t, Error>> ends;
          {
            std::lock_guard lock(mu);
            ends.swap(ending);
          }
          for (auto& [end_id, why] : ends) {
            // finish runs without mu: FinishWaiting takes access_, which ExchangeAsync holds while
            // Add takes mu, and the opposite order could deadlock. An id queued twice finds no
            // record the second time.
            if (auto w = Take(end_id)) w->finish(why);
          }
          continue;
        }
        std::function<bool()> reader;
        {
          std::lock_guard lock(mu);
          auto it = watched.find(id);
          // An earlier event of the same batch may have ended this id. Ids are not reused, so a
          // stale event cannot reach another query.
          if (it == watched.end()) continue;
          reader = it->second.read;
        }
        if (!reader()) continue;
        if (auto w = Take(id)) w->finish(Error());
      }
    }
  }
};

DatagramWatch::DatagramWatch() : state_(new State()) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epoll < 0 || state_->wake < 0) {
    // Kept for Add to return. It is written only in this constructor, so Add reads it without the
    // lock.
    state_->broken = ex::Errno(errno);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &ev) != 0) {
    state_->broken = ex::Errno(errno);
    return;
  }
  State* s = state_;
  if (Error err = runtime::TryGo([s] { s->Run(); },
                                 runtime::TaskOptions{.name = "dns-udp-wait", .stack_size = runtime::kSmallStack})) {
    state_->broken = err;
  }
}

DatagramWatch& DatagramWatch::Shared() {
  // Never destroyed: its task reads it for the process's life.
  static DatagramWatch* watch = new DatagramWatch();
  return *watch;
}

Result<uint64_t> DatagramWatch::Add(Watched w) {
  if (state_->broken) return state_->broken;
  std::lock_guard lock(state_->mu);
  const uint64_t id = state_->next_id++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  const int fd = w.fd;
  state_->watched.emplace(id, std::move(w));
  // An event may fire at once, but the loop needs mu to look the id up and so waits until Add is
  // done.
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Error err = ex::Errno(errno);
    state_->watched.erase(id);
    return err;
  }
  return id;
}

void DatagramWatch::End(uint64_t id, Error why) {
  {
    std::lock_guard lock(state_->mu);
    // An id that is already over queues nothing and wakes nobody.
    if (!state_->watched.count(id)) return;
    state_->ending.emplace_back(id, std::move(why));
  }
  uint64_t one = 1;
  (void)write(state_->wake, &one, sizeof one);
}

size_t DatagramWatch::Watching() {
  std::lock_guard lock(state_->mu);
  return state_->watched.size();
}

}  // namespace velkor::dns::transport
