/*
 * Keeps lists of open stream and packet connections with their addresses, so that callers can look
 * an address up or close the lot. Admitting a connection first runs the memory check, which may
 * close everything and refuse the newcomer; otherwise the caller gets a wrapper or a callback that
 * unregisters it. Streams, packet connections and pending destinations each have their own lock,
 * taken shared for lookups and exclusively for changes.
 */
#include "common/conntrack/tracker.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "service/registry.h"

namespace velkor::common::conntrack {

namespace {

constexpr auto kKillerCheckInterval = std::chrono::seconds(3);
constexpr auto kFreeMemoryDelay = std::chrono::seconds(1);

AddrPort AddrPortOf(const metadata::Socksaddr& s) { return AddrPort{s.Addr, s.Port}; }

int64_t Nanos(runtime::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Multiplies the second field of statm, resident pages, by the page size: 1000 pages of 4096 bytes
// give 4096000. A failed read gives 0, which is above no limit, so KillerCheck then reports no
// error.
uint64_t ReadResidentMemory() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// options_ is declared before clock_ and so is initialized first; clock_ must read options_, as
// the parameter has been moved from by then. A Clock passed in is kept by reference and must
// outlive the tracker.
DefaultTracker::DefaultTracker(TrackerOptions options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : runtime::SystemClock()),
      killer_last_check_(std::numeric_limits<int64_t>::min()) {}

// The constructor is private, which rules out make_shared. A shared_ptr must own the object
// because registration calls shared_from_this.
std::shared_ptr<DefaultTracker> DefaultTracker::New(TrackerOptions options) {
  return std::shared_ptr<DefaultTracker>(new DefaultTracker(std::move(options)));
}

std::function<void()> DefaultTracker::RegisterConn(const std::shared_ptr<network::Conn>& conn) {
  AddrPort local = AddrPortOf(conn->LocalAddr());
  x::list::ElementRef<std::shared_ptr<network::Conn>> element;
  {
    std::unique_lock lock(conn_access_);
    element = conn_list_.PushBack(conn);
    conn_address_[local] = AddrPortOf(conn->RemoteAddr());
  }
  // The closure owns the tracker, so a late unregistration still finds its locks and lists alive.
  std::shared_ptr<DefaultTracker> self = shared_from_this();
  return [self, element, local] {
    std::unique_lock lock(self->conn_access_);
    self->conn_address_.erase(local);
    self->conn_list_.Remove(element.get());
  };
}

std::function<void()> DefaultTracker::RegisterPacketConn(const std::shared_ptr<AbstractPacketConn>& conn) {
  AddrPort local = AddrPortOf(conn->LocalAddr());
  x::list::ElementRef<std::shared_ptr<AbstractPacketConn>> element;
  {
    std::unique_lock lock(packet_conn_access_);
    element = packet_conn_list_.PushBack(conn);
    packet_conn_address_.insert(local);
  }
  std::shared_ptr<DefaultTracker> self = shared_from_this();
  return [self, element, local] {
    std::unique_lock lock(self->packet_conn_access_);
    self->packet_conn_address_.erase(local);
    self->packet_conn_list_.Remove(element.get());
  };
}

namespace {

// Runs fn once; a second caller waits for the first to finish.
CloseCallback Once(std::function<void()> fn) {
  // std::function copies its target and a once_flag cannot be copied, so the flag is shared: all
  // copies of the callback count as one.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)](const Error&) { std::call_once(*flag, fn); };
}

}  // namespace

Result<std::shared_ptr<network::Conn>> DefaultTracker::NewConn(std::shared_ptr<network::Conn> conn) {
  // The check comes before registration, so its close-all does not reach this connection and it
  // has to be closed here.
  if (Error e = KillerCheck()) {
    (void)conn->Close();
    return e;
  }
  return std::shared_ptr<network::Conn>(std::make_shared<Conn>(conn, RegisterConn(conn)));
}

Result<CloseCallback> DefaultTracker::NewConnEx(std::shared_ptr<network::Conn> conn) {
  if (Error e = KillerCheck()) {
    (void)conn->Close();
    return e;
  }
  return Once(RegisterConn(conn));
}

Result<std::shared_ptr<network::PacketConn>> DefaultTracker::NewPacketConn(std::shared_ptr<network::PacketConn> conn) {
  if (Error e = KillerCheck()) {
    (void)conn->Close();
    return e;
  }
  return std::shared_ptr<network::PacketConn>(std::make_shared<PacketConn>(conn, RegisterPacketConn(conn)));
}

Result<CloseCallback> DefaultTracker::NewPacketConnEx(std::shared_ptr<AbstractPacketConn> conn) {
  if (Error e = KillerCheck()) {
    (void)conn->Close();
    return e;
  }
  return Once(RegisterPacketConn(conn));
}

bool DefaultTracker::CheckConn(const AddrPort& local, const AddrPort& remote) {
  std::shared_lock lock(conn_access_);
  // find is used because operator[] would insert under a shared lock.
  auto it = conn_address_.find(local);
  return (it == conn_address_.end() ? AddrPort{} : it->second) == remote;
}

bool DefaultTracker::CheckPacketConn(const AddrPort& local) {
  std::shared_lock lock(packet_conn_access_);
  return packet_conn_address_.count(local) != 0;
}

// Equal destinations get separate entries: after two adds, one removal still leaves
// CheckDestination true.
std::function<void()> DefaultTracker::AddPendingDestination(const AddrPort& destination) {
  x::list::ElementRef<AddrPort> element;
  {
    std::unique_lock lock(pending_access_);
    element = pending_list_.PushBack(destination);
  }
  std::shared_ptr<DefaultTracker> self = shared_from_this();
  return [self, element] {
    std::unique_lock lock(self->pending_access_);
    self->pending_list_.Remove(element.get());
  };
}

bool DefaultTracker::CheckDestination(const AddrPort& destination) {
  std::shared_lock lock(pending_access_);
  for (auto* e = pending_list_.Front(); e != nullptr; e = e->Next()) {
    if (e->Value == destination) return true;
  }
  return false;
}

Error DefaultTracker::KillerCheck() {
  if (!options_.KillerEnabled) return {};
  int64_t now = Nanos(clock_.Now());
  int64_t last = killer_last_check_.load(std::memory_order_relaxed);
  int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kKillerCheckInterval).count();
  // The marker is tested first because subtracting INT64_MIN from a non-negative time would
  // overflow. Exactly 3 s after the last measurement counts as due; at 2.9 s the call returns no
  // error without measuring.
  if (last != std::numeric_limits<int64_t>::min() && now - last < interval) return {};
  killer_last_check_.store(now, std::memory_order_relaxed);
  uint64_t held = options_.ReadMemory ? options_.ReadMemory() : ReadResidentMemory();
  if (held <= options_.MemoryLimit) return {};
  Close();
  // Captured by value below, so the delayed release does not depend on the tracker still existing.
  std::function<void()> free_memory = options_.FreeMemory ? options_.FreeMemory : [] { (void)malloc_trim(0); };
  // The timer callback must be brief: the release runs on a task of its own.
  clock_.Schedule(clock_.Now() + kFreeMemoryDelay, [free_memory] { runtime::Go(free_memory); });
  return exceptions::New("out of memory");
}

int64_t DefaultTracker::Count() {
  // Both locks are held so that the two lengths belong to one moment. Other methods here take one
  // at a time; code that needs both should keep this order.
  std::shared_lock conns(conn_access_);
  std::shared_lock packets(packet_conn_access_);
  return conn_list_.Len() + packet_conn_list_.Len();
}

// Closes the registered connections and empties the lists, but leaves the address tables alone:
// their entries go when the unregistrations run. Pending destinations are not touched.
void DefaultTracker::Close() {
  {
    std::unique_lock lock(conn_access_);
    for (auto* e = conn_list_.Front(); e != nullptr; e = e->Next()) (void)e->Value->Close();
    conn_list_.Init();
  }
  {
    std::unique_lock lock(packet_conn_access_);
    for (auto* e = packet_conn_list_.Front(); e != nullptr; e = e->Next()) (void)e->Value->Close();
    packet_conn_list_.Init();
  }
}

Conn::Conn(std::shared_ptr<network::Conn> conn, std::function<void()> unregister)
    : conn_(std::move(conn)), unregister_(std::move(unregister)) {}

Error Conn::Close() {
  // Unregistering comes before closing: once the socket is closed, a new connection can take its
  // local address, and a late erase would remove that one's table entry. Later calls skip this
  // step but still close the inner connection.
  std::call_once(once_, unregister_);
  return conn_->Close();
}

PacketConn::PacketConn(std::shared_ptr<network::PacketConn> conn, std::function<void()> unregister)
    : conn_(std::move(conn)), unregister_(std::move(unregister)) {}

Error PacketConn::Close() {
  std::call_once(once_, unregister_);
  return conn_->Close();
}

runtime::Context ContextWithDefaultTracker(const runtime::Context& ctx, bool killer_enabled, uint64_t memory_limit) {
  // An existing tracker wins even if the arguments differ from its settings.
  if (service::FromContext<Tracker>(ctx)) return ctx;
  TrackerOptions options;
  options.KillerEnabled = killer_enabled;
  options.MemoryLimit = memory_limit;
  return service::ContextWith<Tracker>(ctx, std::shared_ptr<Tracker>(DefaultTracker::New(options)));
}

}  // namespace velkor::common::conntrack
