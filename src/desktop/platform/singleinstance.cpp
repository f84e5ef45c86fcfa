/*
 * Keeps one process per lock file as the holder and passes a later launch's arguments to it.
 * Acquire tries a non-blocking lock: the process that fails to get it connects to the socket,
 * sends one EncodeArgs frame and waits for a one-byte answer, while the winner binds the socket
 * and starts a thread in Serve. Serve handles one connection at a time: it checks the peer's user,
 * decodes the frame, answers, then runs the callback. The lock decides who is first, not the
 * socket file, so it is taken before the socket is touched and let go last.
 */
#include "desktop/platform/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/exceptions/exceptions.h"
#include "desktop/platform/acceptwait.h"

namespace velkor::desktop::platform {

namespace ex = common::exceptions;

namespace {

// High byte first: 258 (0x00000102) becomes the bytes 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller must have checked that four bytes exist at this offset. The cast to uint8_t keeps a
// byte above 0x7F from being sign-extended over the bytes already read.
uint32_t GetU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Reads exactly n bytes within the time left; false on an error, the end
// or the time running out.
bool ReadFull(int fd, char* p, size_t n, int timeout_ms) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all n bytes came, which is a failure here.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, std::string_view s) {
  while (!s.empty()) {
    // Without MSG_NOSIGNAL a peer that has already closed would raise SIGPIPE, which ends the
    // process by default; this way send just returns an error.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >=. On Linux sun_path has 108 bytes, so 107 is the
  // longest path taken.
  if (path.size() >= sizeof addr.sun_path) return ex::New("single instance: socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// One argument "ab" gives a body of 4 (count 1) + 4 (length 2) + 2 = 10 bytes, so the prefix says
// 10 and the whole frame is 14 bytes.
std::string EncodeArgs(const std::vector<std::string>& args) {
  std::string body;
  PutU32(body, static_cast<uint32_t>(args.size()));
  for (const auto& a : args) {
    PutU32(body, static_cast<uint32_t>(a.size()));
    body += a;
  }
  std::string out;
  PutU32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

Result<std::vector<std::string>> DecodeArgs(std::string_view frame) {
  // Eight bytes is the smallest whole frame: a length of 4 and a count of 0, which decodes to an
  // empty list.
  if (frame.size() < 8) return ex::New("single instance: short frame");
  uint32_t len = GetU32(frame, 0);
  if (len > kMaxArgsFrame) return ex::New("single instance: frame too long");
  if (len != frame.size() - 4) return ex::New("single instance: frame length mismatch");
  uint32_t count = GetU32(frame, 4);
  if (count > kMaxArgs) return ex::New("single instance: too many arguments");
  std::vector<std::string> args;
  size_t at = 8;
  for (uint32_t i = 0; i < count; i++) {
    // The offset never passes the frame's end, so this subtraction cannot wrap below zero.
    if (frame.size() - at < 4) return ex::New("single instance: truncated argument");
    uint32_t n = GetU32(frame, at);
    at += 4;
    if (frame.size() - at < n) return ex::New("single instance: truncated argument");
    args.emplace_back(frame.substr(at, n));
    at += n;
  }
  if (at != frame.size()) return ex::New("single instance: trailing bytes");
  return args;
}

Result<std::string> RuntimeDir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velkor-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ex::Errno(errno);
  // Someone else's folder (or a link) under a shared temporary folder is
  // not ours to put a socket in.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ex::Errno(errno);
  // Mask 077 covers the group and other bits: mode 0750 leaves 050 and is refused. As lstat does
  // not follow links, a link fails the S_ISDIR test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return ex::New("single instance: unsafe runtime folder " + dir);
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                const std::vector<std::string>& args,
                                                                SecondFunc on_second, std::string dir) {
  if (dir.empty()) {
    auto d = RuntimeDir();
    if (!d.Ok()) return d.Err();
    dir = d.Value();
  }
  const std::string lock_path = dir + "/" + id + ".lock";
  const std::string socket_path = dir + "/" + id + ".sock";
  auto addr = SocketAddress(socket_path);
  if (!addr.Ok()) return addr.Err();

  // The folder is the user's and we may run with more rights: a link
  // planted there is not followed.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_fd < 0) return ex::Extend(ex::Errno(errno), "single instance: open " + lock_path);
  struct stat lock_st {};
  if (::fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    ::close(lock_fd);
    return ex::New("single instance: " + lock_path + " is not a file");
  }
  // The kernel drops the lock when its holder dies, so a lock file left on disk does not block the
  // next start.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return ex::Errno(err);
    // Held: hand the arguments to the first process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ex::Errno(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.Value()), sizeof(sockaddr_un)) != 0) {
      err = errno;
      ::close(fd);
      return ex::Extend(ex::Errno(err), "single instance: reach the running instance");
    }
    bool sent = WriteFull(fd, EncodeArgs(args));
    char ack = 0;
    // Serve answers only after DecodeArgs has accepted the frame, so the byte means the arguments
    // were understood, not merely received.
    bool acked = sent && ReadFull(fd, &ack, 1, 5000);
    ::close(fd);
    if (!acked) return ex::New("single instance: the running instance did not take the arguments");
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> s(new SingleInstance());
  // From here the object owns the descriptors: an early return below destroys it, and the
  // destructor closes what was opened so far, the lock included.
  s->lock_fd_ = lock_fd;
  s->on_second_ = std::move(on_second);
  s->socket_path_ = socket_path;
  ::unlink(socket_path.c_str());  // a dead holder's socket: the lock says it is gone
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) return ex::Errno(errno);
  // bind creates the socket file under the umask, so 077 leaves no group or other bits. The umask
  // belongs to the whole process and is put back right after.
  mode_t old = ::umask(077);
  int bound = ::bind(s->listen_fd_, reinterpret_cast<const sockaddr*>(&addr.Value()), sizeof(sockaddr_un));
  ::umask(old);
  if (bound != 0 || ::listen(s->listen_fd_, 8) != 0) return ex::Errno(errno);
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return ex::Errno(errno);
  // Started last, when the fields Serve reads are set. The raw pointer holds because the
  // destructor joins the thread before the object goes.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

void SingleInstance::Serve() {
  for (;;) {
    int fd = AcceptUntilWoken(listen_fd_, wake_fd_);
    if (fd < 0) return;
    // Only this user's processes may hand us arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    char head[4];
    std::string frame;
    if (same_user && ReadFull(fd, head, 4, 2000)) {
      uint32_t n = GetU32(std::string_view(head, 4), 0);
      // Checked before the resize, so a prefix claiming gigabytes allocates nothing. A length of 0
      // passes, but DecodeArgs then refuses the 4-byte frame as too short.
      if (n <= kMaxArgsFrame) {
        frame.assign(head, 4);
        frame.resize(4 + n);
        if (!ReadFull(fd, frame.data() + 4, n, 2000)) frame.clear();
      }
    }
    auto args = frame.empty() ? Result<std::vector<std::string>>(ex::New("no frame")) : DecodeArgs(frame);
    if (args.Ok()) {
      (void)WriteFull(fd, std::string_view("\1", 1));
      ::close(fd);
      // Runs after the answer, so the later launch does not wait for it, though the next
      // connection does. It runs on the serving thread and must not destroy this object, whose
      // destructor joins that thread.
      if (on_second_) on_second_(std::move(args.Value()));
    } else {
      ::close(fd);
    }
  }
}

SingleInstance::~SingleInstance() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Released after the socket file is removed. Released earlier, a new process could take the lock
  // and bind its own socket, which the unlink above would then delete.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velkor::desktop::platform
