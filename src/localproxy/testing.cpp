/*
 * Provides live peers for the proxy tests: a dnsmasq child process fed from a temporary file, and
 * an HTTP server running a test's handler on its own thread. Both start in their constructors and
 * are torn down in their destructors, so a test controls them by scope. FreePort finds a port
 * number for a peer that must know it in advance.
 */
#include "localproxy/testing.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>

namespace velkor::localproxy::testing {

// Binds to port 0, which makes the kernel choose, then reads the choice back. Nothing holds the
// port after the return, so use it soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Dnsmasq::Dnsmasq(int port, const std::vector<std::string>& txt_records) : port_(port) {
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--no-daemon",        "--listen-address=127.0.0.1", "--bind-interfaces",
                                   "--port=" + std::to_string(port), "--user=root", "--pid-file="};
  // A configuration file: only there does dnsmasq read quoted texts. A new
  // file of a name nobody could guess, never one found in the shared
  // temporary folder.
  std::string conf;
  for (const auto& r : txt_records) conf += "txt-record=" + r + "\n";
  char name[] = "/tmp/velkor-localproxy-dnsmasq-XXXXXX.conf";
  // The 5 is the length of ".conf", which mkstemps must leave alone when it replaces the X's.
  int fd = ::mkstemps(name, 5);
  EXPECT_GE(fd, 0) << "dnsmasq configuration: " << std::strerror(errno);
  if (fd >= 0) {
    conf_ = name;
    EXPECT_EQ(::write(fd, conf.data(), conf.size()), ssize_t(conf.size()));
    ::close(fd);
  }
  args.push_back("--conf-file=" + conf_);
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Until it answers on its port (at most 5 s).
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // dnsmasq also takes DNS over TCP, so an accepted connection shows that it is listening.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return;
  }
}

Dnsmasq::~Dnsmasq() {
  // The guard matters after a failed fork: kill with -1 would signal every process this user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!conf_.empty()) std::remove(conf_.c_str());
}

Upstream::Upstream(common::http::ServerHandler handler, const std::string& listen) {
  // The handler shares the counter rather than pointing at this object, so it stays valid as long
  // as the server keeps the handler.
  auto counter = requests_;
  auto s = common::http::Server::Listen(listen, [handler, counter](common::http::ServerRequest& r) {
    counter->fetch_add(1);
    return handler(r);
  });
  EXPECT_TRUE(s.Ok()) << s.Err().Text();
  server_ = s.Value();
  addr_ = server_->Addr();
  serve_ = std::thread([s = server_] { (void)s->Serve(); });
}

Upstream::~Upstream() {
  (void)server_->Shutdown(std::chrono::milliseconds(500));
  // Serve returns after the shutdown above; a thread left unjoined would end the process.
  serve_.join();
}

}  // namespace velkor::localproxy::testing
