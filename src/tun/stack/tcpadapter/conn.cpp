/*
 * Puts a core TCP connection behind the common connection interface and opens new ones. Reads,
 * writes, closing and deadlines go straight to the core connection with only the results
 * converted, so blocking is the core's work. InitializeReadWaiter stores buffer options that later
 * WaitReadBuffer calls copy, both under opts_mu_. Dial picks a random local port and wraps the
 * connection the core returns.
 */
#include "tun/stack/tcpadapter/conn.h"

#include <cerrno>
#include <random>

#include "common/exceptions/exceptions.h"

namespace velkor::tun::stack::tcpadapter {

namespace io = common::io;
using common::metadata::SocksaddrFrom;

// id_ reads the member conn_, as the parameter is moved from by then; this needs conn_ declared
// before id_ in the class.
Conn::Conn(std::shared_ptr<Protocol> proto, std::shared_ptr<tcp::Conn> conn)
    : proto_(std::move(proto)), conn_(std::move(conn)), id_(FromFlow(conn_->id())) {
  local_ = SocksaddrFrom(internal::gtcpip::AddrFromAddress(id_.LocalAddress), id_.LocalPort);
  remote_ = SocksaddrFrom(internal::gtcpip::AddrFromAddress(id_.RemoteAddress), id_.RemotePort);
}

Conn::~Conn() { (void)conn_->Close(); }

io::IoResult Conn::Read(io::Bytes dst) {
  auto r = conn_->Read(dst);
  if (!r.Ok()) return {0, r.Err()};
  return {r.Value(), {}};
}

io::IoResult Conn::Write(io::ConstBytes src) {
  if (src.empty()) return {};
  auto r = conn_->Write(src);
  // Count and error are passed on together, unlike Read, which reports 0 bytes with an error.
  return {r.n, r.err};
}

Error Conn::Close() { return conn_->Close(); }
Error Conn::CloseRead() { return conn_->CloseRead(); }
Error Conn::CloseWrite() { return conn_->CloseWrite(); }
void Conn::Abort() { conn_->Abort(); }

Error Conn::SetDeadline(common::network::MonoTime t) { return conn_->SetDeadline(t); }
Error Conn::SetReadDeadline(common::network::MonoTime t) { return conn_->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(common::network::MonoTime t) { return conn_->SetWriteDeadline(t); }

bool Conn::InitializeReadWaiter(const common::network::ReadWaitOptions& options) {
  std::lock_guard lock(opts_mu_);
  read_wait_options_ = options;
  return false;
}

Result<common::buf::BufferPtr> Conn::WaitReadBuffer() {
  common::network::ReadWaitOptions opts;
  {
    // Copied so that the lock is not held through the wait below; options set meanwhile count from
    // the next call.
    std::lock_guard lock(opts_mu_);
    opts = read_wait_options_;
  }
  // An idle connection holds no buffer: take one only once data is there.
  if (Error err = conn_->WaitReadable()) return err;
  common::buf::BufferPtr b = opts.NewBuffer();
  auto r = conn_->Read(b->FreeBytes());
  if (!r.Ok()) return r.Err();  // the buffer goes back with its handle
  // The read filled the free space behind what the buffer already held: 4 bytes there and 100 read
  // make a length of 104.
  b->Truncate(b->Len() + r.Value());
  opts.PostReturn(*b);
  return b;
}

Result<std::shared_ptr<Conn>> Dial(const runtime::Context& ctx, const std::shared_ptr<Protocol>& proto,
                                   const Address& local, const Address& remote, uint16_t port,
                                   const tcp::Keepalive& keepalive) {
  if (!proto) return common::exceptions::ErrNetClosed();
  thread_local std::minstd_rand rng{std::random_device{}()};
  constexpr uint16_t kFirst = 49152;
  // A taken tuple is tried again on another port; the range is large.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The remainder is 0 to 16383, so the port lies in 49152 to 65535.
    auto local_port = static_cast<uint16_t>(kFirst + rng() % (65536 - kFirst));
    tcp::FlowId id{ToCore(local), local_port, ToCore(remote), port};
    auto r = proto->Core().Connect(ctx, id, proto->ConfigFor(id), keepalive);
    if (r.Ok()) return std::make_shared<Conn>(proto, r.Value());
    // Only a taken tuple is worth another port; other errors end the dial at once.
    if (!common::exceptions::Is(r.Err(), common::exceptions::Errno(EADDRINUSE))) return r.Err();
  }
  return common::exceptions::Errno(EADDRINUSE);
}

}  // namespace velkor::tun::stack::tcpadapter
