#include "listener/listener.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "adapter/router.h"
#include "common/exceptions/exceptions.h"
#include "common/ioloop/udp_batch.h"
#include "common/held.h"
#include "listener/control.h"
#include "listener/host_addresses.h"
#include "listener/internal.h"
#include "common/network/network.h"
#include "common/network/write_round.h"
#include "log/id.h"
#include "runtime/short_turns.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "service/registry.h"

namespace velkor::listener {

namespace {

using common::metadata::Socksaddr;

constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
constexpr auto kFullBackoffMax = std::chrono::milliseconds(100);
constexpr int kDefaultKeepAliveIdle = 600;
constexpr int kDefaultKeepAliveInterval = 75;
constexpr int kFastOpenQueue = 256;

std::optional<ReplySources::Local> PacketDestination(msghdr& msg) { return common::ioloop::PacketLocalAddr(msg); }

// Names from as msg's source address, in control (room for an in6_pktinfo).
void SetSource(msghdr& msg, uint8_t* control, const ReplySources::Local& from) {
  msg.msg_control = control;
  msg.msg_controllen = common::ioloop::PutLocalAddr(control, from);
}

// The sendmsg header of one datagram to `to`, with `from` as its source
// address when given. It points into itself and at `to`: neither moves.
struct OutDatagram {
  OutDatagram(common::io::ConstBytes p, const common::socket::Address& to, const ReplySources::Local* from)
      : iov{const_cast<uint8_t*>(p.data()), p.size()} {
    msg.msg_name = const_cast<sockaddr*>(to.Raw());
    msg.msg_namelen = to.Len();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (from) SetSource(msg, control, *from);
  }
  OutDatagram(const OutDatagram&) = delete;
  OutDatagram& operator=(const OutDatagram&) = delete;

  iovec iov;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
  msghdr msg{};
};

// One datagram to `to` with `from` as its source address.
common::io::IoResult SendFromLocal(common::socket::UDPConn& conn, common::io::ConstBytes p, const Socksaddr& to,
                           const ReplySources::Local& from) {
  auto address = common::socket::FromSocksaddr(to);
  if (!address.Ok()) return {0, address.Err()};
  OutDatagram out(p, *address, &from);
  common::io::IoResult result;
  Error werr = conn.Write([&](int fd) -> bool {
    ssize_t n;
    do {
      n = ::sendmsg(fd, &out.msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      result.err = common::exceptions::Errno(errno);
      return true;
    }
    result.n = static_cast<size_t>(n);
    return true;
  });
  if (werr) result.err = werr;
  return result;
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Accept failures that pass: the process or system is out of descriptors or
// memory for a moment.
bool TemporaryAcceptError(const Error& err) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM}) {
    if (common::exceptions::Is(err, common::exceptions::Errno(code))) return true;
  }
  return false;
}

// Receive errors that one outside datagram causes (an ICMP error queued on
// the socket, a datagram larger than the buffer): the socket stays usable.
bool PerDatagramError(const Error& err) {
  if (common::exceptions::Is(err, common::exceptions::ErrShortBuffer())) return true;
  for (int code : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EMSGSIZE, ECONNRESET, EHOSTDOWN, ENETDOWN}) {
    if (common::exceptions::Is(err, common::exceptions::Errno(code))) return true;
  }
  return false;
}

Result<common::socket::Address> ToAddress(const Socksaddr& s) { return common::socket::FromSocksaddr(s); }


}  // namespace

namespace {

// Batches a loop reads off its socket in one turn.
constexpr int kPortTurns = 8;

// The listener whose read task is handling a batch on this thread, or for
// which this thread's write round holds replies: they wait for the batch's
// or round's end and go out in one send call.
thread_local Listener* batching = nullptr;

}  // namespace



// A loop's socket of the listener: read by the loop, its replies batched
// and sent when the loop's round ends.
struct Listener::Port final : common::ioloop::Watcher, common::ioloop::RoundHook {
  Port(std::weak_ptr<Listener> owner, common::ioloop::Loop& loop, bool pktinfo)
      : owner(std::move(owner)), loop(&loop), writer(kReadBatch * 2, kLoopWriteSlot) {
    (void)pktinfo;
  }
  void OnEvents(uint32_t) override {
    if (auto l = owner.lock()) l->ReadPort(*this);
  }
  void OnRoundEnd() override { Flush(); }
  void Flush() {
    if (writer.Pending() == 0) return;
    Error err = conn->WithFd([&](int fd) { (void)writer.Flush(fd); });
    if (err) {
      (void)writer.Flush(-1);  // closed: nothing goes
      return;
    }
    if (int e = writer.TakeError()) {
      if (auto l = owner.lock(); l && l->options_.Logger && !l->shutdown_.load())
        l->options_.Logger->Error("udp listener write back: ", common::exceptions::Errno(e));
    }
  }
  // The largest reply that goes into the batch; larger ones are sent alone.
  static constexpr size_t kLoopWriteSlot = 2048;

  const std::weak_ptr<Listener> owner;
  common::ioloop::Loop* const loop;
  std::shared_ptr<common::socket::UDPConn> conn;
  uint64_t id = 0;
  bool watched = false;  // on the loop's thread
  std::unique_ptr<ReadSlots> slots;
  common::ioloop::BatchWriter writer;
  ReplySources sources{false};  // the loop's own: learned and read there only
};

size_t MaxConnections(const option::ListenOptions& o) {
  size_t wanted = o.MaxConnections > 0 ? o.MaxConnections : kDefaultMaxConnections;
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_cur == RLIM_INFINITY) return wanted;
  size_t room = fds.rlim_cur > kReservedDescriptors ? (fds.rlim_cur - kReservedDescriptors) / kDescriptorsPerConnection : 0;
  return std::clamp<size_t>(room, 1, wanted);
}

Listener::Listener(Options options)
    : options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : runtime::SystemClock()),
      max_connections_(listener::MaxConnections(options_.Listen)),
      max_per_source_(std::max<size_t>(1, max_connections_ / kSourceShareDivisor)),
      refused_log_(std::chrono::seconds(10), options_.Clock),
      accept_error_log_(std::chrono::seconds(10), options_.Clock) {}

std::shared_ptr<Listener> Listener::New(Options options) {
  return std::shared_ptr<Listener>(new Listener(std::move(options)));
}

Socksaddr Listener::BindAddr() const {
  common::netip::Addr addr = options_.Listen.Listen ? options_.Listen.Listen->addr : *common::netip::ParseAddr("127.0.0.1");
  return common::metadata::SocksaddrFrom(addr, options_.Listen.ListenPort);
}

std::string Listener::NetworkFor(std::string_view kind) const {
  Socksaddr bind = BindAddr();
  if (bind.Addr.Is4() && bind.Addr.IsUnspecified()) return std::string(kind) + "4";
  return std::string(kind);
}

common::control::Func Listener::Controls(std::string_view network, const Socksaddr& bind, bool udp) const {
  common::control::Func chain;
  const option::ListenOptions& o = options_.Listen;
  if (!o.BindInterface.empty() && !bind.Addr.IsLoopback() && !bind.Addr.IsMulticast()) {
    std::shared_ptr<common::control::InterfaceFinder> finder;
    if (auto nm = service::FromContext<adapter::NetworkManager>(options_.Context)) finder = nm->InterfaceFinder();
    chain = Append(chain, common::control::BindToInterface(finder, o.BindInterface, -1));
  }
  if (o.RoutingMark.value != 0) chain = Append(chain, common::control::RoutingMark(static_cast<int>(o.RoutingMark.value)));
  if (o.ReuseAddr) chain = Append(chain, ReuseAddr());
  if (udp && !o.UDPFragment.value_or(o.UDPFragmentDefault)) chain = Append(chain, DisableUDPFragment());
  (void)network;
  return chain;
}

common::socket::Setup Listener::SetupFor(std::string_view network, const Socksaddr& bind, bool udp) const {
  common::socket::Setup setup;
  common::control::Func chain = Controls(network, bind, udp);
  if (chain) {
    std::string net = ControlNetwork(network, bind.Addr.Is6()), address = bind.String();
    setup.control = [chain, net, address](common::network::RawConn& conn) { return chain(net, address, conn); };
  }
  return setup;
}

Result<std::shared_ptr<common::socket::TCPListener>> Listener::ListenTCP() {
  Socksaddr bind = BindAddr();
  std::string network = NetworkFor("tcp");
  common::socket::Setup setup = SetupFor(network, bind, false);
  int64_t keep_alive = options_.Listen.TCPKeepAlive.ns;
  if (keep_alive >= 0) {
    auto seconds = [](int64_t ns, int def) {
      return ns == 0 ? def : std::max<int>(1, static_cast<int>(ns / 1000000000));
    };
    setup.keep_alive_idle = seconds(keep_alive, kDefaultKeepAliveIdle);
    setup.keep_alive_interval = seconds(options_.Listen.TCPKeepAliveInterval.ns, kDefaultKeepAliveInterval);
  }
  int fast_open = options_.Listen.TCPFastOpen ? kFastOpenQueue : 0;
  auto address = ToAddress(bind);
  if (!address.Ok()) return address.Err();
  // The address in the text: "address already in use" alone does not say
  // which of several listeners failed.
  auto ln = ListenNetworkNamespace<std::shared_ptr<common::socket::TCPListener>>(
      options_.Listen.NetNs, [&]() -> Result<std::shared_ptr<common::socket::TCPListener>> {
        auto made = common::socket::ListenTCPWith(*address, setup, fast_open);
        if (!made.Ok()) return common::exceptions::Cause(made.Err(), "listen ", network, " ", bind.String());
        return made;
      });
  if (!ln.Ok()) return ln.Err();
  if (options_.Logger) options_.Logger->Info("tcp server started at ", common::socket::ToSocksaddr((*ln)->LocalAddress()).String());
  tcp_listener_ = *ln;
  return ln;
}

// One UDP socket of the listener: the receive buffer and the packet
// destinations as the options ask.
Result<std::shared_ptr<common::socket::UDPConn>> Listener::OpenUDP(const common::socket::Address& address, const common::socket::Setup& setup,
                                                           const std::string& network, const Socksaddr& bind) {
  auto conn = ListenNetworkNamespace<std::shared_ptr<common::socket::UDPConn>>(
      options_.Listen.NetNs, [&]() -> Result<std::shared_ptr<common::socket::UDPConn>> {
        auto made = common::socket::ListenUDPWith(address, address.Family(), setup);
        if (!made.Ok()) return common::exceptions::Cause(made.Err(), "listen ", network, " ", bind.String());
        return made;
      });
  if (!conn.Ok()) return conn.Err();
  if (options_.UDPReadBuffer > 0) {
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN;
    // without it SO_RCVBUF gives what the cap allows.
    const int bytes = options_.UDPReadBuffer;
    (void)(*conn)->Control([bytes](int fd) {
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      }
    });
  }
  if (options_.ReplyFromDestination && bind.Addr.IsUnspecified()) {
    // A dual-stack IPv6 socket reports IPv4 datagrams through IP_PKTINFO.
    const bool v6 = (*conn)->Family() == AF_INET6;
    int code = 0;
    Error err = (*conn)->Control([&](int fd) {
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
          (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)) {
        code = errno;
      }
    });
    if (!err && code != 0) err = common::exceptions::SyscallError("setsockopt", code);
    if (err) {
      (void)(*conn)->Close();
      return common::exceptions::Cause(err, "listen ", network, " ", bind.String(), ": packet destinations");
    }
    pktinfo_ = true;
  }
  return conn;
}

Result<std::shared_ptr<common::socket::UDPConn>> Listener::ListenUDP() {
  Socksaddr bind = BindAddr();
  std::string network = NetworkFor("udp");
  common::socket::Setup setup = SetupFor(network, bind, true);
  auto address = ToAddress(bind);
  if (!address.Ok()) return address.Err();
  const size_t loops = options_.Loops ? options_.Loops->Size() : 0;
  if (loops > 1) {
    // The port must be free: a port shared with another program's sockets
    // would split its clients with it. Probed without sharing, then shared
    // among this listener's own.
    if (bind.Port != 0) {
      auto probe = OpenUDP(*address, setup, network, bind);
      if (!probe.Ok()) return probe.Err();
      (void)(*probe)->Close();
    }
    auto caller = setup.control;
    setup.control = [caller](common::network::RawConn& conn) -> Error {
      if (caller) {
        if (Error e = caller(conn)) return e;
      }
      return common::control::Raw(conn, [](int fd) -> Error {
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
          return common::exceptions::SyscallError("SETSOCKOPT SO_REUSEPORT", errno);
        }
        return {};
      });
    };
  }
  auto conn = OpenUDP(*address, setup, network, bind);
  if (!conn.Ok()) return conn.Err();
  udp_conn_ = *conn;
  udp_addr_ = bind;
  if (options_.Loops) {
    // The others on the port the first got.
    auto bound = common::socket::FromSocksaddr((*conn)->LocalAddr());
    for (size_t i = 0; i < std::max<size_t>(loops, 1); i++) {
      auto port = std::make_shared<Port>(weak_from_this(), options_.Loops->At(i), pktinfo_);
      if (i == 0) {
        port->conn = *conn;
      } else {
        auto more = bound.Ok() ? OpenUDP(*bound, setup, network, bind) : Result<std::shared_ptr<common::socket::UDPConn>>(bound.Err());
        if (!more.Ok()) {
          for (auto& p : ports_) (void)p->conn->Close();
          ports_.clear();
          return more.Err();
        }
        port->conn = *more;
      }
      ports_.push_back(std::move(port));
    }
    if (ports_.size() > 1) SteerBySource(*ports_.front()->conn, ports_.size());
  }
  if (options_.Logger) options_.Logger->Info("udp server started at ", (*conn)->LocalAddr().String());
  return conn;
}

Error Listener::Start() {
  auto self = shared_from_this();
  if (Contains(options_.Network, "tcp")) {
    auto ln = ListenTCP();
    if (!ln.Ok()) return ln.Err();
    const size_t wanted = options_.Listen.MaxConnections > 0 ? options_.Listen.MaxConnections : kDefaultMaxConnections;
    if (options_.Logger && max_connections_ < wanted) {
      rlimit fds{};
      (void)::getrlimit(RLIMIT_NOFILE, &fds);
      options_.Logger->Warn("serving at most ", max_connections_, " connections at once, not ", wanted,
                            ": the descriptor limit is ", uint64_t(fds.rlim_cur));
    }
    if (Error err = runtime::TryGo([self] { self->LoopTCPIn(); }, runtime::TaskOptions{.name = "tcp-in"})) {
      (void)Close();
      return err;
    }
  }
  if (Contains(options_.Network, "udp")) {
    auto conn = ListenUDP();
    if (!conn.Ok()) return conn.Err();
    if (!options_.DisablePacketOutput) {
      if (Error err = runtime::TryGo([self] { self->LoopUDPOut(); }, runtime::TaskOptions{.name = "udp-out"})) {
        (void)Close();
        return err;
      }
    }
    if (!ports_.empty()) {
      // Each loop reads its own socket; no task of the listener's reads.
      for (auto& port : ports_) {
        port->loop->Post([port] {
          // Under the descriptor's reference: a Close meanwhile waits for it.
          (void)port->conn->Control(
              [&](int fd) { port->watched = !port->loop->Watch(fd, EPOLLIN, port.get(), &port->id); });
        });
      }
      return {};
    }
    if (Error err = runtime::TryGo([self] { self->LoopUDPIn(); }, runtime::TaskOptions{.name = "udp-in"})) {
      // The out task ends on the in task's signal.
      packet_outbound_closed_.Fire();
      (void)Close();
      return err;
    }
  }
  return {};
}

Error Listener::Close() {
  shutdown_.store(true);
  Error err;
  if (tcp_listener_) {
    if (Error e = tcp_listener_->Close()) err = e;
  }
  if (udp_conn_) {
    if (Error e = udp_conn_->Close()) err = e;
  }
  if (!ports_.empty()) {
    for (auto& port : ports_) {
      // Off its loop before it goes: the loop holds it by pointer.
      port->loop->Post([port] {
        if (port->watched) port->loop->Unwatch(port->id, -1);
        port->watched = false;
        port->Flush();
      });
      (void)port->conn->Close();
    }
    packet_outbound_closed_.Fire();
  }
  return err;
}

void Listener::LoopTCPIn() {
  runtime::Duration backoff{}, full_backoff{};
  for (;;) {
    auto conn = tcp_listener_->Accept();
    if (!conn.Ok()) {
      Error err = conn.Err();
      if (TemporaryAcceptError(err)) {
        // Out of descriptors comes back with every connection a flood
        // makes: a line per period, with the count of the rest.
        uint64_t held_back = 0;
        if (options_.Logger && accept_error_log_.Allow(&held_back)) {
          if (held_back > 0) {
            options_.Logger->Error(err, " (and ", held_back, " more since the last report)");
          } else {
            options_.Logger->Error(err);
          }
        }
        // Out of descriptors: wait for some to come back instead of spinning.
        backoff = backoff == runtime::Duration{} ? runtime::Duration(kAcceptBackoffMin)
                                                 : std::min<runtime::Duration>(backoff * 2, kAcceptBackoffMax);
        runtime::Sleep(clock_, backoff);
        continue;
      }
      if (shutdown_.load() && common::exceptions::IsClosed(err)) return;
      (void)tcp_listener_->Close();
      if (options_.Logger) options_.Logger->Error("tcp listener closed: ", err);
      return;
    }
    backoff = {};
    std::shared_ptr<common::network::Conn> accepted = *conn;
    adapter::InboundContext metadata;
    metadata.Source = accepted->RemoteAddr().Unwrap();
    metadata.OriginDestination = accepted->LocalAddr().Unwrap();
    runtime::Context ctx = log::ContextWithNewID(options_.Context);
    if (options_.Logger) options_.Logger->InfoContext(ctx, "inbound connection from ", metadata.Source.String());
    auto handler = options_.ConnectionHandler;
    if (!handler) {
      (void)accepted->Close();
      continue;
    }
    // Counted before the task exists, so that the bound holds however fast
    // connections come.
    if (active_.fetch_add(1) >= max_connections_) {
      active_.fetch_sub(1);
      Refuse(accepted, metadata.Source, common::exceptions::New("too many connections (", max_connections_, ")"));
      // Full: let the kernel's queue hold the next ones while slots free,
      // rather than accepting only to close them.
      full_backoff = full_backoff == runtime::Duration{} ? runtime::Duration(kAcceptBackoffMin)
                                                         : std::min<runtime::Duration>(full_backoff * 2, kFullBackoffMax);
      runtime::Sleep(clock_, full_backoff);
      continue;
    }
    full_backoff = {};
    if (!TakeSourceSlot(metadata.Source)) {
      active_.fetch_sub(1);
      Refuse(accepted, metadata.Source,
             common::exceptions::New("too many connections from ", metadata.Source.Addr.Unmap().String(), " (",
                             max_per_source_, ")"));
      continue;
    }
    // The slots are the connection's for as long as anything holds it, not
    // only while its task runs: a handler that hands it on (to the copies
    // of a routed stream, to the relay's reader of stream heads) keeps them.
    std::weak_ptr<Listener> weak = weak_from_this();
    std::shared_ptr<void> slots(nullptr, [weak, source = metadata.Source](void*) {
      if (auto self = weak.lock()) {
        self->ReturnSourceSlot(source);
        self->active_.fetch_sub(1);
      }
    });
    std::shared_ptr<common::network::Conn> held = common::Holding(accepted, std::move(slots));
    Error err = runtime::TryGo(
        [handler, ctx, held, metadata]() mutable { handler->NewConnectionEx(ctx, std::move(held), metadata, nullptr); },
        runtime::TaskOptions{.name = "tcp-conn", .stack_size = runtime::kSmallStack});
    if (err) {
      held.reset();  // the slots go back before the client sees the close
      Refuse(accepted, metadata.Source, err);
    }
  }
}

size_t Listener::SourceHash::operator()(const std::array<uint8_t, 16>& ip) const { return HashAddress(ip, 0); }

bool Listener::TakeSourceSlot(const Socksaddr& source) {
  common::netip::Addr a = source.Addr.Unmap();
  if (a.IsLoopback()) return true;
  std::lock_guard lock(sources_mu_);
  size_t& held = sources_[a.As16()];
  if (held >= max_per_source_) return false;
  held++;
  return true;
}

void Listener::ReturnSourceSlot(const Socksaddr& source) {
  common::netip::Addr a = source.Addr.Unmap();
  if (a.IsLoopback()) return;
  std::lock_guard lock(sources_mu_);
  auto it = sources_.find(a.As16());
  if (it == sources_.end()) return;
  if (--it->second == 0) sources_.erase(it);
}

void Listener::Refuse(const std::shared_ptr<common::network::Conn>& conn, const Socksaddr& source, const Error& why) {
  refused_.fetch_add(1);
  uint64_t held_back = 0;
  if (options_.Logger && refused_log_.Allow(&held_back)) {
    if (held_back > 0) {
      options_.Logger->Error("refused connection from ", source.String(), ": ", why, " (and ", held_back,
                             " more since the last report)");
    } else {
      options_.Logger->Error("refused connection from ", source.String(), ": ", why);
    }
  }
  (void)conn->Close();
}


void Listener::Deliver(ReadSlots& b, size_t got, ReplySources* local) {
  // A source the loop's table knows is not told to the shared one again,
  // which must not forget it meanwhile: after each generation the shared
  // one begins, the loop tells again, once, each source it still hears.
  if (local && pktinfo_) local->Follow(reply_sources_.Generation());
  for (size_t k = 0; k < got; k++) {
    ReadSlots::Slot& slot = b.slots[k];
    msghdr& m = b.msgs[k].msg_hdr;
    if (m.msg_flags & MSG_TRUNC) {
      if (options_.Logger) options_.Logger->Debug("udp listener: ", common::exceptions::ErrShortBuffer());
      continue;
    }
    slot.buffer->Truncate(b.msgs[k].msg_len);
    const Socksaddr source = common::socket::SenderOf(slot.from, m.msg_namelen);
    if (pktinfo_) {
      if (auto dest = PacketDestination(m)) {
        // The shared table hears only what the loop's own did not know.
        if (!local || local->Learn(source, *dest)) reply_sources_.Learn(source, *dest);
      }
    }
    common::buf::BufferPtr handed = b.owned ? std::move(slot.buffer) : slot.buffer.Share();
    if (options_.OOBPacketHandler) {
      const size_t oob_n = b.with_control ? m.msg_controllen : 0;
      options_.OOBPacketHandler->NewPacketEx(std::move(handed),
                                             std::vector<uint8_t>(slot.oob.begin(), slot.oob.begin() + oob_n), source);
    } else if (options_.PacketHandler) {
      options_.PacketHandler->NewPacketEx(std::move(handed), source);
    }
  }
}

void Listener::ReadPort(Port& port) {
  if (!port.slots) {
    const bool with_control = options_.OOBPacketHandler || pktinfo_;
    port.slots = std::make_unique<ReadSlots>(options_.ThreadUnsafePacketWriter, with_control,
                                             options_.OOBPacketHandler ? kOOBSize : pktinfo_ ? 128 : 0);
  }
  // A few batches a turn: the loop's other sockets get theirs between.
  for (int turn = 0; turn < kPortTurns; turn++) {
    port.slots->Arm();
    int got = 0, failure = 0;
    Error cerr = port.conn->WithFd([&](int fd) {
      got = ::recvmmsg(fd, port.slots->msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) failure = errno;
    });
    if (cerr) return;  // closed
    port.slots->Used(got);
    if (got < 0) {
      if (failure == EAGAIN || failure == EWOULDBLOCK) return;
      if (failure == EINTR) continue;
      Error err = common::exceptions::Errno(failure);
      if (PerDatagramError(err)) {
        if (options_.Logger) options_.Logger->Debug("udp listener: ", err);
        continue;
      }
      if (options_.Logger && !shutdown_.load()) options_.Logger->Error("udp listener: ", err);
      return;
    }
    {
      // What the batch makes for other sockets (the sessions' datagrams to
      // their game servers) leaves together at its end: a server woken by
      // the first finds the next ones queued, not one wake-up each.
      common::network::WriteRound round;
      Deliver(*port.slots, size_t(got), &port.sources);
    }
    if (size_t(got) < kReadBatch) return;
  }
}

Listener::Port* Listener::PortHere() {
  common::ioloop::Loop* here = common::ioloop::Loop::Current();
  if (here == nullptr) return nullptr;
  for (auto& p : ports_) {
    if (p->loop == here) return p.get();
  }
  return nullptr;
}

bool Listener::WriteOnLoop(common::buf::BufferPtr& buffer, const Socksaddr& destination) {
  Port* port = ports_.empty() ? nullptr : PortHere();
  if (port == nullptr) return false;
  auto bytes = buffer->Bytes();
  if (bytes.size() > Port::kLoopWriteSlot) return false;
  const Socksaddr to = common::metadata::SocksaddrFrom(destination.Addr, destination.Port);
  auto address = common::socket::FromSocksaddr(to);
  if (!address.Ok()) {
    if (options_.Logger) options_.Logger->Error("udp listener write back: ", to.String(), ": ", address.Err());
    buffer.Release();
    return true;
  }
  std::optional<ReplySources::Local> from;
  if (pktinfo_) {
    from = port->sources.Find(to);
    if (!from) from = reply_sources_.Find(to);
  }
  const ReplySources::Local* use = from && from->v4 == to.Addr.Unmap().Is4() ? &*from : nullptr;
  if (!port->writer.Add(bytes, address->Raw(), address->Len(), use)) {
    port->Flush();
    (void)port->writer.Add(bytes, address->Raw(), address->Len(), use);
  }
  port->loop->AtRoundEnd(*port);
  buffer.Release();
  return true;
}

void Listener::LoopUDPIn() {
  auto conn = udp_conn_;
  // Rounds of other work this task runs between its reads, when it got them.
  common::network::SidePoll* const side = options_.SidePoll && options_.SidePoll->Claim() ? options_.SidePoll : nullptr;
  // Woken per datagram of either, as the side's own task was: short turns.
  std::optional<runtime::ShortTurns> short_turns;
  if (side) short_turns.emplace();
  const bool with_control = options_.OOBPacketHandler || pktinfo_;
  ReadSlots slots(options_.ThreadUnsafePacketWriter, with_control,
                  options_.OOBPacketHandler ? kOOBSize : pktinfo_ ? 128 : 0);
  for (;;) {
    slots.Arm();
    int got = 0;
    Error err;
    Error rerr = conn->ReadOr(
        [&](int fd) -> bool {
          int n = ::recvmmsg(fd, slots.msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
          if (n < 0) {
            // Nothing of its own: the side's round if it has one, else a
            // wait for either.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return side != nullptr && side->RunOnce();
            err = common::exceptions::Errno(errno);
            return true;
          }
          got = n;
          return true;
        },
        side ? side->Fd() : -1);
    slots.Used(rerr || err ? -1 : got);
    if (rerr) err = rerr;
    if (err) {
      if (shutdown_.load() && common::exceptions::IsClosed(err)) break;
      if (!common::exceptions::IsClosed(err) && PerDatagramError(err)) {
        if (options_.Logger) options_.Logger->Debug("udp listener: ", err);
        continue;
      }
      (void)conn->Close();
      if (options_.Logger) options_.Logger->Error("udp listener closed: ", err);
      break;
    }
    batching = this;
    {
      // Writes that other sockets hold for a round (the flows' sends to their
      // servers) leave at the batch's end, together.
      common::network::WriteRound round;
      Deliver(slots, size_t(got), nullptr);
    }
    // What the side has ready joins this batch's replies.
    if (side && got > 0) (void)side->RunOnce();
    batching = nullptr;
    FlushBatch();
  }
  if (side) side->Release();
  batching = nullptr;
  FlushBatch();
  packet_outbound_closed_.Fire();
}


namespace {

// One try at a datagram, never waiting: false when the socket's buffer is
// full.
bool SendNow(common::socket::UDPConn& conn, common::io::ConstBytes p, const Socksaddr& to, const ReplySources::Local* from,
             Error* err) {
  auto address = common::socket::FromSocksaddr(to);
  if (!address.Ok()) {
    *err = address.Err();
    return true;
  }
  OutDatagram out(p, *address, from);
  bool done = true;
  Error cerr = conn.WithFd([&](int fd) {
    ssize_t n;
    do {
      n = ::sendmsg(fd, &out.msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      done = false;
      return;
    }
    *err = common::exceptions::Errno(errno);
  });
  if (cerr) *err = cerr;
  return done;
}

}  // namespace

std::vector<Listener::Pending>& Listener::PendingHere() {
  thread_local std::vector<Pending> pending;
  return pending;
}

Error Listener::WritePacket(common::buf::BufferPtr buffer, const Socksaddr& destination) {
  if (!options_.DisablePacketOutput && !shutdown_.load() && WriteOnLoop(buffer, destination)) return {};
  std::vector<Pending>& pending = PendingHere();
  const bool sends = udp_conn_ && !options_.DisablePacketOutput && !shutdown_.load();
  // Another task's write round (the download poller's) holds this
  // listener's replies till its end, unless it holds another's already.
  if (sends && batching == nullptr) {
    if (common::network::WriteRound* round = common::network::WriteRound::Open()) {
      batching = this;
      round->AtEnd([self = shared_from_this()] {
        batching = nullptr;
        self->FlushBatch();
      });
    }
  }
  // A reply made while the read task handles a batch, or in a write round,
  // goes out with the others at its end, in one send call.
  if (sends && batching == this && pending.size() < kReadBatch * 4) {
    pending.push_back({std::move(buffer), destination});
    return {};
  }
  // Nothing waiting in the queue: out at once from the caller's task, with
  // no hand-off to the writing task; a full socket buffer queues it.
  if (udp_conn_ && !options_.DisablePacketOutput && packet_outbound_.Len() == 0 && !shutdown_.load()) {
    Socksaddr to = common::metadata::SocksaddrFrom(destination.Addr, destination.Port);
    std::optional<ReplySources::Local> from;
    if (pktinfo_) from = reply_sources_.Find(to);
    const bool use_from = from && from->v4 == to.Addr.Unmap().Is4();
    Error err;
    if (SendNow(*udp_conn_, buffer->Bytes(), to, use_from ? &*from : nullptr, &err)) {
      if (err && !(shutdown_.load() && common::exceptions::IsClosed(err)) && options_.Logger)
        options_.Logger->Error("udp listener write back: ", to.String(), ": ", err);
      return {};
    }
  }
  common::network::PacketBufferPtr record = common::network::NewPacketBuffer();
  record->Buffer = std::move(buffer);
  record->Destination = destination;
  if (packet_outbound_.TrySend(record)) return {};
  common::network::PutPacketBuffer(std::move(record));
  if (shutdown_.load()) return common::exceptions::ErrNetClosed();
  if (options_.Logger) options_.Logger->Trace("dropped packet to ", destination.String());
  return {};
}

void Listener::QueueOut(common::buf::BufferPtr buffer, const Socksaddr& destination) {
  common::network::PacketBufferPtr record = common::network::NewPacketBuffer();
  record->Buffer = std::move(buffer);
  record->Destination = destination;
  if (packet_outbound_.TrySend(record)) return;
  common::network::PutPacketBuffer(std::move(record));
  if (options_.Logger) options_.Logger->Trace("dropped packet to ", destination.String());
}

void Listener::FlushBatch() {
  std::vector<Pending>& pending = PendingHere();
  if (pending.empty()) return;
  if (pending.size() == 1) {
    // Alone: the plain path, which needs no batch's arrays.
    Pending one = std::move(pending.front());
    pending.clear();
    (void)WritePacket(std::move(one.buffer), one.destination);
    return;
  }
  size_t done = 0;
  // Behind what waits in the queue: there, in order.
  if (packet_outbound_.Len() == 0 && !shutdown_.load()) {
    std::vector<std::unique_ptr<OutDatagram>> out;
    std::vector<common::socket::Address> to(pending.size());
    std::vector<mmsghdr> msgs;
    out.reserve(pending.size());
    msgs.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); i++) {
      const Socksaddr dest = common::metadata::SocksaddrFrom(pending[i].destination.Addr, pending[i].destination.Port);
      auto address = common::socket::FromSocksaddr(dest);
      if (!address.Ok()) {
        if (options_.Logger) options_.Logger->Error("udp listener write back: ", dest.String(), ": ", address.Err());
        pending[i].buffer.Release();
        continue;
      }
      to[i] = *address;
      std::optional<ReplySources::Local> from;
      if (pktinfo_) from = reply_sources_.Find(dest);
      const bool use_from = from && from->v4 == dest.Addr.Unmap().Is4();
      out.push_back(std::make_unique<OutDatagram>(pending[i].buffer->Bytes(), to[i], use_from ? &*from : nullptr));
      mmsghdr m{};
      m.msg_hdr = out.back()->msg;
      msgs.push_back(m);
    }
    // Entries whose address failed are left out of msgs: index them apart.
    std::vector<size_t> index;
    index.reserve(msgs.size());
    for (size_t i = 0; i < pending.size(); i++) {
      if (pending[i].buffer) index.push_back(i);
    }
    size_t sent = 0;
    Error cerr = udp_conn_->WithFd([&](int fd) {
      while (sent < msgs.size()) {
        int n = ::sendmmsg(fd, msgs.data() + sent, unsigned(msgs.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += size_t(n);
          continue;
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return;  // the rest is queued
        // The first of the rest failed on its own: skipped, the others go on.
        const size_t i = index[sent];
        if (options_.Logger)
          options_.Logger->Error("udp listener write back: ", pending[i].destination.String(), ": ",
                                 common::exceptions::Errno(e));
        sent++;
      }
    });
    if (cerr) {
      if (!(shutdown_.load() && common::exceptions::IsClosed(cerr)) && options_.Logger)
        options_.Logger->Error("udp listener write back: ", cerr);
      sent = msgs.size();
    }
    for (size_t k = 0; k < sent; k++) pending[index[k]].buffer.Release();
    done = pending.size();
    for (size_t k = sent; k < index.size(); k++) QueueOut(std::move(pending[index[k]].buffer), pending[index[k]].destination);
  }
  for (size_t i = done; i < pending.size(); i++) {
    if (shutdown_.load()) break;
    QueueOut(std::move(pending[i].buffer), pending[i].destination);
  }
  pending.clear();
}

void Listener::LoopUDPOut() {
  auto conn = udp_conn_;
  for (;;) {
    std::optional<common::network::PacketBufferPtr> got;
    runtime::RecvCase<common::network::PacketBufferPtr> packet(packet_outbound_, got);
    runtime::SignalCase closed(packet_outbound_closed_);
    if (runtime::Select({&packet, &closed}) == 1) {
      while (auto rest = packet_outbound_.TryRecv()) common::network::PutPacketBuffer(std::move(*rest));
      return;
    }
    if (!got) continue;
    common::network::PacketBufferPtr record = std::move(*got);
    Socksaddr to = common::metadata::SocksaddrFrom(record->Destination.Addr, record->Destination.Port);
    std::optional<ReplySources::Local> from;
    if (pktinfo_) from = reply_sources_.Find(to);
    common::io::IoResult w = from && from->v4 == to.Addr.Unmap().Is4()
                         ? SendFromLocal(*conn, record->Buffer->Bytes(), to, *from)
                         : conn->WriteTo(record->Buffer->Bytes(), to);
    common::network::PutPacketBuffer(std::move(record));
    if (w.err) {
      if (shutdown_.load() && common::exceptions::IsClosed(w.err)) return;
      if (options_.Logger) options_.Logger->Error("udp listener write back: ", to.String(), ": ", w.err);
    }
  }
}

// The caller's socket setup, then this listener's own (interface, mark).
void Listener::AddOwnControls(common::socket::Setup& setup, std::string_view network, const Socksaddr& address) const {
  common::control::Func own = Controls(network, address, false);
  if (!own) return;
  std::string net = ControlNetwork(network, address.Addr.Is6()), text = address.String();
  auto caller = setup.control;
  setup.control = [caller, own, net, text](common::network::RawConn& conn) -> Error {
    if (caller) {
      if (Error e = caller(conn)) return e;
    }
    return own(net, text, conn);
  };
}

Result<std::shared_ptr<common::network::Conn>> Listener::DialContext(common::socket::Setup setup, runtime::Duration timeout,
                                                            const runtime::Context& ctx, std::string_view network,
                                                            const Socksaddr& address) {
  AddOwnControls(setup, network, address);
  setup.context = &ctx;
  auto remote = ToAddress(address);
  if (!remote.Ok()) return remote.Err();
  return ListenNetworkNamespace<std::shared_ptr<common::network::Conn>>(
      options_.Listen.NetNs, [&]() -> Result<std::shared_ptr<common::network::Conn>> {
        runtime::MonoTime deadline{};
        if (timeout > runtime::Duration{}) deadline = runtime::SystemClock().Now() + timeout;
        if (common::network::NetworkName(network) == "udp") {
          auto c = common::socket::DialUDPWith(*remote, setup);
          if (!c.Ok()) return c.Err();
          return std::shared_ptr<common::network::Conn>(*c);
        }
        auto c = common::socket::DialTCPWith(*remote, deadline, setup);
        if (!c.Ok()) return c.Err();
        return std::shared_ptr<common::network::Conn>(*c);
      });
}

Result<std::shared_ptr<common::network::DatagramConn>> Listener::ListenPacket(common::socket::Setup setup, const runtime::Context& ctx,
                                                                      std::string_view network,
                                                                      const Socksaddr& address) {
  (void)ctx;
  AddOwnControls(setup, network, address);
  common::socket::Address local;
  if (address.IsIP()) {
    auto a = ToAddress(address);
    if (!a.Ok()) return a.Err();
    local = *a;
  }
  int family = network == "udp4" ? AF_INET : AF_INET6;
  return ListenNetworkNamespace<std::shared_ptr<common::network::DatagramConn>>(
      options_.Listen.NetNs, [&]() -> Result<std::shared_ptr<common::network::DatagramConn>> {
        auto c = common::socket::ListenUDPWith(local, family, setup);
        if (!c.Ok()) return c.Err();
        return std::shared_ptr<common::network::DatagramConn>(*c);
      });
}


}  // namespace velkor::listener
