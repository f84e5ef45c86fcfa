/*
 * Runs loopback servers and a dialer that play the outer ends of a proxy test. Each server has one
 * accept thread that gives every connection a runtime task of its own. In the proxy, that task
 * runs the handshake, which is given a DirectHandler to note the destination, dial it and copy; a
 * handshake error goes to a list instead. mu_ guards the lists and the count of running tasks, and
 * the proxy's destructor waits on that count.
 */
#include "harness.h"

#include <netdb.h>

#include <algorithm>
#include <tuple>

#include "common/bufio/buffered_reader.h"
#include "common/bufio/copy.h"
#include "common/exceptions/exceptions.h"
#include "common/httpproxy/handshake.h"
#include "common/network/handshake.h"
#include "common/network/network.h"
#include "common/socks/handshake.h"
#include "runtime/task.h"

namespace velkor::tools::proxyharness {

namespace {


using common::metadata::Socksaddr;
namespace network = common::network;
namespace socket = common::socket;

// An IP destination skips the resolver. For a name, only the first result is used, and the port
// comes from dst because the lookup is given no service.
Result<socket::Address> Resolve(const Socksaddr& dst) {
  if (dst.IsIP()) return socket::Address::Parse(dst.Addr.String(), dst.Port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(dst.Fqdn.c_str(), nullptr, &hints, &res) != 0 || !res) {
    return common::exceptions::New("lookup ", dst.Fqdn, ": no such host");
  }
  socket::Address a(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return socket::Address::Parse(socket::ToSocksaddr(a).Addr.String(), dst.Port);
}

// Port 0 lets the kernel choose, and the choice is written to *port. The servers pass &port_ while
// building listener_, so port_ must be declared before listener_; otherwise its initializer would
// run later and reset it to 0.
std::shared_ptr<socket::TCPListener> Listen(uint16_t* port) {
  auto l = socket::ListenTCP(*socket::Address::Parse("127.0.0.1", 0));
  if (!l.Ok()) common::exceptions::Panic("proxyharness: listen: " + l.Err().Text());
  *port = (*l)->LocalAddress().Port();
  return *l;
}

}  // namespace

class DirectHandler final : public common::socks::HandlerEx {
 public:
  explicit DirectHandler(ProxyServer* server) : server_(server) {}

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler on_close) override {
    auto user = common::auth::UserFromContext(ctx);
    // Recorded before the lookup and the dial, so Routed() also lists destinations that could not
    // be reached.
    server_->Record((user && !user->empty() ? *user : std::string("-")) + "@" + destination.String());
    auto addr = Resolve(destination);
    Result<std::shared_ptr<socket::StreamConn>> out = addr.Ok() ? socket::DialTCP(*addr) : addr.Err();
    if (!out.Ok()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, out.Err());
      return;
    }
    (void)(*out)->SetNoDelay(true);
    // Success is reported only once the outgoing connection exists, so a failed dial can still be
    // answered as a handshake failure. If the report itself fails, no copy starts and both ends
    // are closed here.
    if (Error err = network::ReportConnHandshakeSuccess(conn.get(), out->get())) {
      (void)common::Close(conn, *out);
      if (on_close) on_close(err);
      return;
    }
    // Holds this task until the copy ends; the server's destructor cancels ctx to cut it short.
    Error err = common::bufio::CopyConn(ctx, conn, *out);
    if (on_close) on_close(err);
  }

  // Packet connections are not carried: they are closed at once, without an entry in Routed(), and
  // on_close gets an empty error.
  void NewPacketConnectionEx(const runtime::Context&, std::shared_ptr<network::PacketConn> conn, const Socksaddr&,
                             const Socksaddr&, network::CloseHandler on_close) override {
    (void)conn->Close();
    if (on_close) on_close(Error());
  }

 private:
  ProxyServer* const server_;
};

ProxyServer::ProxyServer(Kind kind, std::shared_ptr<common::auth::Authenticator> users)
    : kind_(kind), users_(std::move(users)), listener_(Listen(&port_)) {
  // Set before the accept thread starts, since its tasks read ctx_ in Serve.
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Background());
  accept_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.Ok()) return;
      (void)(*c)->SetNoDelay(true);
      {
        // Counted here and not in the task, so once the destructor has joined this thread, active_
        // and conns_ include connections whose task has not begun yet.
        std::lock_guard lock(mu_);
        ++active_;
        conns_.push_back(*c);
      }
      runtime::Go(
          [this, conn = *c] {
            Serve(conn);
            // Taken only after Serve returns, because Serve and Record lock mu_ themselves and it
            // is not recursive. Notifying with the lock held keeps the waiting destructor from
            // destroying idle_ during the call.
            std::lock_guard lock(mu_);
            conns_.erase(std::find(conns_.begin(), conns_.end(), conn));
            if (--active_ == 0) idle_.notify_all();
          },
          {"proxy-conn", runtime::kSmallStack});
    }
  });
}

ProxyServer::~ProxyServer() {
  (void)listener_->Close();
  // The closed listener makes Accept fail, which ends the loop; after the join no new task can
  // appear. Only then are the copies cancelled and the connections closed, which also ends tasks
  // still waiting for handshake bytes. The wait releases mu_ so that tasks can remove themselves,
  // and lasts at most 10 seconds.
  accept_.join();
  cancel_();
  std::unique_lock lock(mu_);
  for (auto& c : conns_) (void)c->Close();
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return active_ == 0; });
}

void ProxyServer::Record(std::string routed) {
  std::lock_guard lock(mu_);
  routed_.push_back(std::move(routed));
}

std::vector<std::string> ProxyServer::Routed() {
  // The caller gets a copy made under the lock, so it can read the list while tasks go on adding
  // to theirs.
  std::lock_guard lock(mu_);
  return routed_;
}

std::vector<std::string> ProxyServer::Errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

void ProxyServer::Serve(std::shared_ptr<socket::StreamConn> conn) {
  common::bufio::BufferedReader reader(conn);
  // The server outlives its connections only in well-behaved runs; the
  // handler is per connection so that nothing shared is touched late.
  auto handler = std::make_shared<DirectHandler>(this);
  Error err = kind_ == Kind::kSocks
                  ? common::socks::HandleConnectionEx(ctx_, conn, reader, users_, *handler, nullptr,
                                                      nullptr, conn->RemoteAddr())
                  : common::httpproxy::HandleConnectionEx(ctx_, conn, reader, users_, handler,
                                                          conn->RemoteAddr(), nullptr);
  if (err) {
    (void)network::CloseOnHandshakeFailure(conn.get(), nullptr, err);
    // Locked only after the connection is dealt with, so a slow client does not hold up the accept
    // loop or other tasks.
    std::lock_guard lock(mu_);
    errors_.push_back(err.Text());
  }
}

Result<std::shared_ptr<network::Conn>> DirectDialer::DialContext(const runtime::Context&, std::string_view net,
                                                                 const Socksaddr& destination) {
  auto addr = Resolve(destination);
  if (!addr.Ok()) return addr.Err();
  // A network that does not reduce to "udp" is dialled as TCP.
  if (network::NetworkName(net) == "udp") {
    auto c = socket::DialUDP(*addr);
    if (!c.Ok()) return c.Err();
    return std::shared_ptr<network::Conn>(*c);
  }
  auto c = socket::DialTCP(*addr);
  if (!c.Ok()) return c.Err();
  (void)(*c)->SetNoDelay(true);
  return std::shared_ptr<network::Conn>(*c);
}

Result<std::shared_ptr<network::DatagramConn>> DirectDialer::ListenPacket(const runtime::Context&, const Socksaddr&) {
  auto c = socket::ListenUDP(*socket::Address::Parse("127.0.0.1", 0));
  if (!c.Ok()) return c.Err();
  return std::shared_ptr<network::DatagramConn>(*c);
}

OriginServer::OriginServer() : listener_(Listen(&port_)) {
  accept_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.Ok()) return;
      // The task captures the connection and not this, so it may finish after the server is gone.
      runtime::Go(
          [conn = *c] {
            common::bufio::BufferedReader reader(conn);
            std::string line;
            std::string target;
            // The request line and fields, up to the empty line.
            for (int i = 0; i < 200; ++i) {
              // i counts the bytes of the current line, not lines, and restarts at each newline. A
              // line of about 200 bytes or a read error ends the reading, and the response is
              // still sent with the target found so far.
              auto b = reader.ReadByte();
              if (!b.Ok()) break;
              if (*b != '\n') {
                line.push_back(static_cast<char>(*b));
                continue;
              }
              if (!line.empty() && line.back() == '\r') line.pop_back();
              if (target.empty()) {
                // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so 2 characters from position 4
                // give "/a". Without a space, a + 1 wraps to 0 and the whole line becomes the
                // target.
                size_t a = line.find(' ');
                target = line.substr(a + 1, line.rfind(' ') - a - 1);
              } else if (line.empty()) {
                break;
              }
              line.clear();
              i = 0;
            }
            std::string body = "origin:" + target;
            // The length is that of the whole body: "/a" gives "origin:/a", 9 bytes.
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)conn->Write(common::io::AsBytes(resp));
            (void)conn->Close();
          },
          {"origin", runtime::kSmallStack});
    }
  });
}

OriginServer::~OriginServer() {
  (void)listener_->Close();
  // Returns because the closed listener makes Accept fail.
  accept_.join();
}

}  // namespace velkor::tools::proxyharness
