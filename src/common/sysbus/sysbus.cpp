/*
 * Talks to systemd-resolved and logind through sd-bus. Each resolver function opens a connection
 * of its own, builds one message, waits for the answer and closes again, so these calls share no
 * state. Sleep notices work differently: a Watch keeps its connection open and gives it to one
 * thread, which passes signals to the handler until an eventfd tells it to stop. sd-bus reports
 * failure as a negative errno, which is turned into an Error here.
 */
#include "common/sysbus/sysbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/exceptions/exceptions.h"

namespace velkor::common::sysbus {

namespace exceptions = common::exceptions;

namespace {

constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// One connection per call: the calls are rare and sd-bus connections are not
// shared between threads.
struct Bus {
  sd_bus* b = nullptr;
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Accepts null, so a Bus that never opened needs no special case.
  ~Bus() { sd_bus_flush_close_unref(b); }
};

Error Open(Bus* bus) {
  if (int r = sd_bus_open_system(&bus->b); r < 0) {
    // Leaves nothing for the destructor to close after a failed open.
    bus->b = nullptr;
    return exceptions::New("system bus: ", std::strerror(-r));
  }
  return {};
}

// Prefers the name and message the other side sent, such as an access refusal, and falls back to
// the errno when the call failed without them.
Error CallError(const char* what, int r, const sd_bus_error& e) {
  if (sd_bus_error_is_set(&e)) return exceptions::New(what, ": ", e.name, ": ", e.message ? e.message : "");
  return exceptions::New(what, ": ", std::strerror(-r));
}

// Sends a built call and waits for its answer.
Error Send(sd_bus* bus, sd_bus_message* m, const char* what) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, m, 5'000'000 /* µs */, &e, &reply);
  // The text has to be built before the error is freed below, since it reads the error's strings.
  Error err = r < 0 ? CallError(what, r, e) : Error{};
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  return err;
}

// A resolver call whose arguments `append` adds after the link index.
template <typename F>
Error ResolverCall(const char* method, int ifindex, F&& append) {
  // Declared before the message, so the connection outlives it.
  Bus bus;
  if (Error err = Open(&bus)) return err;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus.b, &m, kResolve, kResolvePath, kResolveManager, method);
  // A negative index means the method takes no link argument, as with FlushCaches.
  if (r >= 0 && ifindex >= 0) r = sd_bus_message_append(m, "i", ifindex);
  // `append` returns a negative errno to stop the call from being sent; a failure in an earlier
  // step skips it.
  if (r >= 0) r = append(m);
  Error err = r < 0 ? exceptions::New("resolver: ", method, ": ", std::strerror(-r))
                    : Send(bus.b, m, (std::string("resolver: ") + method).c_str());
  sd_bus_message_unref(m);
  return err;
}

class Watch final : public SleepWatch {
 public:
  explicit Watch(std::function<void(bool)> handler) : handler_(std::move(handler)) {}

  // The order matters: wake the thread, join it, and only then release the slot and eventfd it was
  // using. bus_ goes last, as a member. The handler must not destroy its own watch, because the
  // thread would then join itself.
  ~Watch() override {
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    // Not joinable when Start failed before creating the thread.
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    if (wake_ >= 0) close(wake_);
  }

  Error Start() {
    if (Error err = Open(&bus_)) return err;
    // Registered before the thread exists, so a signal sent after Start returns is not missed.
    int r = sd_bus_match_signal(bus_.b, &slot_, kLogin, kLoginPath, kLoginManager, "PrepareForSleep", &Watch::OnSignal,
                                this);
    if (r < 0) return exceptions::New("sleep notices: ", std::strerror(-r));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return exceptions::New("sleep notices: ", std::strerror(errno));
    // The last step, because Run uses the bus and the eventfd without any lock.
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return exceptions::New("sleep notices: ", e.what());
    }
    return {};
  }

 private:
  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    // An int, not a bool: sd-bus stores a "b" value in an int.
    int sleeping = 0;
    // An unreadable signal is skipped, and the watch goes on.
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    static_cast<Watch*>(self)->handler_(sleeping != 0);
    return 0;
  }

  void Run() {
    for (;;) {
      int r;
      // Empties sd-bus's own queue before sleeping; poll sees only the socket and wouldn't wake
      // for messages already read from it.
      while ((r = sd_bus_process(bus_.b, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away: no more notices
      pollfd fds[2] = {{sd_bus_get_fd(bus_.b), static_cast<short>(sd_bus_get_events(bus_.b)), 0}, {wake_, POLLIN, 0}};
      uint64_t usec = 0;
      int timeout = -1;
      // With a timeout pending in sd-bus, wakes after 1000 ms so that it gets processed; otherwise
      // sleeps until one of the descriptors is ready.
      if (sd_bus_get_timeout(bus_.b, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      // The destructor wrote to the eventfd. After EINTR, revents is still 0 and the loop goes
      // round.
      if (fds[1].revents) return;
    }
  }

  std::function<void(bool)> handler_;
  Bus bus_;
  sd_bus_slot* slot_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

// Asks the bus daemon, not the resolver. An unreachable bus or a failed call counts as not
// running.
bool ResolverRunning() {
  Bus bus;
  if (Open(&bus)) return false;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  int r = sd_bus_call_method(bus.b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &e, &reply, "s", kResolve);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  return r >= 0 && owned != 0;
}

Error FlushResolverCaches() {
  return ResolverCall("FlushCaches", -1, [](sd_bus_message*) { return 0; });
}

Error SetLinkDNS(int ifindex, const std::vector<LinkServer>& servers) {
  return ResolverCall("SetLinkDNS", ifindex, [&](sd_bus_message* m) {
    // The argument is an array of (family, address bytes) pairs. Once r is negative the remaining
    // steps are skipped, so the first failure is the one returned. An empty list still sends an
    // empty array.
    int r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", s.family);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.address.data(), s.address.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Error SetLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) {
  return ResolverCall("SetLinkDomains", ifindex, [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const auto& d : domains) {
      if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.name.c_str(), static_cast<int>(d.routing_only));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Error RevertLink(int ifindex) {
  return ResolverCall("RevertLink", ifindex, [](sd_bus_message*) { return 0; });
}

Result<std::unique_ptr<SleepWatch>> WatchSleep(std::function<void(bool)> handler) {
  auto w = std::make_unique<Watch>(std::move(handler));
  // On failure, w's destructor releases whatever Start had already set up.
  if (Error err = w->Start()) return err;
  return std::unique_ptr<SleepWatch>(std::move(w));
}

}  // namespace velkor::common::sysbus
