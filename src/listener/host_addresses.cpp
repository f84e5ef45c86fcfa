#include "listener/host_addresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace velkor::listener {

namespace {

using List = std::vector<common::netip::Addr>;

// Without a netlink socket the list is read again by the first lookup that
// finds it older than this.
constexpr runtime::Duration kUnwatchedAge = std::chrono::seconds(1);

std::optional<List> ReadAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  List out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.push_back(common::netip::Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.push_back(common::netip::Addr::From16(b).Unmap());
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class Watch {
 public:
  // Made once and never destroyed: its thread reads it for the process's life.
  static Watch& Get() {
    static Watch* watch = new Watch();
    return *watch;
  }

  // The current list as this thread holds it: valid until the thread's
  // next call. A thread whose list is current takes no lock and touches no
  // shared count.
  const List& Current() {
    struct Held {
      uint64_t version = 0;
      std::shared_ptr<const List> list;
    };
    thread_local Held held;
    if (!watched_) RefreshIfOld();
    uint64_t version = version_.load(std::memory_order_acquire);
    if (!held.list || held.version != version) {
      std::lock_guard lock(mu_);
      held.list = list_;
      held.version = version_.load(std::memory_order_relaxed);
    }
    return *held.list;
  }

 private:
  Watch() {
    // Subscribed before the first read, so no change falls between the two.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
      sockaddr_nl at{};
      at.nl_family = AF_NETLINK;
      at.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    Publish(ReadAddresses().value_or(List{}));
    if (fd_ < 0) return;
    watched_ = true;
    if (runtime::TryGo([this] { Run(); }, runtime::TaskOptions{.name = "host-addrs", .stack_size = runtime::kSmallStack})) {
      watched_ = false;
    }
  }

  void Run() {
    std::array<char, 16384> buf;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: notices were lost, which is a change as well.
      if (n < 0 && errno != ENOBUFS) break;
      while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      if (auto list = ReadAddresses()) Publish(std::move(*list));
    }
    watched_ = false;
  }

  void RefreshIfOld() {
    std::lock_guard lock(refresh_mu_);
    auto now = runtime::SystemClock().Now();
    if (now - read_at_.load() < kUnwatchedAge) return;
    read_at_.store(now);
    if (auto list = ReadAddresses()) Publish(std::move(*list));
  }

  void Publish(List list) {
    auto shared = std::make_shared<const List>(std::move(list));
    std::lock_guard lock(mu_);
    list_ = std::move(shared);
    version_.fetch_add(1, std::memory_order_release);
  }

  int fd_ = -1;
  std::atomic<bool> watched_{false};
  std::mutex refresh_mu_;
  std::atomic<runtime::MonoTime> read_at_{runtime::SystemClock().Now()};
  std::mutex mu_;
  std::shared_ptr<const List> list_;  // guarded by mu_
  std::atomic<uint64_t> version_{0};
};

}  // namespace

void WatchHostAddresses() { (void)Watch::Get(); }

bool IsHostAddress(const common::netip::Addr& a) {
  if (!a.IsValid()) return false;
  const common::netip::Addr plain = a.Unmap().WithZone("");
  const List& list = Watch::Get().Current();
  return std::binary_search(list.begin(), list.end(), plain);
}

std::vector<common::netip::Addr> HostAddresses() { return Watch::Get().Current(); }

}  // namespace velkor::listener
