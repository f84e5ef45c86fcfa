// The replies of many flows, read by one task: every socket readable in a
// round is read in batches (recvmmsg) and each datagram goes to its flow, so a
// flow needs no download task of its own and a round of replies costs one
// wake-up instead of one per datagram. Each round is a write round
// (common/network/write_round.h): the replies it makes leave together.
// Another busy task may host the rounds (common/network/side_poll.h): the
// relay's datagram reader runs them between its own reads, so a game reply
// wakes no second thread.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/buf/buffer.h"
#include "common/exceptions/error.h"
#include "common/ioloop/loop.h"
#include "common/metadata/addr.h"
#include "common/network/read_wait.h"
#include "common/network/side_poll.h"
#include "common/socket/socket.h"

namespace velkor::route::connection {

class DownloadPoller final : public common::network::SidePoll {
 public:
  // Takes one datagram and the address it came from; an error ends the watch.
  using Deliver = std::function<Error(common::buf::BufferPtr, const common::metadata::Socksaddr&)>;
  // Runs once, on the poller's task, when the watch ends: a read or delivery
  // error, or the Unwatch that ended it. The socket is no longer read then.
  using End = std::function<void(const Error&)>;

  // The process's poller (started on first use); null when it cannot start.
  static DownloadPoller* Shared();
  // The poller of an I/O loop: its sockets are watched by that loop, whose
  // thread reads them and delivers, so a flow of a connection on the loop
  // is served where the connection is, with no thread of its own.
  static DownloadPoller* On(common::ioloop::Loop& loop);
  // The loop's poller when ctx names a loop (common::ioloop::WithLoop), else the
  // shared one.
  static DownloadPoller* For(const runtime::Context& ctx);

  // Reads socket until the watch ends. peer: the address each datagram is
  // reported from (a connected socket); none: each one's own source. 0 when
  // the socket cannot be watched (closed, or the poller failed).
  uint64_t Watch(std::shared_ptr<common::socket::UDPConn> socket, std::optional<common::metadata::Socksaddr> peer,
                 common::network::ReadWaitOptions options, Deliver deliver, End end);
  // Ends a watch with err (its End runs on the poller's task); a no-op for one
  // that ended already. Safe from any thread and under other locks.
  void Unwatch(uint64_t id, Error err);

  // SidePoll: while a host holds the rounds, the poller's task is parked.
  bool Claim() override;
  int Fd() const override { return epoll_; }
  bool RunOnce() override;
  void Release() override;

 private:
  struct Entry final : common::ioloop::Watcher {
    Entry(DownloadPoller* poller, uint64_t id, std::shared_ptr<common::socket::UDPConn> socket,
          std::optional<common::metadata::Socksaddr> peer, common::network::ReadWaitOptions options, Deliver deliver,
          End end)
        : poller(poller),
          id(id),
          socket(std::move(socket)),
          peer(std::move(peer)),
          options(options),
          deliver(std::move(deliver)),
          end(std::move(end)) {}
    // On a loop: its socket is readable.
    void OnEvents(uint32_t) override;
    DownloadPoller* const poller;
    const uint64_t id;
    std::shared_ptr<common::socket::UDPConn> socket;
    std::optional<common::metadata::Socksaddr> peer;
    common::network::ReadWaitOptions options;
    Deliver deliver;
    End end;
    uint64_t watch = 0;  // the loop's id of its watch
    bool watched = false;
  };

  DownloadPoller(int epoll, int wake) : epoll_(epoll), wake_(wake) {}
  explicit DownloadPoller(common::ioloop::Loop& loop) : epoll_(-1), wake_(-1), loop_(&loop) {}
  void Run();
  // Handles what one epoll_wait returned; under turn_mu_.
  void Round(const epoll_event* events, int n);
  // One batch off entry's socket; an error ends the watch.
  Error ReadBatch(Entry& entry);
  void Finish(uint64_t id, const Error& err);

  const int epoll_;
  const int wake_;
  common::ioloop::Loop* const loop_ = nullptr;  // a loop's poller: its loop watches the sockets
  std::mutex mu_;
  uint64_t next_id_ = 1;                              // guarded by mu_
  std::map<uint64_t, std::unique_ptr<Entry>> entries_;  // guarded by mu_; erased on the task only
  std::vector<std::pair<uint64_t, Error>> ending_;      // guarded by mu_
  // One round at a time, the task's or the host's; hosted_ parks the task.
  std::mutex turn_mu_;
  std::condition_variable unhosted_;
  bool hosted_ = false;  // guarded by turn_mu_
  // The rounds' read area: one slot per datagram of a batch.
  std::vector<uint8_t> area_;  // used under turn_mu_
};

}  // namespace velkor::route::connection
