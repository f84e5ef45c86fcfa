/*
 * Turns rtnetlink messages into interface and route change callbacks. Each registration is one
 * heap-allocated Notifier whose address serves as the handle; Start opens its socket and starts
 * its reader thread, which loops in Run and passes messages to Deliver. Cancel wakes that thread
 * through an eventfd, joins it and frees the object, so a handle is good for one successful
 * Cancel.
 */
#include "tun/internal/winipcfg/notify_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/winerror/winerror.h"
#include "tun/internal/winipcfg/linux_rtnl.h"

namespace velkor::tun::internal::winipcfg::notify {

namespace winerror = common::winerror;

namespace {

// Either interfaceFn or routeFn is set, and that choice decides how messages are parsed. The
// fields are filled before the reader starts and not changed afterwards, so they need no lock.
struct Notifier {
  netlink::Socket socket;
  int wake = -1;
  AddressFamily family = AFUnspec;
  InterfaceChangeFn interfaceFn = nullptr;
  RouteChangeFn routeFn = nullptr;
  void* ctx = nullptr;
  std::thread reader;

  ~Notifier() {
    if (wake >= 0) close(wake);
  }

  bool Wanted(AddressFamily f) const { return family == AFUnspec || family == f; }

  void Deliver(const nlmsghdr* m, std::map<uint32_t, rtnl::Link>& links, bool& haveLinks) {
    auto load = [&] {
      // The link table is fetched at the first message that needs it and then kept for the rest of
      // the batch.
      if (!haveLinks) links = rtnl::LinkMap(), haveLinks = true;
    };
    if (routeFn != nullptr) {
      load();
      MibIPforwardRow2 row;
      if (!rtnl::ParseRoute(m, links, &row) || !Wanted(row.DestinationPrefix.RawPrefix.Family)) return;
      routeFn(ctx, &row, m->nlmsg_type == RTM_NEWROUTE ? MibAddInstance : MibDeleteInstance);
      return;
    }
    MibIPInterfaceRow row;
    MibNotificationType type = MibParameterNotification;
    rtnl::Link link;
    if (rtnl::ParseLink(m, &link)) {
      // A link message has no address family and is reported as IPv4. A registration for IPv6
      // alone therefore hears of address changes only.
      if (!Wanted(AFInet)) return;
      row.Family = AFInet;
      row.InterfaceLUID = link.Luid();
      row.InterfaceIndex = link.index;
      row.NLMTU = link.mtu;
      row.Connected = link.OperStatus() == IfOperStatusUp;
      if (m->nlmsg_type == RTM_DELLINK) type = MibDeleteInstance;
    } else {
      // Added and removed addresses both go out as a parameter change of the interface, with just
      // family, LUID and index filled in.
      load();
      MibUnicastIPAddressRow addr;
      if (!rtnl::ParseAddress(m, links, &addr) || !Wanted(addr.Address.Family)) return;
      row.Family = addr.Address.Family;
      row.InterfaceLUID = addr.InterfaceLUID;
      row.InterfaceIndex = addr.InterfaceIndex;
    }
    interfaceFn(ctx, &row, type);
  }

  // A lost batch (receive buffer overrun) still tells the listeners that
  // something changed.
  void DeliverOverrun() {
    if (routeFn != nullptr) {
      MibIPforwardRow2 row;
      routeFn(ctx, &row, MibParameterNotification);
    } else {
      MibIPInterfaceRow row;
      interfaceFn(ctx, &row, MibParameterNotification);
    }
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{socket.Fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is checked first, so a cancel wins over notices still waiting in the
      // socket.
      if (fds[1].revents != 0) return;
      // A fresh map for each batch keeps names and indexes from an earlier state of the links out
      // of later rows.
      std::map<uint32_t, rtnl::Link> links;
      bool haveLinks = false;
      int err = socket.ReadNotices([&](const nlmsghdr* m) { Deliver(m, links, haveLinks); });
      if (err == ENOBUFS) DeliverOverrun();
      else if (err != 0 && err != EINTR && err != EAGAIN) return;
    }
  }
};

// Takes ownership of n: it is deleted on failure, and *handle is written only on success.
uint32_t Start(Notifier* n, unsigned groups, bool initial, NotificationHandle* handle) {
  // The socket is made here, so it belongs to the caller's namespace.
  if (int err = n->socket.Open(groups)) {
    delete n;
    return rtnl::WinCode(err);
  }
  n->wake = eventfd(0, EFD_CLOEXEC);
  if (n->wake < 0) {
    delete n;
    return winerror::kErrorGenFailure;
  }
  // The initial call runs on the caller's thread with a null row, before the reader exists, so it
  // cannot overlap with a change callback.
  if (initial) {
    if (n->routeFn != nullptr) {
      n->routeFn(n->ctx, nullptr, MibInitialNotification);
    } else {
      n->interfaceFn(n->ctx, nullptr, MibInitialNotification);
    }
  }
  // From here on the function may run, possibly before *handle has been written.
  n->reader = std::thread([n] { n->Run(); });
  *handle = reinterpret_cast<NotificationHandle>(n);
  return 0;
}

}  // namespace

uint32_t StartInterfaces(AddressFamily family, InterfaceChangeFn fn, void* ctx, bool initial, NotificationHandle* handle) {
  auto* n = new Notifier;
  n->family = family;
  n->interfaceFn = fn;
  n->ctx = ctx;
  return Start(n, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, initial, handle);
}

uint32_t StartRoutes(AddressFamily family, RouteChangeFn fn, void* ctx, bool initial, NotificationHandle* handle) {
  auto* n = new Notifier;
  n->family = family;
  n->routeFn = fn;
  n->ctx = ctx;
  return Start(n, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, initial, handle);
}

uint32_t Cancel(NotificationHandle handle) {
  auto* n = reinterpret_cast<Notifier*>(handle);
  if (n == nullptr) return winerror::kErrorInvalidHandle;
  uint64_t one = 1;
  if (write(n->wake, &one, sizeof one) != sizeof one) return winerror::kErrorGenFailure;
  // The join must come before the delete, because the reader uses the object until it returns and
  // destroying a joinable std::thread ends the process.
  n->reader.join();
  delete n;
  return 0;
}

}  // namespace velkor::tun::internal::winipcfg::notify
