/*
 * Carries rtnetlink requests and multicast notices over one libmnl socket. Open must succeed
 * before the other calls, as it sets the port and the receive buffer they share. A caller builds a
 * message with NewRequest, fills in the family header and passes it to Run, which matches replies
 * by sequence number and port.
 */
#include "tun/internal/winipcfg/netlink.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velkor::tun::internal::winipcfg::netlink {

namespace {
std::atomic<uint32_t> g_seq{1};

// Adapts the C callback to std::function. An empty function is allowed, and returning MNL_CB_OK
// keeps libmnl going through the batch.
int Each(const nlmsghdr* nlh, void* data) {
  auto* each = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
  if (*each) (*each)(nlh);
  return MNL_CB_OK;
}
}  // namespace

Socket::~Socket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int Socket::Open(unsigned groups) {
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket_ == nullptr) return errno;
  // On failure the socket stays in socket_ and the destructor closes it.
  if (mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) return errno;
  port_ = mnl_socket_get_portid(socket_);
  if (groups != 0) {
    // Large enough for a burst of route changes; an overrun is reported.
    int size = 1 << 20;
    setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  buffer_.resize((32 * 1024));
  return 0;
}

int Socket::Fd() const { return mnl_socket_get_fd(socket_); }

// The request needs NLM_F_ACK or a dump flag, because the loop ends on an acknowledgement, the end
// of a dump or an error.
int Socket::Run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each) {
  request->nlmsg_seq = g_seq.fetch_add(1);
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int r = mnl_cb_run(buffer_.data(), static_cast<size_t>(n), request->nlmsg_seq, port_, Each,
                       const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (r == MNL_CB_ERROR) return errno != 0 ? errno : EIO;
    if (r == MNL_CB_STOP) return 0;
  }
}

int Socket::ReadNotices(const std::function<void(const nlmsghdr*)>& each) {
  ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
  if (n < 0) return errno;
  // Zero for sequence and port turns off libmnl's matching, since notices answer no request.
  int r = mnl_cb_run(buffer_.data(), static_cast<size_t>(n), 0, 0, Each,
                     const_cast<std::function<void(const nlmsghdr*)>*>(&each));
  return r == MNL_CB_ERROR ? (errno != 0 ? errno : EIO) : 0;
}

nlmsghdr* NewRequest(char* buf, uint16_t type, uint16_t flags, size_t familyHeaderSize) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  void* extra = mnl_nlmsg_put_extra_header(nlh, familyHeaderSize);
  std::memset(extra, 0, familyHeaderSize);
  return nlh;
}

}  // namespace velkor::tun::internal::winipcfg::netlink
