/*
 * Exercises the desktop platform layer from its byte and text formats up to a whole page in a
 * browser. The early tests call the argument, autostart, asset and frame functions directly with
 * good and damaged input. The later ones build a HeadlessApp, take its address and key, open a
 * WebSocket to the bridge and compare the JSON text that comes back. Handlers run on serving
 * threads while the test thread asserts, so results cross over through atomics, a mutex or the
 * wait for a reply. File tests work in per-process temporary folders that they remove at the end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/http/websocket.h"
#include "common/socket/socket.h"
#include "desktop/platform/assets.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/bridge.h"
#include "desktop/platform/headless.h"
#include "desktop/platform/singleinstance.h"
#include "runtime/clock.h"

namespace velkor::desktop::platform {
namespace {

namespace fs = std::filesystem;

// Gives an empty folder whose name holds the tag and the process number, so parallel test
// processes do not meet. A second call with the same tag in one process wipes the first folder, so
// tags must differ. The caller removes the folder.
std::string TempDir(const std::string& tag) {
  std::string d = fs::temp_directory_path() / ("vkplat-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  // The new folder's mode depends on the umask, so the chmod after it sets owner-only access
  // explicitly.
  fs::create_directories(d);
  ::chmod(d.c_str(), 0700);
  return d;
}

// A file that cannot be opened gives an empty string, so a caller looking for text in it sees a
// failed find and no exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Computes the 32-bit FNV-1a hash: XOR with the byte first, then multiply, with unsigned
// arithmetic wrapping modulo 2^32. Call frames carry this number in place of a method name, so the
// handlers below compare ids with the hash of the full name, such as "main.Service.Echo".
uint32_t Fnv(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

TEST(ArgsFrame, RoundTripAndDamage) {
  // The empty argument and the one with a NUL inside survive only if the frame stores lengths; a
  // format that ended arguments with a terminator would lose them. The explicit 3 keeps "a\0b"
  // from being cut at its NUL.
  std::vector<std::string> args = {"/usr/bin/velkor-desktop", "--jump=settings", "", std::string("a\0b", 3)};
  auto back = DecodeArgs(EncodeArgs(args));
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(back.Value(), args);

  // Each damaged frame breaks one rule of the format. In "truncated argument" the first number, 8,
  // matches the bytes after it, but the one argument it announces claims 9 bytes and none follow.
  // The lengths given to std::string keep the leading NUL bytes.
  std::string good = EncodeArgs({"x"});
  struct Case {
    std::string name, frame;
  } cases[] = {
      {"short", good.substr(0, 6)},
      {"length mismatch", good.substr(0, good.size() - 1)},
      {"trailing", good + "z"},
      {"too many", std::string("\0\0\0\4\0\0\x10\0", 8)},
      {"truncated argument", std::string("\0\0\0\x08\0\0\0\1\0\0\0\x09", 12)},
      {"too long", std::string("\x7f\0\0\0\0\0\0\0", 8)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeArgs(c.frame).Ok()) << c.name;
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::string dir = TempDir("si");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  // The handler may run on a different thread from the test, so got is touched under mu on both
  // sides.
  auto first = SingleInstance::Acquire(
      "com.velkor", {"prog"},
      [&](std::vector<std::string> a) {
        std::lock_guard lock(mu);
        got.push_back(std::move(a));
        cv.notify_all();
      },
      dir);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  ASSERT_TRUE(first.Value());
  EXPECT_EQ(fs::status(dir + "/com.velkor.sock").permissions() & fs::perms::others_all, fs::perms::none);

  auto second = SingleInstance::Acquire("com.velkor", {"prog", "--jump=settings"}, nullptr, dir);
  ASSERT_TRUE(second.Ok()) << second.Err().Text();
  // A successful result with an empty value tells a launch that it is not the first. That is
  // different from an error, which the line before rules out.
  EXPECT_FALSE(second.Value());
  {
    // The predicate covers a delivery that came before the wait began as well as spurious wakeups.
    // The assertion stops the test after five seconds without a delivery, before got[0] is read
    // from an empty vector.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], (std::vector<std::string>{"prog", "--jump=settings"}));
  }

  // Once the first ends, the next launch is the first.
  first.Value().reset();
  auto third = SingleInstance::Acquire("com.velkor", {"prog"}, nullptr, dir);
  ASSERT_TRUE(third.Ok()) << third.Err().Text();
  EXPECT_TRUE(third.Value());
  // The instance is released before its folder is deleted beneath it.
  third.Value().reset();
  fs::remove_all(dir);
}

// The runtime folder is the user's, and the program may run with more
// rights: a link a program of the user's planted where the lock goes is
// not followed, so nothing is made or opened at its target.
TEST(SingleInstance, PlantedLockLinkIsNotFollowed) {
  std::string dir = TempDir("silink"), target = TempDir("sitarget") + "/made-by-the-lock";
  // The link dangles: its folder exists but the file does not. An open that creates files and
  // follows links would therefore make the target, which is what the check below would notice.
  fs::create_symlink(target, dir + "/com.velkor.lock");
  auto got = SingleInstance::Acquire("com.velkor", {"prog"}, nullptr, dir);
  EXPECT_FALSE(got.Ok());
  // symlink_status looks at the path itself without following a link, so anything at all made
  // under that name counts.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  if (got.Ok()) got.Value().reset();
  fs::remove_all(dir);
  // target names a file inside the second temporary folder, so its parent is what has to be
  // removed.
  fs::remove_all(fs::path(target).parent_path());
}

TEST(Autostart, EntryFollowsTheSettings) {
  std::string dir = TempDir("auto");
  // TempDir made only the outer folder; the autostart folder inside it does not exist yet when the
  // first query runs, and that has to read as disabled and not as an error.
  XDGAutostart a(dir + "/autostart", "/opt/velkor/velkor-desktop");
  ASSERT_TRUE(a.IsEnabled().Ok());
  EXPECT_FALSE(a.IsEnabled().Value());
  // Enable and Disable return an error that tests false when there is none, so ASSERT_FALSE here
  // means success.
  ASSERT_FALSE(a.Enable({"--minimized"}));
  EXPECT_TRUE(a.IsEnabled().Value());
  std::string text = ReadFile(a.Path());
  EXPECT_NE(text.find("Exec=\"/opt/velkor/velkor-desktop\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_FALSE(a.Enable({}));
  // The newline directly after the closing quote shows that the rewritten line carries no
  // argument.
  EXPECT_NE(ReadFile(a.Path()).find("Exec=\"/opt/velkor/velkor-desktop\"\n"), std::string::npos);
  ASSERT_FALSE(a.Disable());
  EXPECT_FALSE(a.IsEnabled().Value());
  EXPECT_FALSE(a.Disable());  // already off
  fs::remove_all(dir);

  // Inside the quotes a double quote, backslash, dollar sign and backtick each gain a backslash. A
  // percent sign is doubled because a single one starts a field code in a desktop entry's Exec
  // line. A line break is dropped, since it would end the Exec line early: "two\nlines" becomes
  // "twolines".
  struct Case {
    std::string in, out;
  } quotes[] = {
      {"/a b/c", "\"/a b/c\""}, {"x\"y", "\"x\\\"y\""}, {"$HOME`", "\"\\$HOME\\`\""}, {"50%", "\"50%%\""},
      {"a\\b", "\"a\\\\b\""},   {"two\nlines", "\"twolines\""},
  };
  for (const auto& q : quotes) EXPECT_EQ(QuoteExecArg(q.in), q.out) << q.in;
}

// An empty path and "/" both give the start page, the query and fragment are ignored, and the
// leading slash is optional. A path with ".." finds nothing even though /index.html itself exists.
TEST(Assets, LookupAndRuntime) {
  struct Case {
    std::string path;
    bool found;
    std::string mime;
  } cases[] = {
      {"/", true, "text/html"},
      {"", true, "text/html"},
      {"/index.html?x=1#/start-service", true, "text/html"},
      {"assets/images/icons/dark/warning.png", true, "image/png"},
      {"/assets/../index.html", false, ""},
      {"/missing.js", false, ""},
  };
  for (const auto& c : cases) {
    auto a = FindAsset(c.path);
    EXPECT_EQ(a.has_value(), c.found) << c.path;
    if (a) EXPECT_EQ(a->mime, c.mime) << c.path;
  }
  // The page's runtime has to build the same full method names that the host hashes, so the prefix
  // must be in the script.
  EXPECT_NE(RuntimeScript().find("main.Service."), std::string_view::npos);
  // The runtime goes in front of the page's first script, because that script may use it as soon
  // as it runs. A page with no script gets it just before the closing head tag.
  EXPECT_EQ(WithRuntime("<head></head><body><script>x</script>", "/r.js"),
            "<head></head><body><script src=\"/r.js\"></script><script>x</script>");
  EXPECT_EQ(WithRuntime("<head></head>", "/r.js"), "<head><script src=\"/r.js\"></script></head>");
}

TEST(Bridge, CallFrames) {
  // Missing args become "[]" and a missing seq becomes 0. A frame without an id passes only when
  // it is the ready frame, and args must be an array. The arguments come back as JSON text, not as
  // parsed values.
  struct Case {
    std::string text;
    bool ok;
    uint32_t id;
    std::string args;
    int64_t seq;
    bool ready;
  } cases[] = {
      {R"({"id":1330516717,"args":[],"seq":4})", true, 1330516717, "[]", 4, false},
      {R"({"id":7,"args":[1,"a",null],"seq":1})", true, 7, "[1,\"a\",null]", 1, false},
      {R"({"id":7,"seq":2})", true, 7, "[]", 2, false},
      {R"({"ready":true})", true, 0, "[]", 0, true},
      {R"({"args":[]})", false, 0, "", 0, false},
      {R"({"id":7,"args":{"a":1}})", false, 0, "", 0, false},
      {R"({"id":-1})", false, 0, "", 0, false},
      {R"([1,2])", false, 0, "", 0, false},
      {"{", false, 0, "", 0, false},
  };
  for (const auto& c : cases) {
    auto f = ParseCallFrame(c.text);
    ASSERT_EQ(f.Ok(), c.ok) << c.text;
    // A refused frame has no value, so its fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(f->id, c.id) << c.text;
    EXPECT_EQ(f->args, c.args) << c.text;
    EXPECT_EQ(f->seq, c.seq) << c.text;
    EXPECT_EQ(f->ready, c.ready) << c.text;
  }
  // The result and the event data are JSON text placed in the frame as they are, with empty text
  // turned into null. The error is plain text that the frame quotes. So "\"x\"" comes out as "x"
  // and not as a doubly quoted string.
  EXPECT_EQ(ReplyFrame(3, Reply{true, "\"x\"", ""}), R"({"seq":3,"result":"x"})");
  EXPECT_EQ(ReplyFrame(3, Reply{true, "", ""}), R"({"seq":3,"result":null})");
  EXPECT_EQ(ReplyFrame(3, Reply{false, "", "coordinator_not_ready"}), R"({"seq":3,"error":"coordinator_not_ready"})");
  EXPECT_EQ(EventFrame("theme", "\"dark\""), R"({"name":"theme","data":"dark"})");
  EXPECT_EQ(EventFrame("admin-tools-opened", ""), R"({"name":"admin-tools-opened","data":null})");
}

// Builds a client frame: b0 holds the FIN bit and opcode, the next byte the mask bit and length,
// then come the mask and the payload XORed with it, repeating every four bytes. From 126 bytes on,
// the length moves to two big-endian bytes, so 300 is sent as 0x01 0x2C. Payloads above 65535
// bytes do not fit this form.
std::string Masked(uint8_t b0, const std::string& payload) {
  std::string out(1, static_cast<char>(b0));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  out.append(mask, 4);
  for (size_t i = 0; i < payload.size(); i++) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

TEST(Bridge, WebSocketFrames) {
  // This pair is the sample handshake in the WebSocket standard, RFC 6455.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 300 bytes is past the 125 that fit in the short length field, so the loop covers both length
  // forms.
  std::string big(300, 'q');
  for (const auto& [frame, payload] : {std::pair{Masked(0x81, "hello"), std::string("hello")}, {Masked(0x82, big), big}}) {
    auto p = ParseClientFrame(frame + "tail");
    ASSERT_TRUE(p.Ok());
    // The appended "tail" stands for bytes of a following frame: used must stop at the end of the
    // first one, or the reader would lose its place in the stream.
    EXPECT_EQ(p->used, frame.size());
    EXPECT_EQ(p->frame.payload, payload);
    // Every shorter prefix asks for more.
    for (size_t n = 0; n < frame.size(); n++) {
      auto part = ParseClientFrame(frame.substr(0, n));
      ASSERT_TRUE(part.Ok()) << n;
      // Success with used at 0 means the frame is incomplete and more bytes are needed; it is not
      // an error.
      EXPECT_EQ(part->used, 0u) << n;
    }
  }
  EXPECT_FALSE(ParseClientFrame(std::string("\x81\x05hello", 7)).Ok());  // unmasked
  EXPECT_FALSE(ParseClientFrame(Masked(0xC1, "x")).Ok());                // reserved bit
  EXPECT_FALSE(ParseClientFrame(Masked(0x83, "x")).Ok());                // unknown opcode
  EXPECT_FALSE(ParseClientFrame(Masked(0x09, "x")).Ok());                // fragmented ping
  // The second argument caps the payload: 7 bytes against a limit of 4 is an error.
  EXPECT_FALSE(ParseClientFrame(Masked(0x81, "toolong"), 4).Ok());
  EXPECT_EQ(ServerFrame(1, "hi"), std::string("\x81\x02hi", 4));
  // Server frames are not masked, so the second byte lacks the 0x80 bit. 200 bytes needs the
  // longer form: 0x7E, then the length as 0x00 0xC8.
  EXPECT_EQ(ServerFrame(1, std::string(200, 'x')).substr(0, 4), std::string("\x81\x7e\x00\xc8", 4));
}

TEST(Headless, WindowsTrayAndQuit) {
  int asked = 0;
  AppOptions o;
  // The first question is answered no and the second yes, so exactly one Quit is refused.
  o.should_quit = [&] { return ++asked > 1; };
  auto app = HeadlessApp::New(o).Value();
  WindowOptions w;
  w.name = "main";
  w.hidden = true;
  auto win = app->NewWindow(w);
  EXPECT_EQ(app->NewWindow(w), win);  // one window per name
  EXPECT_FALSE(win->IsVisible());
  bool allow = false;
  int closed = 0;
  // closing decides whether a close goes ahead, and closed runs after one that did. While allow is
  // false, Close leaves the window registered under its name and closed stays at 0.
  win->SetEvents({.closing = [&] { return allow; }, .closed = [&] { closed++; }});
  win->Close();
  EXPECT_EQ(app->GetWindow("main"), win);
  allow = true;
  win->Close();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(app->GetWindow("main"), nullptr);
  // win still holds the closed window, so its address cannot be reused and the pointer comparison
  // really shows a new object.
  EXPECT_NE(app->NewWindow(w), win);  // made again after the close

  std::thread loop([&] { app->Run(); });
  app->Quit();  // the first answer is no
  std::atomic<bool> ran{false};
  // Queued before the Quit that is granted, so the function has to run before Run returns. The
  // join then makes it certain that the loop is over when ran is read.
  app->OnUIThread([&] { ran = true; });
  app->Quit();
  loop.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(asked, 2);
}

// The bridge over loopback with our own WebSocket client.
TEST(Headless, BridgeCallsAndEvents) {
  AppOptions o;
  o.call = [](uint32_t id, std::string_view args) {
    if (id == Fnv("main.Service.Echo")) return Reply{true, std::string(args), ""};
    return Reply{false, "", "unknown method"};
  };
  auto made = HeadlessApp::New(o, {.serve = true});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto app = made.Value();
  WindowOptions w;
  w.name = "main";
  auto win = app->NewWindow(w);
  std::atomic<int> ready{0};
  win->SetEvents({.ready = [&] { ready++; }});

  auto& clock = runtime::SystemClock();
  // The default listen address asks for port 0, so the system picks a free port and the test reads
  // it back from after the last colon.
  uint16_t port = static_cast<uint16_t>(std::stoi(app->Address().substr(app->Address().rfind(':') + 1)));
  auto conn = common::socket::DialTCP(common::socket::Address::Loopback4(port));
  ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
  common::http::WebSocketDialOptions d;
  d.host = app->Address();
  d.path = "/bridge?window=main&key=" + app->Key();
  d.headers = {{"Origin", app->Origin()}};
  // A compressed message sets a reserved bit, which ParseClientFrame refuses, so the client goes
  // without compression.
  d.compress = false;
  auto ws = common::http::NewWebSocketClient(runtime::Background(), clock, conn.Value(), d,
                                             clock.Now() + std::chrono::seconds(5));
  ASSERT_TRUE(ws.Ok()) << ws.Err().Text();
  auto c = ws.Value();
  // One absolute deadline for the reads that follow: a reply that never comes fails the test
  // instead of hanging it.
  c->SetReadDeadline(clock.Now() + std::chrono::seconds(10));

  // The ready frame gets no reply. The next message read has to be the answer to seq 9, so an
  // answer to this frame would show up as a mismatch.
  ASSERT_FALSE(c->WriteBinary(R"({"ready":true})"));
  ASSERT_FALSE(c->WriteBinary(R"({"id":)" + std::to_string(Fnv("main.Service.Echo")) + R"(,"args":[1,"two"],"seq":9})"));
  auto reply = c->ReadMessage();
  ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
  EXPECT_EQ(reply->data, R"({"seq":9,"result":[1,"two"]})");
  ASSERT_FALSE(c->WriteBinary(R"({"id":1,"args":[],"seq":10})"));
  reply = c->ReadMessage();
  ASSERT_TRUE(reply.Ok());
  EXPECT_EQ(reply->data, R"({"seq":10,"error":"unknown method"})");
  // Read without waiting, which relies on the ready frame, sent first, being handled before the
  // calls behind it are answered.
  EXPECT_EQ(ready.load(), 1);

  app->Emit("theme", "\"dark\"");
  auto event = c->ReadMessage();
  ASSERT_TRUE(event.Ok()) << event.Err().Text();
  EXPECT_EQ(event->data, R"({"name":"theme","data":"dark"})");
  (void)c->Close();

  // The page and the runtime are served beside the bridge.
  std::string page;
  // popen reports only a failure to start the shell. If curl is missing or times out, the page
  // stays empty and the search below fails.
  FILE* p = ::popen(("curl -s --max-time 5 http://" + app->Address() + "/").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) page.append(buf, n);
  ::pclose(p);
  EXPECT_NE(page.find("<script src=\"/velkor-runtime.js\"></script>"), std::string::npos) << page;
}

// Only this run's page reaches the bound methods: an upgrade without the
// key, with another key, from another origin or under another host name
// (another local user, another page, a rebound name) is refused before any
// call is read.
TEST(Headless, BridgeAnswersOnlyItsOwnPage) {
  std::atomic<int> calls{0};
  AppOptions o;
  o.call = [&](uint32_t, std::string_view) {
    calls++;
    return Reply{true, "\"secret\"", ""};
  };
  auto made = HeadlessApp::New(o, {.serve = true});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto app = made.Value();
  app->NewWindow({.name = "main"});
  EXPECT_EQ(app->Key().size(), 64u);
  auto other = HeadlessApp::New({}, {.serve = true});
  ASSERT_TRUE(other.Ok());
  EXPECT_NE(other.Value()->Key(), app->Key());  // a key per run
  // The key travels in the page's query, where an "&" would cut it short, so New refuses a key
  // with one.
  EXPECT_FALSE(HeadlessApp::New({}, {.serve = true, .key = "a&b"}).Ok());

  auto& clock = runtime::SystemClock();
  uint16_t port = static_cast<uint16_t>(std::stoi(app->Address().substr(app->Address().rfind(':') + 1)));
  // Opens a new connection for each attempt and hands back the handshake result unchecked, since
  // most callers expect a refusal. An empty origin sends no Origin header at all, which is not the
  // same as an empty one.
  auto dial = [&](const std::string& host, const std::string& query, const std::string& origin) {
    auto conn = common::socket::DialTCP(common::socket::Address::Loopback4(port));
    EXPECT_TRUE(conn.Ok());
    common::http::WebSocketDialOptions d;
    d.host = host;
    d.path = "/bridge?window=main" + query;
    if (!origin.empty()) d.headers = {{"Origin", origin}};
    d.compress = false;
    return common::http::NewWebSocketClient(runtime::Background(), clock, conn.Value(), d,
                                            clock.Now() + std::chrono::seconds(5));
  };
  // wrong keeps the real key's length, so only its characters differ; the case with a shorter key
  // covers the length.
  const std::string key = "&key=" + app->Key(), wrong = "&key=" + std::string(app->Key().size(), '0');
  // Rows change one part of a valid request, except the last. There the host and origin agree with
  // each other, so only a comparison with the server's own address can refuse it.
  struct Case {
    const char* what;
    std::string host, query, origin;
  } refused[] = {
      {"no key", app->Address(), "", app->Origin()},
      {"another key", app->Address(), wrong, app->Origin()},
      {"a shorter key", app->Address(), "&key=" + app->Key().substr(1), app->Origin()},
      {"another page", app->Address(), key, "http://127.0.0.1:8080"},
      {"no origin", app->Address(), key, ""},
      {"a rebound name", "rebound.example:" + std::to_string(port), key, "http://rebound.example:" + std::to_string(port)},
  };
  for (const auto& c : refused) {
    auto ws = dial(c.host, c.query, c.origin);
    EXPECT_FALSE(ws.Ok()) << c.what;
    if (ws.Ok()) {
      (void)ws.Value()->Close();
      continue;
    }
    EXPECT_EQ(ws.Err().Text(), "websocket: bad handshake (status 403)") << c.what;
  }
  // The same dial with nothing altered succeeds, which ties each refusal above to the part that
  // was changed.
  auto ws = dial(app->Address(), key, app->Origin());
  ASSERT_TRUE(ws.Ok()) << ws.Err().Text();
  ws.Value()->SetReadDeadline(clock.Now() + std::chrono::seconds(10));
  ASSERT_FALSE(ws.Value()->WriteBinary(R"({"id":1,"args":[],"seq":1})"));
  auto reply = ws.Value()->ReadMessage();
  ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
  EXPECT_EQ(reply->data, R"({"seq":1,"result":"secret"})");
  EXPECT_EQ(calls.load(), 1);
  (void)ws.Value()->Close();
}

// The page's own title bar over the bridge: each control reaches the
// window the socket belongs to, the maximised state is answered, and close
// goes through the window's closing handler (which may keep it open).
TEST(Headless, WindowControlsOverTheBridge) {
  auto made = HeadlessApp::New({}, {.serve = true});
  ASSERT_TRUE(made.Ok()) << made.Err().Text();
  auto app = made.Value();
  app->NewWindow({.name = "main"});
  app->NewWindow({.name = "latency-overlay"});
  auto main = app->WindowNamed("main");
  auto overlay = app->WindowNamed("latency-overlay");
  std::vector<bool> maximised;
  int closing = 0;
  // The lambda captures main by reference. A copy of the shared pointer, stored in the window's
  // own events, would make the window own itself and never be freed.
  main->SetEvents({.closing = [&] {
                     closing++;
                     main->Hide();
                     return false;
                   },
                   .maximised = [&](bool m) { maximised.push_back(m); }});

  auto& clock = runtime::SystemClock();
  uint16_t port = static_cast<uint16_t>(std::stoi(app->Address().substr(app->Address().rfind(':') + 1)));
  auto socket = [&](const std::string& window) {
    auto conn = common::socket::DialTCP(common::socket::Address::Loopback4(port));
    EXPECT_TRUE(conn.Ok());
    common::http::WebSocketDialOptions d;
    d.host = app->Address();
    d.path = "/bridge?window=" + window + "&key=" + app->Key();
    d.headers = {{"Origin", app->Origin()}};
    d.compress = false;
    auto ws = common::http::NewWebSocketClient(runtime::Background(), clock, conn.Value(), d,
                                               clock.Now() + std::chrono::seconds(5));
    EXPECT_TRUE(ws.Ok());
    ws.Value()->SetReadDeadline(clock.Now() + std::chrono::seconds(10));
    return ws.Value();
  };
  auto c = socket("main");
  int seq = 0;
  // Sends one control with the next sequence number and waits for the answer, so the handlers'
  // plain variables are settled before the test reads them. A failed read returns its error text,
  // which then appears in the mismatch.
  auto control = [&](const std::shared_ptr<common::http::WebSocketConn>& ws, const std::string& what) {
    EXPECT_FALSE(ws->WriteBinary(R"({"window":")" + what + R"(","seq":)" + std::to_string(++seq) + "}"));
    auto reply = ws->ReadMessage();
    return reply.Ok() ? reply->data : reply.Err().Text();
  };
  struct Step {
    std::string control, reply;
  };
  // Two toggles take the state from false to true and back, so the maximised handler sees true and
  // then false. Close comes last because its handler hides the window.
  for (const Step& step : std::vector<Step>{
           {"is-maximised", "false"}, {"toggle-maximise", "null"}, {"is-maximised", "true"},
           {"toggle-maximise", "null"}, {"is-maximised", "false"}, {"minimise", "null"}, {"drag", "null"},
           {"close", "null"}}) {
    EXPECT_EQ(control(c, step.control), R"({"seq":)" + std::to_string(seq) + R"(,"result":)" + step.reply + "}")
        << step.control;
  }
  EXPECT_EQ(maximised, (std::vector<bool>{true, false}));
  EXPECT_TRUE(main->Minimised());
  EXPECT_EQ(main->Drags(), 1);
  EXPECT_EQ(closing, 1);
  // The handler returned false, so the window is hidden but still open.
  EXPECT_FALSE(main->Closed());
  EXPECT_FALSE(main->IsVisible());
  // An unknown control is answered with seq 0 and not with its own number, which is 9 here after
  // the eight steps.
  EXPECT_EQ(control(c, "resize"), R"({"seq":0,"error":"bridge: unknown window control"})");

  // Another window's socket works that window only.
  auto o = socket("latency-overlay");
  EXPECT_EQ(control(o, "drag"), R"({"seq":)" + std::to_string(seq) + R"(,"result":null})");
  EXPECT_EQ(overlay->Drags(), 1);
  EXPECT_EQ(main->Drags(), 1);
  // The overlay has no closing handler, so nothing keeps it open and the close goes through.
  EXPECT_EQ(control(o, "close"), R"({"seq":)" + std::to_string(seq) + R"(,"result":null})");
  EXPECT_TRUE(overlay->Closed());
  (void)c->Close();
  (void)o->Close();
}

}  // namespace
}  // namespace velkor::desktop::platform

namespace velkor::desktop::platform {
namespace {

// The embedded front end in headless Chromium through the loopback bridge:
// its call comes back and an event reaches the page. Chromium and the
// server run in a network namespace of their own with only loopback.
TEST(Headless, FrontEndInChromium) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium or ip is not installed";
  }
  std::string ns = "vkhc" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()), 0);
  // A failed assertion or a skip returns from the test early, so the clean-up sits in a
  // destructor. Being declared before app, it also runs after app has been destroyed.
  struct Cleanup {
    std::string ns, dir;
    ~Cleanup() {
      (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
      fs::remove_all(dir);
    }
  } cleanup{ns, TempDir("chromium")};

  std::atomic<int> ready{0};
  std::shared_ptr<HeadlessApp> app;
  // The serving threads see the app through this, not through the pointer
  // the test resets at its end while a page's late call may still arrive.
  std::atomic<HeadlessApp*> live{nullptr};
  AppOptions o;
  o.call = [&live](uint32_t id, std::string_view) {
    if (id != Fnv("main.Service.GetVersion")) return Reply{false, "", "unknown method"};
    if (auto* a = live.load()) a->Emit("theme", "\"dark\"");  // reaches the page before the reply
    return Reply{true, "\"1.2.3\"", ""};
  };
  // The listening socket belongs to the namespace of the thread that makes it.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // setns moves only the calling thread, so the short-lived helper enters the namespace and the
    // test thread stays outside. Threads started from the helper inherit the namespace.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    auto made = HeadlessApp::New(o, {.serve = true});
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    app = made.Value();
    live = app.get();
  }).join();
  // An ASSERT inside the helper's lambda leaves only the lambda, so the test has to check for
  // itself that the app was made.
  ASSERT_TRUE(app);
  WindowOptions w;
  w.name = "main";
  app->NewWindow(w)->SetEvents({.ready = [&] { ready++; }});

  // The page's runtime connects to the bridge; the browser is driven over
  // its debugging protocol: a call through the runtime comes back and the
  // event it set off reaches the page (whichever front end is embedded).
  std::string probe =
      "(window.__t || !window.velkor || (window.__t = 1, window.__ev = [], "
      "velkor.onAny(function (n, d) { window.__ev.push('event ' + n + ' ' + JSON.stringify(d)); }), "
      "velkor.call(velkor.id('GetVersion')).then(function (v) { window.__v = v; })), "
      "window.__v === '1.2.3' && window.__ev.some(function (e) { return e.indexOf('event theme') === 0; }) && "
      "document.readyState === 'complete')";
  // The probe can be evaluated repeatedly: window.__t lets its setup run once, and not before
  // window.velkor exists. Both expressions use single quotes because the command below wraps them
  // in double quotes for the shell.
  std::string report = "['version ' + window.__v, 'ready', 'route ' + location.hash].concat(window.__ev).join('\\n')";
  // The URL is in single quotes because the shell would otherwise act on its "&". The timeout
  // bounds the whole run, and 2>&1 brings Python's errors into dom for the checks below.
  std::string cmd = "timeout 90 ip netns exec " + ns + " /usr/bin/python3 " VELKOR_PLATFORM_TESTDATA "/chromium_page.py 'http://" +
                    app->Address() + "/?window=main&key=" + app->Key() + "#/start-service' \"" + probe + "\" " + cleanup.dir + " 60 \"" + report +
                    "\" 2>&1";
  std::string dom;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
  int status = ::pclose(p);
  // Tested before the exit status, because a missing Python module also makes the script fail and
  // should skip the test, not fail it.
  if (dom.find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  EXPECT_EQ(status, 0) << dom;
  EXPECT_NE(dom.find("version 1.2.3"), std::string::npos) << dom;
  EXPECT_NE(dom.find("\nready\n"), std::string::npos) << dom;
  EXPECT_NE(dom.find("event theme \"dark\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("route #/start-service"), std::string::npos) << dom;
  EXPECT_EQ(ready.load(), 1);
  // Cleared before the reset, so a call that loads it from here on finds null and skips the Emit.
  live = nullptr;
  app.reset();
}

}  // namespace
}  // namespace velkor::desktop::platform
