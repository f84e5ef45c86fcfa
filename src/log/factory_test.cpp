/*
 * Tests the log factory from the logger call to each place an entry can end up: output, file,
 * platform writer, subscribers and capture store. A fake clock fixes the time stamps and a
 * recording sink replaces the output, so whole lines can be compared. Subscribers are fed by
 * another task, so those tests wait with a time limit or on the done signal. The rest covers the
 * store's memory bounds, DNS muting and the standard logger.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/exceptions/exceptions.h"
#include "log/capture.h"
#include "log/id.h"
#include "log/log.h"

namespace velkor::log {
namespace {

using namespace std::chrono_literals;

// Records one element for each Write call, so the tests also see that a log entry arrives in a
// single write.
class Sink final : public common::io::Writer {
 public:
  common::io::IoResult Write(common::io::ConstBytes src) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    return {src.size(), {}};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records what the host's sink would get. It needs no lock, as the factory calls it on the logging
// thread and these tests log from one thread.
class Platform final : public PlatformWriter {
 public:
  explicit Platform(bool no_colors) : no_colors_(no_colors) {}
  bool DisableColors() const override { return no_colors_; }
  void WriteMessage(Level level, std::string message) override { got.emplace_back(level, std::move(message)); }
  std::vector<std::pair<Level, std::string>> got;

 private:
  bool no_colors_;
};

// Takes what a subscription holds now.
std::vector<Entry> Drain(const Subscription& s) {
  // Does not wait, so call it after the done signal, when the fan-out has nothing more to deliver.
  std::vector<Entry> out;
  while (auto e = s.TryRecv()) out.push_back(std::move(*e));
  return out;
}

// Waits, bounded, for the fan-out task to hand over n entries.
std::vector<Entry> Take(const Subscription& s, size_t n) {
  std::vector<Entry> out;
  // At most 20,000 rounds of 100 microseconds, about two seconds or a little more. On a timeout
  // the result is short, so callers must check its size.
  for (int i = 0; i < 20000 && out.size() < n; i++) {
    if (auto e = s.TryRecv()) {
      out.push_back(std::move(*e));
    } else {
      usleep(100);
    }
  }
  return out;
}

class FactoryTest : public testing::Test {
 protected:
  // Declared before the context, which refers to it, and so destroyed after it.
  runtime::FakeClock clock;
  runtime::Context ctx = runtime::WithClock(runtime::Background(), clock);
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();

  // Takes the clock's current time as the base, so elapsed counters start at 0000 however far the
  // test has already advanced. The sink gets the lines unless the options name another output.
  std::shared_ptr<ObservableFactory> Make(option::LogOptions options, bool observable = true,
                                          std::shared_ptr<PlatformWriter> platform = nullptr) {
    auto f = New(ctx, options, observable, sink, clock.Now(), std::move(platform));
    EXPECT_TRUE(f.Ok()) << f.Err().Text();
    return f.Ok() ? *f : nullptr;
  }
};

TEST_F(FactoryTest, WritesFormattedLinesToTheOutput) {
  auto f = Make({.DisableColor = true});
  ASSERT_FALSE(f->Start());
  // The counter shows the time since the base, so 42 seconds print as [0042].
  clock.Advance(42s);
  f->NewLogger("router")->Info("found ", 3, " routes");
  f->Logger()->Warn("plain");
  // This context has a clock but no id, so the line has no bracketed id part.
  f->NewLogger("in")->ErrorContext(ctx, "no id here");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"INFO[0042] router: found 3 routes\n", "WARN[0042] plain\n",
                                                      "ERROR[0042] in: no id here\n"}));
  EXPECT_EQ(f->Level(), Level::kTrace);
  EXPECT_FALSE(f->Close());
}

// The override can make an entry more verbose but not more severe: an error becomes a trace entry
// and is filtered out, while a warning overridden to error stays a warning.
TEST_F(FactoryTest, LevelFilterAndOverride) {
  auto f = Make({.Level = "warn", .DisableColor = true});
  auto sub = f->Subscribe();
  ASSERT_TRUE(sub.Ok());
  runtime::Context conn = ContextWithNewID(ctx);
  auto l = f->NewLogger("x");
  l->InfoContext(conn, "dropped");
  l->ErrorContext(ContextWithOverrideLevel(conn, Level::kTrace), "made a trace entry, dropped");
  l->WarnContext(ContextWithOverrideLevel(conn, Level::kError), "stays a warning");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("WARN[0000] ["), std::string::npos);
  auto got = Take(sub->queue, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Level, Level::kWarn);
  // One line and not three: filtered entries return before they reach the capture store.
  EXPECT_EQ(ConnectionLines(IDFromContext(conn)->ID).size(), 1u);
  // A logger also answers the factory's operations.
  auto as_factory = std::dynamic_pointer_cast<ObservableFactory>(l);
  ASSERT_TRUE(as_factory);
  // The logger forwards to the factory it came from, so the level changes for f and for every
  // logger of f.
  as_factory->SetLevel(Level::kInfo);
  EXPECT_EQ(f->Level(), Level::kInfo);
  l->Info("now written");
  EXPECT_EQ(sink->Lines().size(), 2u);
  EXPECT_FALSE(f->Close());
}

TEST_F(FactoryTest, SubscribersGetSimpleMessagesAndEndAtClose) {
  auto f = Make({});
  auto a = f->Subscribe();
  auto b = f->Subscribe();
  ASSERT_TRUE(a.Ok() && b.Ok());
  runtime::Context conn = ContextWithNewID(ctx);
  // The id was made at time zero, so the next entry shows an age of 1.50s.
  clock.Advance(1500ms);
  f->NewLogger("router")->InfoContext(conn, "hello");
  f->Logger()->Debug("bare");
  std::string n = std::to_string(IDFromContext(conn)->ID);
  for (auto* s : {&*a, &*b}) {
    auto got = Take(s->queue, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Level, Level::kInfo);
    EXPECT_EQ(got[0].Message, "[" + n + " 1.50s] router: hello");
    // Without a tag and an id the simple message is the bare text; level and time stamp are not
    // part of it.
    EXPECT_EQ(got[1].Message, "bare");
  }
  f->UnSubscribe(a->queue);
  EXPECT_TRUE(a->done.Fired());
  f->UnSubscribe(a->queue);  // unknown by now: ignored
  EXPECT_FALSE(b->done.Fired());
  ASSERT_FALSE(f->Close());
  // Subscriptions end on the fan-out task, so the signal may come after Close has returned.
  b->done.Wait();
  EXPECT_FALSE(f->Subscribe().Ok());  // a closed factory hands out no subscription
  // After Close the output still gets lines, subscribers nothing.
  f->Logger()->Info("after close");
  // 1.5 seconds are cut to whole seconds in the counter, giving [0001].
  EXPECT_EQ(sink->Lines().back(), "\x1b[36mINFO\x1b[0m[0001] after close\n");
  EXPECT_TRUE(Drain(b->queue).empty());
}

// Reading each entry before logging the next keeps the entry queue nearly empty, so any loss comes
// from the stalled subscription alone. Its queue takes entries 0 to 63, and the other 36 of the
// 100 are dropped: a full queue keeps the old entries and refuses the new.
TEST_F(FactoryTest, StalledSubscriberLosesEntriesTheOtherGetsAll) {
  auto f = Make({});
  auto stalled = f->Subscribe();
  auto reader = f->Subscribe();
  ASSERT_TRUE(stalled.Ok() && reader.Ok());
  auto l = f->Logger();
  constexpr int kEntries = 100;
  for (int i = 0; i < kEntries; i++) {
    l->Info("entry ", i);
    auto got = Take(reader->queue, 1);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].Message, "entry " + std::to_string(i));
  }
  EXPECT_FALSE(f->Close());
  // The queue is read only after the subscription has ended, so no delivery can race with the
  // count.
  stalled->done.Wait();
  auto kept = Drain(stalled->queue);
  ASSERT_EQ(kept.size(), kSubscriptionQueueSize);
  EXPECT_EQ(kept.front().Message, "entry 0");
  EXPECT_EQ(kept.back().Message, "entry 63");
  EXPECT_EQ(sink->Lines().size(), size_t(kEntries));
}

// The two queues hold 128 and 64 entries, 192 together, against a burst of 5000. The output must
// still get every line, which shows that logging does not wait for subscribers.
TEST_F(FactoryTest, EntryQueueDropsWhatItCannotHoldAndTheLoggerGoesOn) {
  auto f = Make({});
  auto sub = f->Subscribe();
  ASSERT_TRUE(sub.Ok());
  auto l = f->Logger();
  // Far more than the entry queue and the subscription hold together.
  for (int i = 0; i < 5000; i++) l->Info("burst ", i);
  EXPECT_EQ(sink->Lines().size(), 5000u);
  EXPECT_FALSE(f->Close());
  sub->done.Wait();
  // Only an upper bound, since how many entries arrive depends on how the fan-out task is
  // scheduled.
  EXPECT_LE(Drain(sub->queue).size(), kSubscriptionQueueSize);
}

TEST_F(FactoryTest, NotObservableAndNoOp) {
  auto plain = Make({}, false);
  EXPECT_FALSE(plain->Subscribe().Ok());
  plain->Logger()->Info("x");
  EXPECT_EQ(sink->Lines().size(), 1u);

  auto nop = Make({.Disabled = true, .Level = "bogus"});  // disabled: nothing else is looked at
  EXPECT_FALSE(nop->Start());
  EXPECT_EQ(nop->Level(), Level::kTrace);
  nop->SetLevel(Level::kError);
  EXPECT_EQ(nop->Level(), Level::kTrace);
  nop->NewLogger("router")->Error("dropped");
  // The no-op logger does not raise on panic; an exception here would fail the test.
  nop->Logger()->Panic("dropped too");
  EXPECT_EQ(nop->Subscribe().Err().Text(), "invalid argument");
  EXPECT_FALSE(nop->Close());
  // Still the one line of the plain factory above.
  EXPECT_EQ(sink->Lines().size(), 1u);
}

// Level names are case-sensitive: "info" with a capital is unknown. New is called directly because
// Make expects success.
TEST_F(FactoryTest, BadLevel) {
  auto f = New(ctx, {.Level = "Info"}, true, sink, clock.Now(), nullptr);
  ASSERT_FALSE(f.Ok());
  EXPECT_EQ(f.Err().Text(), "parse log level: unknown log level: Info");
}

// The exception carries the complete formatted line with its line break, and the sink stays empty
// because the panic is raised before the write.
TEST_F(FactoryTest, PanicRaisesWithoutWriting) {
  auto f = Make({.DisableColor = true});
  try {
    f->NewLogger("x")->Panic("broken ", 7);
    FAIL() << "no panic";
  } catch (const PanicException& e) {
    EXPECT_EQ(std::string(e.what()), "PANIC[0000] x: broken 7\n");
  }
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(FactoryTest, FatalEndsTheProcessWithCodeOne) {
  // This style starts the test binary afresh for the child process instead of going on in a fork,
  // which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's standard error; a line kept in the sink would be lost with the
  // child.
  auto f = Make({.Output = "stderr", .DisableColor = true});
  EXPECT_EXIT(f->NewLogger("router")->Fatal("cannot go on"), testing::ExitedWithCode(1),
              "FATAL\\[0000\\] router: cannot go on");
}

TEST_F(FactoryTest, PlatformWriterGetsItsOwnFormat) {
  auto platform = std::make_shared<Platform>(true);
  auto f = Make({}, true, platform);
  clock.Advance(2s);
  // The message brings its own line break: the platform text loses it, and the output still ends
  // in exactly one.
  f->NewLogger("router")->Warn("w\n");
  ASSERT_EQ(platform->got.size(), 1u);
  EXPECT_EQ(platform->got[0], std::make_pair(Level::kWarn, std::string("WARN[0002] router: w")));
  EXPECT_EQ(sink->Lines()[0], "\x1b[33mWARN\x1b[0m[0002] router: w\n");

  auto colored = std::make_shared<Platform>(false);
  // The other way round: colour is off for the output but on for the platform writer, so each
  // follows its own setting. The counter is back at 0000 because this factory's base is the
  // current time.
  auto g = Make({.DisableColor = true}, false, colored);
  g->Logger()->Info("c");
  EXPECT_EQ(colored->got[0].second, "\x1b[36mINFO\x1b[0m[0000] c");
}

TEST_F(FactoryTest, CaptureKeepsLinesPerID) {
  auto f = Make({});
  runtime::Context conn = ContextWithNewID(ctx);
  uint32_t id = IDFromContext(conn)->ID;
  auto l = f->NewLogger("in");
  l->Info("not captured: no id");
  // Trailing line breaks are stripped before capture, however many there are.
  l->WarnContext(conn, "first\n\n");
  clock.Advance(1s);
  l->DebugContext(conn, "second");
  auto lines = ConnectionLines(id);
  ASSERT_EQ(lines.size(), 2u);
  std::string n = std::to_string(id);
  EXPECT_EQ(lines[0].Text, "[" + n + " 0ms] in: first");
  EXPECT_EQ(lines[0].Level, Level::kWarn);
  EXPECT_EQ(lines[1].Text, "[" + n + " 1.00s] in: second");
  // The store keeps wall times, which the fake clock advances together with the elapsed time.
  EXPECT_EQ(lines[1].At - lines[0].At, 1s);
  EXPECT_TRUE(ConnectionLines(id + 1).empty() || id + 1 == 0);

  // One 70,000-byte line stays whole; the next line of that id drops it.
  runtime::Context big = ContextWithNewID(ctx);
  uint32_t big_id = IDFromContext(big)->ID;
  // The per-id bound is 65,536 bytes, so this line alone exceeds it; trimming stops while one line
  // is left.
  l->InfoContext(big, std::string(70000, 'a'));
  ASSERT_EQ(ConnectionLines(big_id).size(), 1u);
  EXPECT_GT(ConnectionLines(big_id)[0].Text.size(), 70000u);
  // Now there are two lines and still too many bytes, so the long one at the front goes.
  l->InfoContext(big, "small");
  ASSERT_EQ(ConnectionLines(big_id).size(), 1u);
  EXPECT_NE(ConnectionLines(big_id)[0].Text.find("small"), std::string::npos);
}

TEST(CaptureStore, TotalLimitDropsOldestIDs) {
  runtime::WallTime t{};
  // Short texts live inside their strings: each line costs the same.
  const size_t line = CaptureStore::LineCost("aaaa"), entry = CaptureStore::kEntryCost;
  // Room for two lines per id, and for two ids with five lines in all. A third id breaks the total
  // because an entry costs far more than the spare lines.
  CaptureStore store(2 * line + 1, 2 * entry + 5 * line);
  store.Add(1, t, Level::kInfo, "aaaa");
  store.Add(1, t, Level::kInfo, "bbbb");
  store.Add(1, t, Level::kInfo, "cccc");  // three lines > the per-id bound: the oldest goes
  EXPECT_EQ(store.Lines(1).size(), 2u);
  EXPECT_EQ(store.Lines(1)[0].Text, "bbbb");
  store.Add(2, t, Level::kInfo, "0123456789");
  store.Add(3, t, Level::kInfo, "0123456789");  // three entries > the total: id 1, the oldest, goes
  EXPECT_TRUE(store.Lines(1).empty());
  // Before the eviction the total was three entries and four lines; id 1 took one entry and two
  // lines with it.
  EXPECT_EQ(store.TotalBytes(), 2 * entry + 2 * line);
  store.Add(1, t, Level::kInfo, "zzzzzz");  // a new buffer at the end of the order: id 2 goes
  EXPECT_TRUE(store.Lines(2).empty());
  EXPECT_EQ(store.Lines(1).size(), 1u);
  EXPECT_EQ(store.TotalBytes(), 2 * entry + 2 * line);
  // A lone id over the total keeps its newest line.
  CaptureStore one(100, 5);
  one.Add(9, t, Level::kInfo, "0123456789");
  // The total bound evicts only while at least two ids are held, so this one stays although it
  // exceeds 5 bytes.
  EXPECT_EQ(one.Lines(9).size(), 1u);
}

// Many ids with a byte of text each: what every entry holds beside its text
// counts, so the store keeps no more ids than its bound can pay for, and a
// long text counts with its heap block.
TEST(CaptureStore, BookkeepingCountsInTheBound) {
  runtime::WallTime t{};
  constexpr size_t kTotal = 1 << 20;
  CaptureStore store(CaptureStore::kPerIDBytes, kTotal);
  // Far more ids than fit: at 500 bytes or more each, a bound of 1,048,576 bytes leaves room for
  // at most 2097.
  for (uint32_t id = 1; id <= 100000; id++) store.Add(id, t, Level::kInfo, "x");
  EXPECT_LE(store.TotalBytes(), kTotal);
  // An id with one short line holds well over 500 bytes (its map node, the
  // line list's index and first block).
  EXPECT_GE(CaptureStore::kEntryCost + CaptureStore::LineCost("x"), 500u);
  EXPECT_LE(store.IDs() * 500, kTotal);
  EXPECT_TRUE(store.Lines(1).empty());
  EXPECT_EQ(store.Lines(100000).size(), 1u);
  // The heap block alone costs at least 1000 bytes of capacity, 1 for the terminator and 16 for
  // the header.
  EXPECT_GT(CaptureStore::LineCost(std::string(1000, 'a')), 1000u);
}

TEST_F(FactoryTest, FileOutput) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("velkor-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "engine.log").string();
  {
    // Existing content shows that opening appends and does not truncate.
    std::ofstream(path) << "kept\n";
  }
  auto f = Make({.Output = path});
  f->Logger()->Info("before start: dropped");
  ASSERT_FALSE(f->Start());
  clock.Advance(5s);
  f->NewLogger("router")->Info("to the file");
  ASSERT_FALSE(f->Close());
  f->Logger()->Info("after close: lost");

  // A second factory on the same path adds to the file and leaves the first one's line in place.
  auto g = Make({.Output = path, .Timestamp = true});
  ASSERT_FALSE(g->Start());
  g->Logger()->Error("stamped");
  EXPECT_FALSE(g->Close());

  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  std::string text = got.str();
  // 5 bytes of "kept" with its line break and 25 of the log line make 30.
  EXPECT_EQ(text.substr(0, 30), "kept\nINFO router: to the file\n");  // no colours, no counter
  EXPECT_NE(text.find(" ERROR stamped\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);

  using std::filesystem::perms;
  // A new path is needed, as the mode takes effect only when the file is created.
  auto g_path = (dir / "new.log").string();
  auto h = Make({.Output = g_path});
  ASSERT_FALSE(h->Start());
  EXPECT_FALSE(h->Close());
  // A log file the engine creates is its owner's only.
  EXPECT_EQ(std::filesystem::status(g_path).permissions() & perms::all, perms::owner_read | perms::owner_write);
  // A file output takes the place of the writer handed to New, so the sink got nothing in this
  // test.
  EXPECT_TRUE(sink->Lines().empty());

  // Opening creates the file but not its directory. The error comes from Start, since making the
  // factory does not touch the file.
  auto bad = Make({.Output = (dir / "missing" / "x.log").string()});
  EXPECT_FALSE(bad->Start().Text().empty());
  std::filesystem::remove_all(dir);
}

// Letter case does not matter, and a space after the port is tolerated, but further text after
// ":53" or a longer port such as 530 is not noise. A name lookup that merely ends in ":53" is not
// noise either.
TEST(DNSNoise, Texts) {
  struct Case {
    const char* text;
    bool noise;
  } cases[] = {
      {"outbound packet connection to 8.8.8.8:53", true},
      {"outbound packet connection to 8.8.8.8:443", false},
      {"Inbound Packet Connection from 10.0.0.1:53000", true},  // any ":53" counts here
      {"outbound connection to 1.1.1.1:53 ", true},
      {"outbound connection to 1.1.1.1:530", false},
      {"outbound connection to 1.1.1.1:53 via x", false},
      {"router: [hijack-dns] query", true},
      {"sniffed Protocol: DNS", true},
      {"match protocol=dns", true},
      {"dns lookup of example.com:53", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDNSNoise(c.text), c.noise) << c.text;
}

TEST_F(FactoryTest, DNSMuting) {
  auto plain = Make({.DisableColor = true, .DNS = true});
  plain->NewLogger("dns/transport")->Info("heard");
  EXPECT_EQ(sink->Lines().size(), 1u);

  // The switch is shared by the whole process, so the old value is put back at the end for the
  // tests that follow.
  bool was = SuppressDNSNoise();
  SetSuppressDNSNoise(false);
  auto f = Make({.DisableColor = true, .DNS = false});
  // Making a factory with DNS off has turned the switch on as a side effect.
  EXPECT_TRUE(SuppressDNSNoise());
  // Loggers tagged "dns" or below "dns/" are silent even for errors, while "dnsx" only shares the
  // first letters and is filtered by message text.
  f->NewLogger("dns/transport")->Error("silent");
  f->NewLogger("dns")->Error("silent");
  f->NewLogger("dnsx")->Info("outbound packet connection to 8.8.8.8:53");  // filtered, not silent
  f->NewLogger("dnsx")->Info("dnsx speaks");
  auto out = f->NewLogger("direct-out");
  out->Info("outbound packet connection to 8.8.8.8:53");
  out->InfoContext(ctx, "outbound packet connection to 8.8.8.8:443");
  out->Error("outbound connection to 1.1.1.1:53");  // noise at error level too
  f->Logger()->Info("outbound packet connection to 8.8.8.8:53");  // the unnamed logger is not filtered
  // Nine entries were logged to this sink and four remain, the first of them from the factory with
  // DNS on.
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"INFO[0000] dns/transport: heard\n", "INFO[0000] dnsx: dnsx speaks\n",
                                                      "INFO[0000] direct-out: outbound packet connection to 8.8.8.8:443\n",
                                                      "INFO[0000] outbound packet connection to 8.8.8.8:53\n"}));
  SetSuppressDNSNoise(was);
}

// Both texts count as noise, yet the panic must still raise and the fatal entry must still be
// written and end the process.
TEST_F(FactoryTest, DNSNoiseNeverHidesPanicOrFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto f = Make({.Output = "stderr", .DisableColor = true, .DNS = false});
  auto l = f->NewLogger("direct-out");
  EXPECT_THROW(l->Panic("outbound connection to 1.1.1.1:53"), PanicException);
  EXPECT_EXIT(l->FatalContext(ctx, "outbound packet connection to 8.8.8.8:53"), testing::ExitedWithCode(1),
              "FATAL\\[0000\\] direct-out: outbound packet connection");
}

// This logger's counter does not follow the fake clock, so the pattern accepts any number of at
// least four digits.
TEST(StdLogger, ErrorGoesToStandardError) {
  testing::internal::CaptureStderr();
  Error("serve debug: ", common::exceptions::New("address in use"));
  std::string got = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      got, testing::internal::RE("\x1b\\[31mERROR\x1b\\[0m\\[[0-9]{4,}\\] serve debug: address in use\n")))
      << got;
}

}  // namespace
}  // namespace velkor::log
