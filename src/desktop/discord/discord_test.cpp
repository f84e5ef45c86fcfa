// The presence against a fake chat client listening on socket 3 of a
// folder of the test's own, on a fake clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/discord/conn.h"
#include "desktop/discord/frame.h"
#include "desktop/discord/presence.h"

namespace velkor::desktop::discord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Activity, FittingAndShape) {
  std::string dots(200, 'a');
  EXPECT_EQ(FitText(dots), std::string(127, 'a') + "…");
  EXPECT_EQ(FitText(std::string(128, 'b')), std::string(128, 'b'));
  // Code points, not bytes.
  std::string wide;
  for (int i = 0; i < 130; i++) wide += "é";
  std::string want;
  for (int i = 0; i < 127; i++) want += "é";
  EXPECT_EQ(FitText(wide), want + "…");
  EXPECT_EQ(FitText("x"), "x ");
  EXPECT_EQ(FitText(""), "  ");
  EXPECT_EQ(CutLabel(std::string(40, 'l')), std::string(32, 'l'));
  EXPECT_EQ(CutLabel("short"), "short");

  BuildSettings b{"123", "https://site.test", "https://invite.test"};
  EXPECT_EQ(ActivityJSON({.Details = "Ready to lower ping", .ButtonLabel = "Get Velkor",
                          .ServerButtonLabel = "Join our Discord"},
                         b),
            R"({"details":"Ready to lower ping","assets":{"large_image":"velkor","large_text":"Velkor"},)"
            R"("buttons":[{"url":"https://site.test","label":"Get Velkor"},)"
            R"({"url":"https://invite.test","label":"Join our Discord"}]})");
  EXPECT_EQ(ActivityJSON({.Details = "Game", .State = "s", .GameIconURL = "https://i/x.png", .GameName = "Game",
                          .StartMs = 1700000000000, .ServerButtonLabel = std::string(40, 'j')},
                         b),
            R"({"details":"Game","assets":{"large_image":"https://i/x.png","large_text":"Game",)"
            R"("small_image":"velkor","small_text":"Velkor"},"state":"s ","timestamps":{"start":1700000000000},)"
            R"("buttons":[{"url":"https://invite.test","label":")" +
                std::string(32, 'j') + R"("}]})");
}

TEST(Frame, RepliesAndLimit) {
  EXPECT_FALSE(CommandReply(1, R"({"cmd":"SET_ACTIVITY","evt":null})"));
  EXPECT_FALSE(CommandReply(1, "not json"));
  EXPECT_EQ(CommandReply(1, R"({"evt":"ERROR","data":{"message":"bad pid"}})").Text(), "discord: bad pid");
  EXPECT_EQ(CommandReply(2, R"({"code":1000})").Text(), R"(discord closed: {"code":1000})");
  std::string big("\1\0\0\0\x01\0\x10\0", 8);
  auto h = ReadFrameHeader({reinterpret_cast<const uint8_t*>(big.data()), 8});
  ASSERT_FALSE(h.Ok());
  EXPECT_EQ(h.Err().Text(), "discord frame of 1048577 bytes");
  std::string edge("\1\0\0\0\0\0\x10\0", 8);
  EXPECT_TRUE(ReadFrameHeader({reinterpret_cast<const uint8_t*>(edge.data()), 8}).Ok());
}

// A chat client on one socket: answers the handshake, records every
// command and answers it as told.
class FakeClient {
 public:
  enum class Handshake { kReady, kClose, kSilent };
  FakeClient(const std::string& path, Handshake hs) : hs_(hs), path_(path) {
    ::unlink(path.c_str());
    fd_ = Listen(path);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serving a listener made elsewhere (another user's).
  FakeClient(const std::string& path, int listener) : hs_(Handshake::kReady), path_(path), fd_(listener) {
    thread_ = std::thread([this] { Serve(); });
  }
  static int Listen(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ~FakeClient() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next command's JSON, waiting at most 10 s.
  nlohmann::json Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return taken_ < commands_.size(); })) return nullptr;
    return commands_[taken_++];
  }
  size_t Unread() {
    std::lock_guard lock(mu_);
    return commands_.size() - taken_;
  }
  int Connections() { return connections_.load(); }
  int Closed() { return closed_.load(); }
  std::atomic<bool> oversize_next{false}, silent_next{false};

 private:
  void Serve() {
    // Bounded by the listener's shutdown.
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_++;
      Talk(c);
      ::close(c);
      closed_++;
    }
  }
  bool ReadFrame(int c, Frame& f) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto n = ParseFrame(buf, f);
      if (!n.Ok()) return false;
      if (n.Value()) return true;
      ssize_t r = ::read(c, tmp, sizeof tmp);
      if (r <= 0) return false;
      buf.append(tmp, size_t(r));
    }
  }
  void Record(nlohmann::json j) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  void Send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  void Talk(int c) {
    Frame f;
    if (!ReadFrame(c, f) || f.op != kOpHandshake) return;
    auto hello = nlohmann::json::parse(f.payload);
    if (hs_ == Handshake::kSilent) {
      Record(hello);
      while (ReadFrame(c, f)) {
      }
      return;
    }
    EXPECT_EQ(hello["v"], 1);
    EXPECT_EQ(hello["client_id"], "42");
    if (hs_ == Handshake::kClose) {
      Send(c, EncodeFrame(kOpClose, R"({"code":4000,"message":"Invalid Client ID"})"));
      return;
    }
    Send(c, EncodeFrame(kOpFrame, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"));
    while (ReadFrame(c, f)) {
      Record(nlohmann::json::parse(f.payload));
      if (silent_next.exchange(false)) continue;
      if (oversize_next.exchange(false)) {
        Send(c, std::string("\1\0\0\0\0\0\x20\0", 8));  // 2 MiB announced
        continue;
      }
      Send(c, EncodeFrame(kOpFrame, R"({"cmd":"SET_ACTIVITY","evt":null,"data":{}})"));
    }
  }

  Handshake hs_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> commands_;
  size_t taken_ = 0;
  std::atomic<int> connections_{0}, closed_{0};
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/discord-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // 0 absent, 1 not a socket, 2 refuses the handshake, 3 answers.
    std::ofstream(dir_ + "/discord-ipc-1") << "not a socket";
    refusing_ = std::make_unique<FakeClient>(dir_ + "/discord-ipc-2", FakeClient::Handshake::kClose);
    client_ = std::make_unique<FakeClient>(dir_ + "/discord-ipc-3", FakeClient::Handshake::kReady);
    presence_ = std::make_unique<Presence>(Presence::Options{&clock_, dir_, {"42", "https://s", "https://i"}});
  }
  void TearDown() override {
    presence_.reset();
    client_.reset();
    refusing_.reset();
    fs::remove_all(dir_);
  }
  // Waits, at most 10 s, until the task has nothing left to do.
  void Settle() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!presence_->Settled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(presence_->Settled());
  }
  static std::string DetailsOf(const nlohmann::json& cmd) {
    auto& a = cmd["args"]["activity"];
    return a.is_null() ? "<clear>" : a["details"].get<std::string>();
  }

  std::string dir_;
  runtime::FakeClock clock_;
  std::unique_ptr<FakeClient> refusing_, client_;
  std::unique_ptr<Presence> presence_;
};

TEST_F(PresenceTest, PacingClearAndReconnect) {
  presence_->Set(DiscordPresence{.Details = "A"});
  auto first = client_->Next();
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(first["args"]["pid"], int(::getpid()));
  EXPECT_EQ(first["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(first["nonce"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DetailsOf(first), "A ");
  EXPECT_EQ(refusing_->Connections(), 1);  // tried, refused, moved on

  // The same presence again sends nothing; two more within the pacing:
  // only the last goes, 4 s after the first.
  presence_->Set(DiscordPresence{.Details = "A"});
  presence_->Set(DiscordPresence{.Details = "B"});
  presence_->Set(DiscordPresence{.Details = "C"});
  Settle();
  clock_.Advance(3999ms);
  Settle();
  EXPECT_EQ(client_->Unread(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(DetailsOf(client_->Next()), "C ");
  Settle();
  EXPECT_EQ(client_->Unread(), 0u);

  // No details: the activity is cleared and the connection closed.
  clock_.Advance(4s);
  presence_->Set(DiscordPresence{.State = "only state"});
  EXPECT_EQ(DetailsOf(client_->Next()), "<clear>");
  Settle();
  EXPECT_EQ(client_->Connections(), 1);

  // A reply announcing more than 1 MiB ends the connection; 15 s later the
  // presence is sent again on a new one.
  clock_.Advance(4s);
  client_->oversize_next = true;
  presence_->Set(DiscordPresence{.Details = "D"});
  EXPECT_EQ(DetailsOf(client_->Next()), "D ");
  Settle();
  EXPECT_EQ(client_->Connections(), 2);
  clock_.Advance(14999ms);
  Settle();
  EXPECT_EQ(client_->Unread(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(DetailsOf(client_->Next()), "D ");
  EXPECT_EQ(client_->Connections(), 3);
  Settle();
  EXPECT_EQ(client_->Unread(), 0u);
}

TEST_F(PresenceTest, UnreachableRetriesEvery15s) {
  client_.reset();  // nothing answers
  presence_->Set(DiscordPresence{.Details = "Ready"});
  Settle();
  client_ = std::make_unique<FakeClient>(dir_ + "/discord-ipc-3", FakeClient::Handshake::kReady);
  clock_.Advance(14s);
  Settle();
  EXPECT_EQ(client_->Connections(), 0);
  clock_.Advance(1s);
  EXPECT_EQ(DetailsOf(client_->Next()), "Ready");
}

// A listener on path made by a process of user uid, handed over to serve
// here (its peer credentials stay those of the process that listened); -1
// when it cannot be made, as without root.
int ForeignListener(const std::string& path, uid_t uid) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  pid_t child = ::fork();
  if (child == 0) {
    int fd = -1;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) fd = -1;
    }
    char one = fd >= 0 ? 1 : 0;
    iovec io{&one, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    if (fd >= 0) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    (void)!::sendmsg(pair[1], &m, 0);
    ::_exit(0);
  }
  ::close(pair[1]);
  char one = 0;
  iovec io{&one, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  int fd = -1;
  if (::recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) == 1 && one == 1) {
    if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  ::close(pair[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return fd;
}

// In a folder everyone may write to (the shared temporary folder, used
// without a runtime folder), a socket another user made is not the user's
// chat client: it hears nothing, and the presence goes to the user's own.
// A private folder's socket is its owner's, as when the program runs for
// the user with more rights.
TEST(Conn, OnlyTheUsersOwnClientInASharedFolder) {
  constexpr uid_t kOther = 65534;
  char tmpl[] = "/tmp/discord-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string shared = tmpl;
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  int foreign = ForeignListener(shared + "/discord-ipc-0", kOther);
  if (foreign < 0) {
    fs::remove_all(shared);
    GTEST_SKIP() << "needs root to listen as another user";
  }
  runtime::FakeClock clock;
  {
    FakeClient impostor(shared + "/discord-ipc-0", foreign);
    FakeClient own(shared + "/discord-ipc-1", FakeClient::Handshake::kReady);
    auto c = Conn::Dial(shared, "42", clock);
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    ASSERT_FALSE(c.Value()->SetActivity(nullptr, {"42", "https://s", "https://i"}));
    EXPECT_EQ(own.Next()["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(impostor.Unread(), 0u);
    c.Value().reset();
    // Only the impostor left: no connection at all.
  }
  {
    int again = ForeignListener(shared + "/discord-ipc-2", kOther);
    ASSERT_GE(again, 0);
    FakeClient impostor(shared + "/discord-ipc-2", again);
    auto c = Conn::Dial(shared, "42", clock);
    EXPECT_FALSE(c.Ok());
    EXPECT_EQ(impostor.Unread(), 0u);
  }
  fs::remove_all(shared);

  // The other user's own private folder: their client is reached.
  char tmpl2[] = "/tmp/discord-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl2), nullptr);
  const std::string own_folder = tmpl2;
  ASSERT_EQ(::chown(own_folder.c_str(), kOther, kOther), 0);
  int theirs = ForeignListener(own_folder + "/discord-ipc-0", kOther);
  ASSERT_GE(theirs, 0);
  {
    FakeClient client(own_folder + "/discord-ipc-0", theirs);
    auto c = Conn::Dial(own_folder, "42", clock);
    ASSERT_TRUE(c.Ok()) << c.Err().Text();
    ASSERT_FALSE(c.Value()->SetActivity(nullptr, {"42", "https://s", "https://i"}));
    EXPECT_EQ(client.Next()["cmd"], "SET_ACTIVITY");
  }
  fs::remove_all(own_folder);
}

// A client that never answers holds neither the handshake nor a request
// past the reply limit: the next socket is tried, and a silent request ends
// the connection until the retry.
TEST_F(PresenceTest, SilentClientIsGivenUp) {
  auto silent = std::make_unique<FakeClient>(dir_ + "/discord-ipc-0", FakeClient::Handshake::kSilent);
  presence_->Set(DiscordPresence{.Details = "A"});
  ASSERT_EQ(silent->Next()["client_id"], "42");  // heard, never answered
  clock_.Advance(kReplyLimit - 1ms);
  EXPECT_EQ(client_->Unread(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(DetailsOf(client_->Next()), "A ");
  Settle();
  silent.reset();

  clock_.Advance(4s);
  client_->silent_next = true;
  presence_->Set(DiscordPresence{.Details = "B"});
  EXPECT_EQ(DetailsOf(client_->Next()), "B ");
  clock_.Advance(kReplyLimit);
  Settle();
  EXPECT_EQ(client_->Connections(), 1);
  clock_.Advance(14999ms);
  Settle();
  EXPECT_EQ(client_->Unread(), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(DetailsOf(client_->Next()), "B ");
  EXPECT_EQ(client_->Connections(), 2);
}

}  // namespace
}  // namespace velkor::desktop::discord
