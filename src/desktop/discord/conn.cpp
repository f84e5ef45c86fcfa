/*
 * Finds the local chat client and talks to it over a Unix stream socket, one request and one reply
 * at a time. Dial tries the sockets in turn, checks who is listening and keeps the first whose
 * handshake succeeds; SetActivity then sends commands over it. Both go through Call, which pairs a
 * Write with a Read and arms a timer against a late reply. Timer and connection share the
 * descriptor through Guard, under its mutex, because the timer may fire while the connection is
 * going away.
 */
#include "desktop/discord/conn.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/format/format.h"

namespace velkor::desktop::discord {

namespace ex = common::exceptions;

// A variable that is set but empty counts as unset.
std::string SocketFolder() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  return d && *d ? d : "/tmp";
}

namespace {

// Whether the socket's listener may be the user's chat client. In a folder
// others may write to (the shared temporary folder, without a runtime
// folder) anyone could have made it: only our own user's counts. A private
// folder's socket is its owner's, as when we run for the user with more
// rights.
bool TrustedPeer(int fd, const std::string& folder) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == ::geteuid()) return true;
  struct stat st {};
  // 022 is the write bit of group and others. A 0700 folder owned by the listener's user passes; a
  // shared one with mode 01777 does not, whoever owns it.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == cred.uid;
}

Result<int> OpenSocket(const std::string& folder, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return ex::New("discord socket path too long: ", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ex::New("socket: ", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ex::New("dial ", path, ": ", std::strerror(e));
  }
  // Peer credentials exist only once connected, so the check comes here, before a byte is sent to
  // the listener.
  if (!TrustedPeer(fd, folder)) {
    ::close(fd);
    return ex::New("dial ", path, ": the socket belongs to another user");
  }
  return fd;
}

std::string Nonce() {
  uint8_t b[8] = {};
  if (::getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    // The system source does not fail for 8 bytes once the pool is ready;
    // a nonce only pairs replies, it guards nothing.
    for (auto& x : b) x = uint8_t(std::rand());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first: 0x4f becomes "4f", and 8 bytes make 16 digits.
  for (uint8_t x : b) out += {kHex[x >> 4], kHex[x & 15]};
  return out;
}

}  // namespace

// The descriptor as the reply timer sees it: gone once the connection is.
struct Conn::Guard {
  std::mutex mu;
  int fd = -1;
  // Not reset once set, so after one timeout later calls on this connection fail as well.
  bool fired = false;
};

Conn::Conn(int fd, runtime::Clock& clock) : fd_(fd), clock_(clock), guard_(std::make_shared<Guard>()) {
  guard_->fd = fd;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& folder, const std::string& app_id,
                                         runtime::Clock& clock) {
  Error last = ex::New("discord: no socket");
  std::string hello = "{\"v\":1,\"client_id\":\"" + app_id + "\"}";
  for (int i = 0; i <= 9; i++) {
    auto fd = OpenSocket(folder, folder + "/discord-ipc-" + std::to_string(i));
    if (!fd.Ok()) {
      last = fd.Err();
      continue;
    }
    std::unique_ptr<Conn> c(new Conn(fd.Value(), clock));
    // The limit runs anew for each socket, so several silent clients add up their waits. A failed
    // attempt closes its socket when c leaves the scope.
    auto reply = c->Call(kOpHandshake, hello);
    if (reply.Ok() && reply.Value().op == kOpFrame) return c;
    last = ex::New("discord handshake: op=", reply.Ok() ? reply.Value().op : 0, " ",
                   reply.Ok() ? reply.Value().payload : "", " ", reply.Ok() ? Error() : reply.Err());
  }
  return last;
}

Conn::~Conn() {
  {
    // The descriptor is withdrawn under the lock before it is closed. Otherwise a late timer could
    // shut down an unrelated file that had been given the same number.
    std::lock_guard lock(guard_->mu);
    guard_->fd = -1;
  }
  ::close(fd_);
}

Result<Frame> Conn::Call(uint32_t op, std::string_view payload) {
  // The timer holds neither the connection nor the guard alive; if it fires after both are gone,
  // it finds nothing and returns.
  std::weak_ptr<Guard> weak = guard_;
  // Shutting the socket down wakes the blocked read.
  runtime::TimerId timer = clock_.Schedule(clock_.Now() + kReplyLimit, [weak] {
    auto g = weak.lock();
    if (!g) return;
    std::lock_guard lock(g->mu);
    g->fired = true;
    if (g->fd >= 0) ::shutdown(g->fd, SHUT_RDWR);
  });
  Result<Frame> r = ex::New("discord: not sent");
  if (Error err = Write(op, payload)) {
    r = err;
  } else {
    r = Read();
  }
  clock_.Cancel(timer);
  std::lock_guard lock(guard_->mu);
  // Checked even when a reply was read: if the timer fired just before it was cancelled, the
  // socket is already shut down and the connection cannot be used further.
  if (guard_->fired) return ex::New("discord: no reply within ", kReplyLimit.count() / 1000000000, "s");
  return r;
}

Error Conn::Write(uint32_t op, std::string_view payload) {
  std::string frame = EncodeFrame(op, payload);
  for (size_t off = 0; off < frame.size();) {
    // One send may take only part of the frame, hence the loop. MSG_NOSIGNAL makes a vanished
    // client an error here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ex::New("discord write: ", std::strerror(errno));
    off += size_t(n);
  }
  return {};
}

namespace {

Error ReadFull(int fd, char* p, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t r = ::read(fd, p + off, n - off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ex::New("discord read: ", std::strerror(errno));
    // The timer's shutdown also ends up here, as an end of file; Call then replaces this error
    // with its timeout message.
    if (r == 0) return ex::New("discord read: EOF");
    off += size_t(r);
  }
  return {};
}

}  // namespace

// Reads exactly one frame and leaves later bytes in the socket. An error can leave the stream in
// the middle of a frame, so the connection should be dropped after one.
Result<Frame> Conn::Read() {
  uint8_t h[8];
  if (Error err = ReadFull(fd_, reinterpret_cast<char*>(h), 8)) return err;
  auto header = ReadFrameHeader(h);
  // An oversized length is refused here, before the payload is allocated. A length of zero passes,
  // and the second ReadFull then returns without reading.
  if (!header.Ok()) return header.Err();
  Frame f;
  f.op = header.Value().op;
  f.payload.resize(header.Value().length);
  if (Error err = ReadFull(fd_, f.payload.data(), f.payload.size())) return err;
  return f;
}

// Takes the next frame as the reply, so requests must not overlap. The error is either the
// transport's, from Call, or the client's own refusal, from CommandReply.
Error Conn::SetActivity(const DiscordPresence* p, const BuildSettings& build) {
  auto reply = Call(kOpFrame, SetActivityJSON(p, build, int(::getpid()), Nonce()));
  if (!reply.Ok()) return reply.Err();
  return CommandReply(reply.Value().op, reply.Value().payload);
}

}  // namespace velkor::desktop::discord
