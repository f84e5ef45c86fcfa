// The updater against tools/updateserver over HTTPS with its test CA: signed
// releases from a channel manifest and from the release repository, the
// refusals, one check at a time, and the stalling download on a fake clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64/base64.h"
#include "desktop/updater/updater.h"
#include "desktop/updater/verify.h"
#include "netns/netns.h"

namespace velkor::desktop::updater::flow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ex = common::exceptions;

std::string B64(const std::string& s) {
  return common::base64::Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Key() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string PEM() const {
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(reinterpret_cast<const char*>(pk), sizeof pk);
    return "-----BEGIN PUBLIC KEY-----\r\n" + B64(der) + "\r\n-----END PUBLIC KEY-----\r\n";
  }
  std::string Sign(const std::string& msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return sig;
  }
  // The private key as the release signer reads it (PKCS #8 of the seed).
  std::string PrivatePEM() const {
    std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    der.append(reinterpret_cast<const char*>(sk), 32);
    return "-----BEGIN PRIVATE KEY-----\n" + B64(der) + "\n-----END PRIVATE KEY-----\n";
  }
};

// What the release signer signs, spelled out here as the signer and the
// updater must agree on it.
std::string Statement(const std::string& version, const std::string& channel, const std::string& digest,
                      const std::string& platform = "linux", const std::string& arch = "amd64") {
  std::string hex;
  for (unsigned char b : digest) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  return "velkor-release-v1\nversion=" + version + "\nchannel=" + channel + "\nplatform=" + platform +
         "\narch=" + arch + "\nsha256=" + hex + "\n";
}

std::string ReleaseZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const std::string kProgram = "#!/bin/sh\necho new\n" + std::string(64, '#'), kReadme = "release notes\n";
  zip_int64_t i = zip_file_add(z, "velkor/velkor", zip_source_buffer(z, kProgram.data(), kProgram.size(), 0), 0);
  zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  zip_file_add(z, "velkor/README", zip_source_buffer(z, kReadme.data(), kReadme.size(), 0), 0);
  zip_close(z);
  return Read(path);
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updateflow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string c = dir_ + "/content";
    fs::create_directories(c + "/files");
    zip_ = ReleaseZip(c + "/files/good.zip");
    std::string digest = Digest("sha256", zip_).Value();
    auto manifest = [&](const std::string& channel, const std::string& url, const std::string& dig,
                        const std::string& sig) {
      std::string art = R"({"url":")" + url + R"(","platform":"linux","arch":"amd64","size":)" +
                        std::to_string(zip_.size()) + R"(,"digest":")" + B64(dig) + "\"";
      if (!sig.empty()) art += R"(,"signature":")" + B64(sig) + "\"";
      Write(c + "/" + channel + "/manifest.json",
            R"({"schemaVersion":1,"version":"1.3.0","channel":")" + channel +
                R"(","notes":"better","artifacts":[{"url":"https://x/w.zip","platform":"windows","arch":"amd64"},)" +
                art + "}]}");
    };
    // The stable release as the release signer makes it.
    Write(dir_ + "/release.key", key_.PrivatePEM());
    std::string signed_fields = tools::netns::Out(std::string(VELKOR_PYTHON) + " " + VELKOR_UPDATESERVER + " sign " + dir_ +
                                    "/release.key " + c + "/files/good.zip 1.3.0 stable linux amd64");
    auto field = [&](const std::string& name) {
      size_t at = signed_fields.find("\"" + name + "\": \"");
      EXPECT_NE(at, std::string::npos) << signed_fields;
      at += name.size() + 5;
      return signed_fields.substr(at, signed_fields.find('"', at) - at);
    };
    EXPECT_EQ(field("digest"), B64(digest));
    auto signature = common::base64::Decode(field("signature"));
    ASSERT_TRUE(signature);
    manifest("stable", "/files/good.zip", digest, std::string(signature->begin(), signature->end()));
    manifest("unsigned", "/files/good.zip", digest, "");
    manifest("badsig", "/files/good.zip", digest, other_.Sign(Statement("1.3.0", "badsig", digest)));
    manifest("baddigest", "/files/good.zip", Digest("sha256", "other bytes").Value(),
             key_.Sign(Statement("1.3.0", "baddigest", Digest("sha256", "other bytes").Value())));
    manifest("slow", "/stall/files/good.zip", digest, key_.Sign(Statement("1.3.0", "slow", digest)));
    // Genuinely signed archives offered as what they are not: an earlier
    // release under a higher version, one signed for another channel, one
    // signed for another system, and the old form over the bare digest.
    manifest("downgrade", "/files/good.zip", digest, key_.Sign(Statement("1.1.0", "downgrade", digest)));
    manifest("otherchannel", "/files/good.zip", digest, key_.Sign(Statement("1.3.0", "beta", digest)));
    manifest("otherplatform", "/files/good.zip", digest,
             key_.Sign(Statement("1.3.0", "otherplatform", digest, "windows")));
    manifest("bare", "/files/good.zip", digest, key_.Sign(digest));
    // The release repository: an installer, a portable program and the zip.
    Write(c + "/files/velkor-linux-amd64.zip", zip_);
    Write(c + "/files/velkor-setup-linux-amd64.zip", "installer");
    Write(c + "/files/velkor-linux-amd64.zip.sig", B64(key_.Sign(Statement("1.4.0", "missing", digest))) + "\n");
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(zip_.data()), zip_.size());
    char hex[65];
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    Write(c + "/files/SHA256SUMS", std::string(hex) + "  velkor-linux-amd64.zip\n" + std::string(64, '0') +
                                       "  velkor-setup-linux-amd64.zip\n");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(VELKOR_PYTHON, VELKOR_PYTHON, VELKOR_UPDATESERVER, dir_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch;
    while (line.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1) line += ch;
    ::close(out[0]);
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    base_ = "https://127.0.0.1:" + line.substr(10, line.size() - 11);
    roots_ = {Read(dir_ + "/ca.pem")};
    std::string releases = R"([{"tag_name":"v1.5.0","draft":true,"assets":[]},)"
                           R"({"tag_name":"v1.4.1-beta.1","prerelease":true,"assets":[]},)"
                           R"({"tag_name":"v1.4.0","name":"1.4","body":"from the repository","assets":[)";
    for (const char* n : {"velkor-setup-linux-amd64.zip", "velkor-linux-amd64.exe", "velkor-linux-amd64.zip",
                          "velkor-linux-amd64.zip.sig", "SHA256SUMS"}) {
      releases += std::string(releases.back() == '[' ? "" : ",") + R"({"name":")" + n +
                  R"(","content_type":"application/octet-stream","size":1,"browser_download_url":")" + base_ +
                  "/files/" + n + "\"}";
    }
    Write(c + "/repos/velkor/velkor-releases/releases", releases + "]}]");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  FetchOptions Options() {
    FetchOptions o;
    o.clock = &clock_;
    o.idle = 2s;
    o.roots = roots_;
    o.armed = [this] {
      armed_++;
      cv_.notify_all();
    };
    o.progress = [this](size_t n) {
      bytes_ += n;
      cv_.notify_all();
    };
    return o;
  }
  std::shared_ptr<Updater> Make(const std::string& channel, bool repository = false, std::string base = "") {
    if (base.empty()) base = base_;
    UpdaterConfig cfg;
    cfg.current = "1.2.0";
    cfg.channel = channel;
    cfg.providers.push_back(ManifestProvider(base + "/{{channel}}/manifest.json", channel, Options()));
    if (repository) cfg.providers.push_back(RepositoryProvider(base_, "velkor/velkor-releases", false, Options()));
    cfg.public_key_pem = key_.PEM();
    cfg.staging_dir = dir_ + "/staging-" + channel;
    cfg.fetch = Options();
    cfg.restart = [this](const std::string& staged) {
      restarted_ = staged;
      return Error();
    };
    return std::make_shared<Updater>(std::move(cfg));
  }
  size_t Requests() {
    std::string log = Read(dir_ + "/requests.log");
    return size_t(std::count(log.begin(), log.end(), '\n'));
  }
  template <class F>
  bool WaitFor(F pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, pred);
  }

  std::string dir_, base_, zip_, restarted_;
  std::vector<std::string> roots_;
  Key key_, other_;
  pid_t pid_ = -1;
  runtime::FakeClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> armed_{0};
  std::atomic<size_t> bytes_{0};
};

TEST_F(UpdateFlow, SignedReleaseIsStagedAndStopsFurtherChecks) {
  UpdateService svc("1.2.0", Make("stable"));
  EXPECT_EQ(svc.Status().State, "idle");
  ASSERT_FALSE(svc.CheckAndDownload()) << svc.Status().Error;
  auto st = svc.Status();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Version, "1.3.0");
  EXPECT_EQ(st.Notes, "better");
  EXPECT_EQ(st.Current, "1.2.0");
  EXPECT_EQ(st.Error, "");
  std::string staged = dir_ + "/staging-stable/release";
  EXPECT_EQ(Read(staged + "/velkor/README"), "release notes\n");
  EXPECT_NE(fs::status(staged + "/velkor/velkor").permissions() & fs::perms::owner_exec, fs::perms::none);
  size_t seen = Requests();
  EXPECT_EQ(seen, 2u);  // the manifest and the archive
  ASSERT_FALSE(svc.CheckAndDownload());
  EXPECT_EQ(Requests(), seen);
  ASSERT_FALSE(svc.RestartForUpdate());
  EXPECT_EQ(restarted_, staged);
  EXPECT_EQ(json::Marshal(st).Value(),
            R"({"state":"ready","current":"1.2.0","version":"1.3.0","notes":"better","error":""})");
}

// What the frame's update notice follows: each state word once, in order,
// and the download's bytes up to the release's size.
TEST_F(UpdateFlow, ProgressReportsStatesAndBytes) {
  struct Case {
    std::string channel;
    std::vector<std::string> states;
  } cases[] = {
      {"stable", {"checking", "available", "verifying", "installing", "ready"}},
      {"unsigned", {"checking", "available", "verifying", "error"}},
      {"missing", {"checking", "error"}},  // the only mirror answers 404
  };
  for (const auto& c : cases) {
    UpdateService svc("1.2.0", Make(c.channel));
    std::vector<std::string> states;
    std::vector<UpdateProgress> bytes;
    std::string error_seen;
    svc.OnProgress([&](const UpdateProgress& p) {
      if (p.Received > 0) {
        bytes.push_back(p);
        return;
      }
      states.push_back(p.State);
      if (p.State == "error") error_seen = svc.Status().Error;  // kept before the report
    });
    (void)svc.CheckAndDownload();
    EXPECT_EQ(states, c.states) << c.channel;
    if (c.channel == "missing") {
      EXPECT_TRUE(bytes.empty());
      continue;
    }
    ASSERT_FALSE(bytes.empty()) << c.channel;
    EXPECT_LE(bytes.size(), 101u);
    for (size_t i = 0; i < bytes.size(); i++) {
      EXPECT_EQ(bytes[i].State, "available");
      EXPECT_EQ(bytes[i].Size, int64_t(zip_.size()));
      if (i) EXPECT_GT(bytes[i].Received, bytes[i - 1].Received);
    }
    EXPECT_EQ(bytes.back().Received, int64_t(zip_.size())) << c.channel;
    if (c.channel == "unsigned") EXPECT_EQ(error_seen, "updater: a public key is configured, so the release must carry a signature");
  }
  EXPECT_EQ(json::Marshal(UpdateProgress{"available", 10, 200}).Value(), R"({"state":"available","received":10,"size":200})");
}

TEST_F(UpdateFlow, UnverifiedReleasesAreRefused) {
  struct Case {
    std::string channel, error;
  } cases[] = {
      {"unsigned", "updater: a public key is configured, so the release must carry a signature"},
      {"badsig", "updater: signature verification failed"},
      {"baddigest", "updater: digest mismatch"},
  };
  for (const auto& c : cases) {
    auto u = Make(c.channel);
    UpdateService svc("1.2.0", u);
    EXPECT_EQ(svc.CheckAndDownload().Text(), c.error) << c.channel;
    EXPECT_EQ(svc.Status().State, "error");
    EXPECT_EQ(svc.Status().Error, c.error);
    EXPECT_EQ(u->StagedPath(), "");
    EXPECT_FALSE(fs::exists(dir_ + "/staging-" + c.channel + "/release")) << c.channel;
    EXPECT_EQ(svc.RestartForUpdate().Text(), "updater: nothing to restart into (call DownloadAndInstall first)");
  }
  UpdateService disabled("1.2.0", nullptr);
  EXPECT_EQ(disabled.Status().State, "disabled");
  EXPECT_EQ(disabled.CheckAndDownload().Text(), "updates are not available in this build");
}

// A signature binds the archive to its version, channel and system: each
// genuinely signed archive offered as something else is refused before it
// is staged, and so is a release that is not newer than the running one.
TEST_F(UpdateFlow, SignedArchivesOfferedAsSomethingElseAreRefused) {
  for (const char* channel : {"downgrade", "otherchannel", "otherplatform", "bare"}) {
    auto u = Make(channel);
    UpdateService svc("1.2.0", u);
    EXPECT_EQ(svc.CheckAndDownload().Text(), "updater: signature verification failed") << channel;
    EXPECT_EQ(svc.Status().State, "error") << channel;
    EXPECT_EQ(u->StagedPath(), "") << channel;
    EXPECT_FALSE(fs::exists(dir_ + "/staging-" + std::string(channel) + "/release")) << channel;
  }
  auto u = Make("stable");
  Release old;
  old.version = "1.2.0";
  old.url = base_ + "/files/good.zip";
  size_t before = Requests();
  EXPECT_EQ(u->DownloadAndInstall(old).Text(), "updater: release 1.2.0 is not newer than 1.2.0");
  old.version = "1.1.9";
  EXPECT_EQ(u->DownloadAndInstall(old).Text(), "updater: release 1.1.9 is not newer than 1.2.0");
  EXPECT_EQ(Requests(), before);  // nothing fetched
  EXPECT_EQ(u->State(), "error");
  EXPECT_EQ(u->StagedPath(), "");
}

// The same signed release behind a plain http update base (a test server
// of its own on loopback) is never fetched.
TEST_F(UpdateFlow, PlainHttpBaseIsRefused) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t plain = ::fork();
  if (plain == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execl(VELKOR_PYTHON, VELKOR_PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
            (dir_ + "/content").c_str(), "0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && ::read(out[0], &ch, 1) == 1) line += ch;
  // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
  size_t at = line.find(" port ");
  ASSERT_NE(at, std::string::npos) << line;
  std::string base = "http://127.0.0.1:" + line.substr(at + 6, line.find(' ', at + 6) - at - 6);
  auto u = Make("stable", false, base);
  UpdateService svc("1.2.0", u);
  Error err = svc.CheckAndDownload();
  ::kill(plain, SIGTERM);
  ::waitpid(plain, nullptr, 0);
  std::string served;
  for (ssize_t n; (n = ::read(out[0], &ch, 1)) == 1;) served += ch;
  ::close(out[0]);
  EXPECT_EQ(err.Text(), "updater: refusing a plain http address: " + base + "/stable/manifest.json?arch=amd64&platform=linux&version=1.2.0");
  EXPECT_EQ(svc.Status().State, "error");
  EXPECT_EQ(u->StagedPath(), "");
  EXPECT_EQ(served.find("GET"), std::string::npos) << served;
}

TEST_F(UpdateFlow, ReleaseRepositoryAfterAFailingMirror) {
  auto u = Make("missing", true);  // the mirror answers 404
  UpdateService svc("1.2.0", u);
  ASSERT_FALSE(svc.CheckAndDownload()) << svc.Status().Error;
  EXPECT_EQ(svc.Status().State, "ready");
  EXPECT_EQ(svc.Status().Version, "1.4.0");
  EXPECT_EQ(svc.Status().Notes, "from the repository");
  std::string log = Read(dir_ + "/requests.log");
  EXPECT_NE(log.find("/files/velkor-linux-amd64.zip\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("setup"), std::string::npos) << log;
  EXPECT_EQ(Read(dir_ + "/staging-missing/release/velkor/README"), "release notes\n");
}

// A server that takes the connection and never says a word: the handshake
// limit ends the exchange, before the headers' limit.
TEST(UpdateClient, HandshakeLimitOfItsOwn) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  runtime::FakeClock clock;
  FetchOptions o;
  o.clock = &clock;
  o.handshake = 2s;
  Result<FetchResult> got = ex::New("not run");
  std::thread t([&] { got = Fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/manifest.json", o); });
  // The headers' timer, then the handshake's once connected.
  for (int i = 0; i < 2000 && clock.PendingTimers() < 2; ++i) std::this_thread::sleep_for(5ms);
  int c = ::accept(ls, nullptr, nullptr);
  clock.Advance(2s);
  t.join();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(), "tls handshake timeout");
  ::close(c);
  ::close(ls);
}

TEST_F(UpdateFlow, StallingDownloadAndOneCheckAtATime) {
  {
    UpdateService svc("1.2.0", Make("slow"));
    Error first;
    std::thread t([&] { first = svc.CheckAndDownload(); });
    // Armed twice: the manifest's answer, then the archive's.
    ASSERT_TRUE(WaitFor([&] { return armed_ >= 2; }));
    // A second check while the first runs returns at once, asking no one.
    size_t before = Requests();
    EXPECT_FALSE(svc.CheckAndDownload());
    EXPECT_EQ(Requests(), before);
    EXPECT_EQ(svc.Status().State, "available");
    clock_.Advance(2s);  // silent for the whole limit
    t.join();
    EXPECT_EQ(first.Text(), "update download stalled: no data for 2s");
    EXPECT_EQ(svc.Status().Error, "update download stalled: no data for 2s");
  }
  UpdateService svc("1.2.0", Make("slow"));
  Error result;
  std::thread t([&] { result = svc.CheckAndDownload(); });
  ASSERT_TRUE(WaitFor([&] { return armed_ >= 4; }));
  clock_.Advance(1999ms);
  size_t got = bytes_;
  FetchOptions plain;
  plain.roots = roots_;
  ASSERT_TRUE(Fetch(base_ + "/trickle", plain).Ok());
  ASSERT_TRUE(WaitFor([&] { return bytes_ > got; }));  // one byte within the limit
  clock_.Advance(1999ms);
  ASSERT_TRUE(Fetch(base_ + "/finish", plain).Ok());
  t.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(svc.Status().State, "ready");
  EXPECT_EQ(DurationText(kStallLimit), "1m0s");
}

}  // namespace
}  // namespace velkor::desktop::updater::flow
