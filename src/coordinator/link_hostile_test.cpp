// The server link against a server that drops every connection while we
// connect, or floods us with pushes, and on a host whose random source or
// thread starts fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "coordinator/account.h"
#include "coordinator/handler.h"
#include "coordinator/stores.h"
#include "coordinator/testing.h"
#include "runtime/task.h"

namespace velkor::coordinator {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// Waits up to 20 s for pred.
template <class Pred>
bool Within20s(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A server that takes every connection and drops it before the sync ends:
// each connect fails after its connection was lost.
TEST(HostileLink, ConnectionsLostWhileConnectingLeaveOneReconnectTask) {
  runtime::FakeClock clock;
  auto h = Handler::New(runtime::Background(), clock);
  h->SetTransportModeFunc([] { return kTransportWebSocket; });
  std::atomic<int> calls{0}, inside{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConn>> conns;
  auto fresh = [&] {
    auto c = std::make_shared<FakeConn>(clock);
    c->deadlines = false;
    std::lock_guard lock(mu);
    conns.push_back(c);
    return c;
  };
  h->SetReconnectCallback([&]() -> Error {
    inside++;
    calls++;
    auto c = fresh();
    h->SetConnection(c);
    (void)c->Close();
    (void)Within20s([&] { return !h->IsConnected(); });
    inside--;
    return ex::New("load nodes: link lost");
  });
  auto first = fresh();
  h->SetConnection(first);
  (void)first->Close();

  int most = 0;
  for (int round = 0; round < 6; ++round) {
    // Every reconnect task is in its wait.
    ASSERT_TRUE(Within20s([&] {
      int n = h->ReconnectTasks();
      most = std::max(most, n);
      return n > 0 && inside == 0 && clock.PendingTimers() >= static_cast<size_t>(n);
    })) << "round " << round;
    // Each wait is the first step (the connection each attempt makes resets
    // the count). The fake clock also fires what is armed while it advances,
    // so a longer advance could take the woken task's next wait with it.
    clock.Advance(kReconnectStep);
    ASSERT_TRUE(Within20s([&] { return calls > round; })) << "round " << round;
  }
  EXPECT_EQ(most, 1);
  // One attempt per round: no second task connects beside the first.
  EXPECT_EQ(calls.load(), 6);
  (void)h->Close();
  EXPECT_TRUE(Within20s([&] { return h->RunningTasks() == 0; }));
}

// A gate that holds type handlers until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> seen;
  void Pass(const std::string& what) {
    std::unique_lock lock(mu);
    waiting++;
    cv.wait(lock, [&] { return open; });
    waiting--;
    seen.push_back(what);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  size_t Seen() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Handlers held at the gate now (0 or 1 with one dispatcher).
  size_t Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
  size_t waiting = 0;
};

struct Flood {
  runtime::FakeClock clock;
  std::shared_ptr<Handler> h = Handler::New(runtime::Background(), clock);
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(clock);
  Gate gate;
  // Twice what the queue holds.
  static constexpr int kPushes = 2 * static_cast<int>(kDispatchQueue);

  Flood() {
    conn->deadlines = false;
    h->SetTransportModeFunc([] { return kTransportWebSocket; });
    h->RegisterHandler(data::BROADCAST_NODE_UPDATE, [this](const data::SMCMessage& m) {
      gate.Pass(m.payload());
      return Error();
    });
    h->SetConnection(conn);
    for (int i = 0; i < kPushes; ++i) {
      data::SMCMessage m;
      m.set_type(data::BROADCAST_NODE_UPDATE);
      m.set_payload(std::to_string(i));
      conn->Push(m);
    }
  }
  ~Flood() {
    gate.Open();
    (void)h->Close();
    EXPECT_TRUE(Within20s([&] { return h->RunningTasks() == 0; }));
  }
  // Everything the server sent has been read.
  bool AllRead() { return h->Pushes().Queued() + h->Pushes().Dropped() + gate.Waiting() >= size_t(kPushes); }
};

// The reader never waits for the held handler: a full queue drops later
// pushes, while a request's answer and the server's ping are read at once.
TEST(HostileLink, PushFloodFillsABoundedQueueAndTheReaderGoesOn) {
  Flood f;
  ASSERT_TRUE(Within20s([&] { return f.AllRead(); }));
  EXPECT_EQ(f.h->Pushes().Queued(), kDispatchQueue);
  EXPECT_EQ(f.h->Pushes().Dropped(), size_t(Flood::kPushes) - kDispatchQueue - 1);
  // No task per message: the reader, the ping, the dispatcher and perhaps a
  // status callback.
  EXPECT_LE(f.h->RunningTasks(), 4);
  EXPECT_TRUE(f.h->IsConnected());

  f.conn->PushFrame({"ping", "still there?"});
  data::CMSMessage request;
  request.set_type(data::GET_CLIENT_INFO);
  request.set_handle_id("req-1");
  auto answered = std::async(std::launch::async, [&] { return f.h->SendRequest(request, 10s); });
  ASSERT_TRUE(Within20s([&] { return !f.conn->Sent().empty(); }));
  data::SMCMessage answer;
  answer.set_type(data::BROADCAST_NODE_UPDATE);  // its type's handler is the held one
  answer.set_handle_id("req-1");
  answer.set_success(true);
  f.conn->Push(answer);
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  auto got = answered.get();
  ASSERT_TRUE(got.Ok()) << got.Err().Text();
  EXPECT_EQ((*got)->handle_id(), "req-1");
  bool ponged = false;
  for (const auto& w : f.conn->Written()) ponged = ponged || (w.kind == "pong" && w.data == "still there?");
  EXPECT_TRUE(ponged);

  // The held pushes are handled in order, and the answer after them.
  f.gate.Open();
  ASSERT_TRUE(Within20s([&] { return f.gate.Seen() == kDispatchQueue + 2; }));
  std::lock_guard lock(f.gate.mu);
  for (size_t i = 0; i <= kDispatchQueue; ++i) ASSERT_EQ(f.gate.seen[i], std::to_string(i));
  EXPECT_EQ(f.gate.seen.back(), "");
}

TEST(HostileLink, ClosingDuringAFloodRunsNoMoreHandlers) {
  Flood f;
  ASSERT_TRUE(Within20s([&] { return f.AllRead(); }));
  (void)f.h->Close();
  f.gate.Open();
  ASSERT_TRUE(Within20s([&] { return f.h->RunningTasks() == 0; }));
  // The one in its handler at the close finished; the queue was dropped.
  EXPECT_EQ(f.gate.Seen(), 1u);
  EXPECT_EQ(f.h->Pushes().Queued(), 0u);
}

TEST(HostileLink, RequestIDsWithoutARandomSource) {
  struct Case {
    std::string name;
    RandomSource source;
    std::string want;  // empty: any id, different each time
  } cases[] = {
      {"source fails", [](void*, size_t) -> ssize_t { errno = ENOSYS; return -1; }, ""},
      {"source is always interrupted", [](void*, size_t) -> ssize_t { errno = EINTR; return -1; }, ""},
      {"source gives nothing", [](void*, size_t) -> ssize_t { return 0; }, ""},
      {"source gives one byte at a time",
       [](void* buf, size_t) -> ssize_t {
         *static_cast<unsigned char*>(buf) = 0xab;
         return 1;
       },
       "abababababababab"},
  };
  for (auto& c : cases) {
    SetRandomSourceForTesting(c.source);
    auto ids = std::async(std::launch::async, [] { return std::pair(GenerateRequestID(), GenerateRequestID()); });
    ASSERT_EQ(ids.wait_for(20s), std::future_status::ready) << c.name << ": no id";
    auto [a, b] = ids.get();
    for (const auto& id : {a, b}) {
      EXPECT_EQ(id.size(), 16u) << c.name;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name << ": " << id;
    }
    if (c.want.empty()) {
      EXPECT_NE(a, b) << c.name;
    } else {
      EXPECT_EQ(a, c.want) << c.name;
    }
  }
  SetRandomSourceForTesting({});
  EXPECT_NE(GenerateRequestID(), GenerateRequestID());
}

TEST(HostileLink, AccountFetchFailsWhenItsTasksCannotStart) {
  struct Case {
    std::string name;
    bool drop_in_hook;  // else no hook and every thread start fails
    std::string want;
  } cases[] = {
      {"spawn hook drops the task", true, "a: account task did not start; b: account task did not start"},
      {"no thread can start", false, "a: create task: "},
  };
  for (const auto& c : cases) {
    AccountHooks hooks;
    hooks.ctx = runtime::Background();
    hooks.link = [] { return AccountLink{{"a", "b"}, true}; };
    hooks.exchange = [](const runtime::Context&, const std::string&, common::http::Request, runtime::Duration,
                        bool*) -> Result<common::http::Response> { return ex::New("no exchange expected"); };
    if (c.drop_in_hook) hooks.spawn = [](const char*, std::function<void()>) {};
    Account account(std::move(hooks));
    if (!c.drop_in_hook) runtime::SetStartFaultForTesting([](const runtime::TaskOptions&) { return EAGAIN; });
    auto fetched = std::async(std::launch::async, [&] { return account.Fetch(); });
    auto ready = fetched.wait_for(20s);
    runtime::SetStartFaultForTesting({});
    ASSERT_EQ(ready, std::future_status::ready) << c.name << ": Fetch still waits";
    auto r = fetched.get();
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Err().Text().substr(0, c.want.size()), c.want) << c.name << ": " << r.Err().Text();
  }
}

// One answer naming more regions than the catalogue holds, then pushes of a
// held and of a new one.
TEST(HostileLink, TheCatalogueStopsGrowingAtItsBound) {
  std::mutex mu;
  std::vector<std::string> errors;
  CatalogHooks hooks;
  hooks.log_error = [&](std::string_view text) {
    std::lock_guard lock(mu);
    errors.emplace_back(text);
  };
  Catalog catalog(std::move(hooks));
  data::RegionsDataPayload payload;
  payload.mutable_update();
  for (size_t i = 0; i < kMaxCatalogRecords + 5; ++i) payload.add_regions()->set_tag("r" + std::to_string(i));
  data::SMCMessage m;
  m.set_type(data::CMD_REGIONS_DATA);
  m.set_success(true);
  m.set_payload(payload.SerializeAsString());
  ASSERT_FALSE(catalog.HandleRegionsData(m));
  EXPECT_EQ(catalog.GetRegions().size(), kMaxCatalogRecords);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Region records dropped, the catalogue holds " + std::to_string(kMaxCatalogRecords) +
                           " of a kind: 5");

  auto push = [&](const std::string& tag, const std::string& name) {
    data::Region r;
    r.set_tag(tag);
    r.set_host(name);
    data::SMCMessage u;
    u.set_type(data::BROADCAST_REGION_UPDATE);
    u.set_payload(r.SerializeAsString());
    return catalog.HandleRegionUpdate(u);
  };
  ASSERT_FALSE(push("r7", "held, renamed"));
  ASSERT_FALSE(push("beyond", "new"));
  auto regions = catalog.GetRegions();
  EXPECT_EQ(regions.size(), kMaxCatalogRecords);
  ASSERT_TRUE(regions.count("r7"));
  EXPECT_EQ(regions["r7"]->host(), "held, renamed");
  EXPECT_FALSE(regions.count("beyond"));
  EXPECT_EQ(errors.size(), 2u);
}

}  // namespace
}  // namespace velkor::coordinator
