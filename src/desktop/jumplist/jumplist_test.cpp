/*
 * Tests the jump list from the command-line target to the written desktop entry. The target
 * parser, the category builder and the icon functions are called directly. ApplyJumpList runs
 * against a fake shell that records calls and answers the codes a test sets; its lists and links
 * write back into it by reference, so it has to outlive them. The manager runs whole, over the
 * desktop-file backing, with a loopback server for icons and a fake clock that the test moves by
 * hand.
 */
#include "desktop/jumplist/jumplist.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64/base64.h"
#include "common/http/server.h"
#include "desktop/appinfo/image.h"
#include "desktop/jumplist/target.h"

namespace velkor::desktop::jumplist {
namespace {

namespace fs = std::filesystem;
using appinfo::Image;
using namespace std::chrono_literals;

// The first valid target wins: in the row of four arguments "bogus" and "title:x!" are passed
// over, and "settings" comes before "ping". The words are matched with their case, and a title's
// ID takes 1 to 64 letters, digits, "_" or "-".
TEST(JumpTarget, FromArgs) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--jump=overview"}, "overview"},
      {{"--minimized", "--jump=ping"}, "ping"},
      {{"--jump=Overview"}, ""},
      {{"--jump=title:" + std::string(64, 'a')}, "title:" + std::string(64, 'a')},
      {{"--jump=title:" + std::string(65, 'a')}, ""},
      {{"--jump=title:a b"}, ""},
      {{"--jump=title:"}, ""},
      {{"--jump=title:A_z-9"}, "title:A_z-9"},
      {{"--jump=bogus", "--jump=title:x!", "--jump=settings", "--jump=ping"}, "settings"},
      {{"jump=settings", "--jump", ""}, ""},
  };
  // The first argument names the row in a failure, so each row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(JumpTargetFromArgs(c.args), c.want) << c.args[0];
}

// The values follow the field order of JumpListLabels. The ping label holds its placeholder twice,
// so a replacement that stops after the first one is noticed.
JumpListContent Content() {
  JumpListContent c;
  c.Labels = {"General", "Overview", "Settings", "Favourites", "Recent", "Ping {0} ms ({0})", "Ping unknown"};
  return c;
}

TEST(JumpCategories, PingTextTitlesAndIcons) {
  auto labels = Content().Labels;
  EXPECT_EQ(JumpPingText(37, true, labels), "Ping 37 ms (37)");
  // A figure of 0 ms counts as unknown even when the flag says it is known.
  EXPECT_EQ(JumpPingText(0, true, labels), "Ping unknown");
  EXPECT_EQ(JumpPingText(37, false, labels), "Ping unknown");

  JumpListContent c = Content();
  // Without titles the favourites and recent categories are left out altogether, and without icons
  // each entry falls back to the program's path.
  auto only = JumpCategories("p", "/opt/velkor/velkor", {}, c);
  ASSERT_EQ(only.size(), 1u);
  // Each entry reads as title, target, icon and icon index, with a blank after it. A change of any
  // of the four therefore makes the text differ.
  EXPECT_EQ(CategoriesText(only),
            "[{General [{Overview overview /opt/velkor/velkor 0} {p ping /opt/velkor/velkor 0} "
            "{Settings settings /opt/velkor/velkor 0} ]} ]");

  // Only "t1" may survive: the second name is all white space, the third ID holds a space and the
  // last name is empty.
  c.Favorites = {{"t1", "Game One", ""}, {"t2", "  \t", ""}, {"bad id", "Bad", ""}, {"t3", "", ""}};
  c.Recent = {{"t4", "Game Four", "https://x/4.png"}};
  // The icons are keyed by target, so a title's key is "title:" and its ID. "t1" has no key here
  // and gets the program's path.
  std::map<std::string, std::string> icons = {
      {"ping", "/i/ping.ico"}, {"overview", "/i/never.ico"}, {"title:t4", "/i/t4.ico"}};
  auto cats = JumpCategories("p", "/e", icons, c);
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[0].Items[1].Icon, "/i/ping.ico");
  EXPECT_EQ(cats[1].Name, "Favourites");
  ASSERT_EQ(cats[1].Items.size(), 1u);
  EXPECT_EQ(cats[1].Items[0].Target, "title:t1");
  EXPECT_EQ(cats[1].Items[0].Icon, "/e");
  EXPECT_EQ(cats[2].Items[0].Icon, "/i/t4.ico");
}

// With one colour throughout, averaging has to give exactly that colour back.
Image Solid(int w, int h, std::array<uint8_t, 4> px) {
  Image img{w, h, {}};
  for (int i = 0; i < w * h; i++) img.rgba.insert(img.rgba.end(), px.begin(), px.end());
  return img;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jumplist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

std::string DataURL(const std::string& bytes) {
  return "data:image/png;base64," +
         common::base64::Encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST_F(TempDir, IconFiles) {
  // 96 × 48 becomes 48 × 24 with 12 transparent rows above and below.
  Image wide = Solid(96, 48, {200, 10, 20, 255});
  Image s = ScaleImage(wide, 48);
  // Offset 3 is the alpha byte. Rows 11 and 36 lie just outside the picture and rows 12 and 35
  // just inside, so a shift by one row fails.
  for (int y : {0, 11, 36, 47}) EXPECT_EQ(s.rgba[(size_t(y) * 48 + 20) * 4 + 3], 0) << y;
  for (int y : {12, 24, 35}) {
    const uint8_t* p = &s.rgba[(size_t(y) * 48 + 20) * 4];
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{200, 10, 20, 255})) << y;
  }
  // Small images are enlarged by repeating pixels; boxes average.
  Image two{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  Image big = ScaleImage(two, 48);
  // The 2 × 1 picture fills rows 12 to 35, so row 24 is inside it: its left half repeats the black
  // pixel and its right half the white one.
  EXPECT_EQ(big.rgba[(24 * 48 + 0) * 4], 0);
  EXPECT_EQ(big.rgba[(24 * 48 + 47) * 4], 255);
  EXPECT_EQ(big.rgba[(0 * 48 + 0) * 4 + 3], 0);  // 48 × 24: bands above and below
  Image four{4, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
  // The factor is 2, so the first output pixel averages one black and one white pixel. The
  // division rounds down, hence 127 and not 128.
  EXPECT_EQ(ScaleImage(four, 2).rgba[(0 * 2 + 0) * 4], 127);

  std::string png = appinfo::EncodePNG(wide);
  auto path = JumpIconFromDataURL(dir_, "ping", DataURL(png));
  ASSERT_TRUE(path.Ok()) << path.Err().Text();
  std::ifstream in(path.Value(), std::ios::binary);
  std::string ico((std::istreambuf_iterator<char>(in)), {});
  // The digest is taken from the bytes read back, which ties the name to what is really on disk.
  EXPECT_EQ(path.Value(), dir_ + "/ping-" + ShortDigest(ico) + ".ico");
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ico[6], 48);
  // The PNG follows the 22 bytes of header and entry unchanged.
  EXPECT_EQ(ico.substr(22, 4), "\x89PNG");
  // The macro has to be a string literal, as the command is joined from adjacent literals. The
  // check by an outside tool runs only where the build names one.
  if (!std::string(VELKOR_ICOTOOL).empty()) {
    std::string cmd = "'" VELKOR_ICOTOOL "' -l '" + path.Value() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(pclose(f), 0);
    EXPECT_NE(std::string(buf, n).find("--width=48 --height=48 --bit-depth=32"), std::string::npos) << buf;
  }
  EXPECT_EQ(JumpIconFromDataURL(dir_, "ping", "data:image/png,abc").Err().Text(), "not a base64 data URL");

  // A header claiming more than 1,024 × 1,024 is refused before decoding,
  // from a data URL and from an address alike.
  std::string huge = png;
  // Width and height follow the 8-byte signature and the first chunk's length and type, so they
  // start at byte 16. The pixel data stays that of the small picture; just the claimed size is
  // different.
  huge.replace(16, 8, std::string("\0\0\x10\0\0\0\x10\0", 8));  // 4096 × 4096
  auto refused = JumpIconFromDataURL(dir_, "settings", DataURL(huge));
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Text().find("larger than 1024"), std::string::npos) << refused.Err().Text();

  // The wall time starts at the real present because the icon file gets its modification time from
  // the real system. From any other start the file's age would mean nothing.
  runtime::FakeClock clock(runtime::MonoTime(1h), runtime::WallTime(std::chrono::system_clock::now().time_since_epoch()));
  int fetches = 0;
  // The fetcher holds these by reference, so the assignments further down change what the next
  // fetch answers.
  std::string served = huge;
  int status = 200;
  Fetcher fetch = [&](const std::string&, size_t limit) -> Result<Fetched> {
    fetches++;
    EXPECT_EQ(limit, 4u << 20);
    return Fetched{status, served};
  };
  auto t = JumpTitleIcon(dir_, "t1", "https://cdn.test/t1.png", fetch, clock);
  ASSERT_FALSE(t.Ok());
  EXPECT_NE(t.Err().Text().find("larger than 1024"), std::string::npos);
  // The refused picture left no file behind, so this call has to fetch again and meets the new
  // status.
  status = 404;
  EXPECT_EQ(JumpTitleIcon(dir_, "t1", "https://cdn.test/t1.png", fetch, clock).Err().Text(),
            "icon https://cdn.test/t1.png: status 404");
  status = 200;
  served = png;
  auto ok = JumpTitleIcon(dir_, "t1", "https://cdn.test/t1.png", fetch, clock);
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Value(), dir_ + "/title-t1-" + ShortDigest("https://cdn.test/t1.png") + ".ico");
  // One fetch each for the refused picture, the 404 and the good one: failures are not remembered.
  EXPECT_EQ(fetches, 3);
  // Fresh for 7 days, then fetched again.
  EXPECT_TRUE(JumpTitleIcon(dir_, "t1", "https://cdn.test/t1.png", fetch, clock).Ok());
  EXPECT_EQ(fetches, 3);
  // The fake clock has stood still since the start; the extra second takes the file's age past the
  // limit, which itself already counts as stale.
  clock.StepWall(24h * 7 + 1s);
  EXPECT_TRUE(JumpTitleIcon(dir_, "t1", "https://cdn.test/t1.png", fetch, clock).Ok());
  EXPECT_EQ(fetches, 4);
}

// A shell whose calls are recorded and whose result codes the test sets.
class FakeShell : public com::Shell {
 public:
  std::map<std::string, com::HRESULT> codes;  // by call name; "AppendCategory:<name>" too
  std::vector<std::string> removed_args;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::vector<com::LinkValues>>> categories, tasks;

  // Records the call before answering, so failing calls show in the order too. A name without a
  // code succeeds.
  com::HRESULT Code(const std::string& name) {
    calls.push_back(name);
    auto it = codes.find(name);
    return it == codes.end() ? com::kOK : it->second;
  }
  com::HRESULT CoInitializeEx() override { return Code("CoInitializeEx"); }
  void CoUninitialize() override { calls.push_back("CoUninitialize"); }
  com::HRESULT CreateDestinationList(std::shared_ptr<com::CustomDestinationList>* out) override;
  com::HRESULT CreateObjectCollection(std::shared_ptr<com::ObjectCollection>* out) override {
    *out = std::make_shared<com::VectorCollection>();
    // The collection is handed out even along with a failure code, so a caller has to go by the
    // code and not by the pointer.
    return kOKOr("CreateObjectCollection");
  }
  com::HRESULT CreateShellLink(std::shared_ptr<com::ShellLink>* out) override;
  // The same lookup as Code without the record. Collections and link setters use it, which keeps
  // `calls` down to the apartment and list steps that the tests compare in order.
  com::HRESULT kOKOr(const std::string& name) {
    auto it = codes.find(name);
    return it == codes.end() ? com::kOK : it->second;
  }
  // Copies the values at the time of the call, so later changes to the links do not reach the
  // record. It relies on links derived from ValueLink, which is what CreateShellLink makes here.
  static std::vector<com::LinkValues> Values(const std::shared_ptr<com::ObjectArray>& arr) {
    std::vector<com::LinkValues> out;
    uint32_t n = 0;
    arr->GetCount(&n);
    for (uint32_t i = 0; i < n; i++) {
      com::ShellLink* l = nullptr;
      arr->GetAt(i, &l);
      out.push_back(dynamic_cast<com::ValueLink*>(l)->values());
    }
    return out;
  }
};

// Stores the value first and then answers the set code. Only the path and the description can be
// made to fail; the other setters succeed as in ValueLink.
class FakeLink : public com::ValueLink {
 public:
  explicit FakeLink(FakeShell& s) : s_(s) {}
  com::HRESULT SetPath(const std::u16string& v) override {
    ValueLink::SetPath(v);
    return s_.kOKOr("SetPath");
  }
  com::HRESULT SetDescription(const std::u16string& v) override {
    ValueLink::SetDescription(v);
    return s_.kOKOr("SetDescription");
  }

 private:
  FakeShell& s_;
};

// Defined down here because it needs the complete FakeLink. It has no code of its own and cannot
// be made to fail.
com::HRESULT FakeShell::CreateShellLink(std::shared_ptr<com::ShellLink>* out) {
  *out = std::make_shared<FakeLink>(*this);
  return com::kOK;
}

class FakeList : public com::CustomDestinationList {
 public:
  explicit FakeList(FakeShell& s) : s_(s) {}
  com::HRESULT BeginList(std::shared_ptr<com::ObjectArray>* removed) override {
    auto coll = std::make_shared<com::VectorCollection>();
    // Stands for entries the user took off the list; they are told by their arguments alone, so no
    // other value is set.
    for (const auto& a : s_.removed_args) {
      auto l = std::make_shared<com::ValueLink>();
      l->SetArguments(com::UTF16(a));
      coll->AddObject(l);
    }
    *removed = coll;
    return s_.Code("BeginList");
  }
  com::HRESULT AppendCategory(const std::u16string& name, const std::shared_ptr<com::ObjectArray>& items) override {
    // Recorded before the code is known, so a category that was refused is in the record as well.
    s_.categories.push_back({com::UTF8(name), FakeShell::Values(items)});
    return s_.Code("AppendCategory:" + com::UTF8(name));
  }
  com::HRESULT AddUserTasks(const std::shared_ptr<com::ObjectArray>& items) override {
    s_.tasks.push_back({"", FakeShell::Values(items)});
    return s_.Code("AddUserTasks");
  }
  com::HRESULT CommitList() override { return s_.Code("CommitList"); }
  com::HRESULT AbortList() override { return s_.Code("AbortList"); }

 private:
  FakeShell& s_;
};

// Goes by the name "CoCreateInstance" in both the codes and the calls, which is also how the
// expected error text begins.
com::HRESULT FakeShell::CreateDestinationList(std::shared_ptr<com::CustomDestinationList>* out) {
  *out = std::make_shared<FakeList>(*this);
  return Code("CoCreateInstance");
}

// Three entries under General, one favourite and two recent titles. Ping alone has an icon of its
// own, so both icon cases occur.
std::vector<JumpCategory> ThreeCategories() {
  JumpListContent c = Content();
  c.Favorites = {{"f1", "Fav", ""}};
  c.Recent = {{"r1", "Rec", ""}, {"r2", "Rec Two", ""}};
  return JumpCategories("Ping 20 ms", "/opt/velkor/velkor", {{"ping", "/icons/ping.ico"}}, c);
}

TEST(ApplyJumpList, LinksRemovedEntriesAndResultCodes) {
  const int32_t kFail = com::kFail;
  {
    FakeShell s;
    s.removed_args = {"--jump=settings", "--jump=title:f1"};
    // An Error is true when it holds one, so this asserts success.
    ASSERT_FALSE(ApplyJumpList(s, "/opt/velkor/velkor", ThreeCategories()));
    // The favourites category lost its one entry and is left out.
    ASSERT_EQ(s.categories.size(), 2u);
    EXPECT_EQ(s.categories[0].first, "General");
    // General had three entries and lost "settings", so ping is now the last of two.
    ASSERT_EQ(s.categories[0].second.size(), 2u);
    const auto& ping = s.categories[0].second[1];
    EXPECT_EQ(com::UTF8(ping.path), "/opt/velkor/velkor");
    EXPECT_EQ(com::UTF8(ping.arguments), "--jump=ping");
    // The working directory is the folder of the program.
    EXPECT_EQ(com::UTF8(ping.working_directory), "/opt/velkor");
    EXPECT_EQ(com::UTF8(ping.icon_path), "/icons/ping.ico");
    EXPECT_EQ(com::UTF8(ping.description), "Ping 20 ms");
    EXPECT_EQ(com::UTF8(ping.title), "Ping 20 ms");
    EXPECT_TRUE(ping.committed);
    EXPECT_EQ(s.categories[1].first, "Recent");
    // The full order: the apartment is released last, after the commit, and a list that was
    // committed is not aborted.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"CoInitializeEx", "CoCreateInstance", "BeginList",
                                                  "AppendCategory:General", "AppendCategory:Recent", "CommitList",
                                                  "CoUninitialize"}));
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "AbortList"), 0);
    EXPECT_EQ(s.calls.front(), "CoInitializeEx");
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "CoUninitialize"), 1);
  }
  {
    // The first category that fails becomes the user tasks; later
    // failures are ignored.
    FakeShell s;
    s.codes = {{"AppendCategory:Favourites", kFail}, {"AppendCategory:Recent", kFail}};
    ASSERT_FALSE(ApplyJumpList(s, "/e/p", ThreeCategories()));
    // Two categories fail but just one set of tasks is added, so the second failure neither adds
    // tasks nor stops the commit.
    ASSERT_EQ(s.tasks.size(), 1u);
    ASSERT_EQ(s.tasks[0].second.size(), 1u);
    EXPECT_EQ(com::UTF8(s.tasks[0].second[0].arguments), "--jump=title:f1");
    // The last call is CoUninitialize, so the commit is the one before it.
    EXPECT_EQ(s.calls[s.calls.size() - 2], "CommitList");
  }
  // The last column tells whether AbortList is due: not while BeginList has yet to succeed, since
  // no list is open then, but for each failure after it, a failed commit included.
  struct Case {
    std::map<std::string, com::HRESULT> codes;
    std::string error;
    bool aborted;
  } cases[] = {
      {{{"CoInitializeEx", kFail}}, "CoInitializeEx: HRESULT 0x80004005", false},
      {{{"CoCreateInstance", int32_t(0x80040154u)}}, "CoCreateInstance: HRESULT 0x80040154", false},
      {{{"BeginList", kFail}}, "BeginList: HRESULT 0x80004005", false},
      {{{"AppendCategory:General", kFail}, {"AddUserTasks", kFail}}, "AddUserTasks: HRESULT 0x80004005", true},
      {{{"CommitList", int32_t(0x8007000eu)}}, "CommitList: HRESULT 0x8007000e", true},
      {{{"SetPath", kFail}, {"SetDescription", kFail}},
       "shell link \"Overview\": HRESULT 0x80004005", true},
      {{{"CreateObjectCollection", kFail}}, "HRESULT 0x80004005", true},
  };
  for (const auto& c : cases) {
    FakeShell s;
    s.codes = c.codes;
    Error err = ApplyJumpList(s, "/e/p", ThreeCategories());
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "AbortList"), c.aborted ? 1 : 0) << c.error;
    // The release has to pair with a successful set-up: none when CoInitializeEx itself failed,
    // exactly one on each other way out.
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "CoUninitialize"), c.error.rfind("CoInit", 0) == 0 ? 0 : 1)
        << c.error;
  }
  // Another apartment mode already set: go on, and leave it as it was.
  FakeShell s;
  s.codes = {{"CoInitializeEx", com::kChangedMode}};
  EXPECT_FALSE(ApplyJumpList(s, "/e/p", ThreeCategories()));
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "CoUninitialize"), 0);
}

// Counts the commits of the real desktop-file backing.
class CountingShell : public com::Shell {
 public:
  explicit CountingShell(std::shared_ptr<com::Shell> base) : base_(std::move(base)) {}
  com::HRESULT CoInitializeEx() override { return base_->CoInitializeEx(); }
  void CoUninitialize() override { base_->CoUninitialize(); }
  com::HRESULT CreateDestinationList(std::shared_ptr<com::CustomDestinationList>* out) override {
    // Counts the lists asked for, whether or not they are committed. An unchanged jump list asks
    // for none, which is what the test below reads from it.
    lists++;
    return base_->CreateDestinationList(out);
  }
  com::HRESULT CreateObjectCollection(std::shared_ptr<com::ObjectCollection>* out) override {
    return base_->CreateObjectCollection(out);
  }
  com::HRESULT CreateShellLink(std::shared_ptr<com::ShellLink>* out) override { return base_->CreateShellLink(out); }
  // Atomic because the refresh task counts while the test's thread reads.
  std::atomic<int> lists{0};

 private:
  std::shared_ptr<com::Shell> base_;
};

TEST_F(TempDir, ManagerWritesTheDesktopEntry) {
  // The title's icon from a loopback server.
  std::string png = appinfo::EncodePNG(Solid(64, 64, {1, 2, 3, 255}));
  std::atomic<int> gets{0};
  // Port 0 lets the system choose a free port, which Addr reports further down. The 404 answer
  // carries the same good picture, so the status alone has to make the second title's icon fail.
  auto server = common::http::Server::Listen("127.0.0.1:0", [&](common::http::ServerRequest& r) {
    gets++;
    return common::http::ServerResponse{r.target == "/t1.png" ? 200 : 404, {}, png};
  });
  ASSERT_TRUE(server.Ok());
  std::thread serve([s = server.Value()] { (void)s->Serve(); });
  std::string base = "http://" + server.Value()->Addr();

  fs::create_directories(dir_ + "/apps");
  // An entry with a foreign Exec line and a stale action: the first has to stay and the second has
  // to go. The temporary stream closes at the end of the statement, so the text is on disk before
  // the manager starts.
  std::ofstream(dir_ + "/apps/velkor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Velkor\nExec=/old\nActions=old;\n\n[Desktop Action old]\nName=Old\n";
  runtime::FakeClock clock;
  auto shell = std::make_shared<CountingShell>(com::DesktopFileShell(dir_ + "/apps"));
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  JumpListManager::Options o;
  o.shell = shell;
  o.exe = "/opt/velkor/velkor";
  o.icon_folder = dir_ + "/icons";
  o.clock = &clock;
  // Runs on the refresh task, hence the lock around the counter that the test's thread waits on.
  o.refreshed = [&] {
    std::lock_guard lock(mu);
    passes++;
    cv.notify_all();
  };
  auto wait_pass = [&](int n) {
    // Waits for a number of passes in place of sleeping. The 10 s are real time, so a stuck task
    // fails the test and does not hang it.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return passes >= n; });
  };
  auto m = std::make_unique<JumpListManager>(o);
  JumpListContent c = Content();
  c.PingIcon = DataURL(png);
  c.Favorites = {{"t1", "Game One", base + "/t1.png"}, {"t2", "Game Two", base + "/missing.png"}};
  std::atomic<int32_t> ping{37};
  PingFunc pf = [&] { return std::pair<int32_t, bool>{ping.load(), true}; };
  m->Set(pf, c);
  ASSERT_TRUE(wait_pass(1));
  EXPECT_EQ(shell->lists, 1);
  std::ifstream in(dir_ + "/apps/velkor.desktop");
  std::stringstream text;
  text << in.rdbuf();
  std::string entry = text.str();
  EXPECT_NE(entry.find("Exec=/old\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("Action old"), std::string::npos) << entry;
  // Overview, ping and settings come first, then the two favourites, numbered on across the
  // categories.
  EXPECT_NE(entry.find("Actions=jump-0;jump-1;jump-2;jump-3;jump-4;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("[Desktop Action jump-1]\nName=Ping 37 ms (37)\nExec=\"/opt/velkor/velkor\" \"--jump=ping\"\n"
                       "Icon=" + dir_ + "/icons/ping-"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Name=Game One\nExec=\"/opt/velkor/velkor\" \"--jump=title:t1\"\nIcon=" + dir_ +
                       "/icons/title-t1-"),
            std::string::npos)
      << entry;
  // The title whose icon failed keeps the program's own.
  EXPECT_NE(entry.find("\"--jump=title:t2\"\nIcon=/opt/velkor/velkor\n"), std::string::npos) << entry;
  // One request for each title; the ping icon came out of its data URL and needed none.
  EXPECT_EQ(gets.load(), 2);

  // The same content again changes nothing in the shell.
  m->Set(pf, c);
  // A pass is counted even when nothing was applied, so the test can wait for the very pass that
  // leaves the shell alone.
  ASSERT_TRUE(wait_pass(2));
  EXPECT_EQ(shell->lists, 1);
  // The ticker follows the ping figure.
  ping = 41;
  clock.Advance(30s);
  ASSERT_TRUE(wait_pass(3));
  EXPECT_EQ(shell->lists, 2);
  std::ifstream again(dir_ + "/apps/velkor.desktop");
  std::stringstream text2;
  text2 << again.rdbuf();
  EXPECT_NE(text2.str().find("Name=Ping 41 ms (41)"), std::string::npos);

  m->SetPending("settings");
  // There is room for one pending target: the later one replaces the earlier, and taking it leaves
  // nothing behind.
  m->SetPending("title:t1");
  EXPECT_EQ(m->TakePending(), "title:t1");
  EXPECT_EQ(m->TakePending(), "");
  // The manager goes first, which ends its refresh task while the server and the variables it uses
  // are still there.
  m.reset();
  (void)server.Value()->Shutdown(1s);
  // Serve returns once the server is shut down; joining any earlier would wait without end.
  serve.join();
}

}  // namespace
}  // namespace velkor::desktop::jumplist
