// The accept loop both local servers share: the next connection, or none
// once their wake descriptor turns readable.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velkor::desktop::platform {

// The next connection on listen_fd, or -1 once wake_fd is readable or the
// wait fails for good.
inline int AcceptUntilWoken(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents) return -1;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
}

}  // namespace velkor::desktop::platform
