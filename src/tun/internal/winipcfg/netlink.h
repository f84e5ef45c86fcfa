// A short-lived rtnetlink socket over libmnl, opened in the calling thread's
// network namespace. Results are errno values (0 for success).
#pragma once

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace velkor::tun::internal::winipcfg::netlink {

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // groups: the RTMGRP_* bits to listen to (0 for requests only).
  int Open(unsigned groups = 0);
  int Fd() const;
  // Sends the request and hands every reply message to each until the
  // acknowledgement or the end of the dump.
  int Run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each = {});
  // Reads one batch of multicast messages (blocking).
  int ReadNotices(const std::function<void(const nlmsghdr*)>& each);

 private:
  mnl_socket* socket_ = nullptr;
  uint32_t port_ = 0;
  std::vector<char> buffer_;
};

// A request message in buf: header, then the family header of the given size.
nlmsghdr* NewRequest(char* buf, uint16_t type, uint16_t flags, size_t familyHeaderSize);

}  // namespace velkor::tun::internal::winipcfg::netlink
