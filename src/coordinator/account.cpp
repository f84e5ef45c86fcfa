/*
 * Loads the user's account record and spreads it through the coordinator by hooks. Fetch asks the
 * hosts at once, each on its own task, and takes their answers from a shared queue until one
 * settles the matter. Retry just applies the result; Refresh and Poll go on to RefreshWith, which
 * also re-syncs and emits "account". Pushes reach Refresh through a timer that a further push
 * restarts. Tasks and the timer use the Account by plain pointer, so it must outlive them.
 */
#include "coordinator/account.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <deque>

#include "common/exceptions/exceptions.h"
#include "runtime/task.h"

namespace velkor::coordinator {
namespace {

namespace ex = common::exceptions;
using common::logger::Level;

std::string JoinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One answer per host; the queue has room for all of them, so a task whose
// answer is no longer wanted finishes without waiting.
struct AccountAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<AccountRecord>> queue;

  void Put(Result<AccountRecord> r) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(r));
    }
    cv.notify_one();
  }
  // Blocks without a time limit, so the caller must take no more answers than there are tasks that
  // will put one.
  Result<AccountRecord> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !queue.empty(); });
    auto r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
};

}  // namespace

Result<AccountRecord> ParseAccountRecord(std::string_view body) {
  AccountRecord record;
  if (Error err = json::Unmarshal(body, &record)) return err;
  // The decoder takes null as an empty record; it is no account.
  size_t at = body.find_first_not_of(" \t\r\n");
  // A body that parsed and starts with "n" can only be null, so one character settles it.
  if (at != std::string_view::npos && body[at] == 'n') return ex::New("account data is null");
  return record;
}

Result<std::string> EncodeAccountRecord(const AccountRecord& record) { return json::Marshal(record); }

std::array<uint8_t, 32> AccountHash(const AccountRecord& record) {
  std::array<uint8_t, 32> out{};
  auto text = EncodeAccountRecord(record);
  if (!text.Ok()) return out;
  SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), out.data());
  return out;
}

bool HasAdminAbility(const AccountRecord& record) {
  if (!record.Abilities) return false;
  for (const auto& a : *record.Abilities) {
    if (a == "admin") return true;
  }
  return false;
}

int AccountInvalidStatus(const Error& err) {
  const auto* e = ex::Cast<AccountInvalidError>(err);
  return e ? e->Status() : 0;
}

Account::Account(AccountHooks hooks) : hooks_(std::move(hooks)) {}

Account::~Account() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
}

void Account::Log(Level level, const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(level, text);
}

Result<common::http::Response> Account::Exchange(const runtime::Context& ctx, const std::string& host,
                                                 common::http::Request request, runtime::Duration timeout,
                                                 bool* dial_failed) {
  if (!hooks_.exchange) {
    LinkDialer dialer;
    dialer.clock = &clock();
    return HTTPRequestHost(ctx, dialer, host, std::move(request), timeout, dial_failed);
  }
  return hooks_.exchange(ctx, host, std::move(request), timeout, dial_failed);
}

Result<AccountRecord> Account::FetchFrom(const runtime::Context& ctx, const std::string& host,
                                         const Headers& headers) {
  common::http::Request req;
  req.method = "GET";
  req.target = std::string(kDataPath);
  req.headers = headers;
  auto res = Exchange(ctx, host, std::move(req), kAccountHostTimeout, nullptr);
  if (!res.Ok()) return ex::Cause(res.Err(), host);
  int status = res->status;
  // Only these three end the whole fetch; a 500, say, is an ordinary failure and leaves the other
  // hosts their chance.
  if (status == 401 || status == 403 || status == 404) {
    return Error(std::make_shared<AccountInvalidError>(status));
  }
  if (status == 200) {
    auto record = ParseAccountRecord(res->body);
    if (!record.Ok()) return ex::Cause(record.Err(), host);
    return std::move(*record);
  }
  return ex::New("data status ", status, " from ", host);
}

Result<std::optional<AccountRecord>> Account::Fetch() {
  AccountLink link = hooks_.link ? hooks_.link() : AccountLink{};
  if (link.hosts.empty() || !link.has_token) return std::optional<AccountRecord>();
  Headers headers = hooks_.headers ? hooks_.headers() : Headers{};
  headers.emplace_back("X-Device", hooks_.device_hash ? hooks_.device_hash() : std::string());
  auto [ctx, cancel] = runtime::WithCancel(hooks_.ctx);
  auto answers = std::make_shared<AccountAnswers>();
  for (const auto& host : link.hosts) {
    // Every host gives one answer: a task that never runs (no thread, or a
    // spawn hook that drops it) answers through its guard.
    struct Unstarted {
      std::shared_ptr<AccountAnswers> answers;
      std::string host;
      bool ran = false;
      ~Unstarted() {
        if (!ran) answers->Put(ex::New(host, ": account task did not start"));
      }
    };
    auto guard = std::make_shared<Unstarted>();
    guard->answers = answers;
    guard->host = host;
    // A task may still run after Fetch has returned with another host's answer, so it owns copies
    // of what it needs and shares the queue.
    auto task = [this, ctx = ctx, host, headers, answers, guard] {
      guard->ran = true;
      answers->Put(FetchFrom(ctx, host, headers));
    };
    if (hooks_.spawn) {
      hooks_.spawn("coordinator-account-host", std::move(task));
    } else if (Error err = runtime::TryGo(std::move(task), {.name = "coordinator-account-host"})) {
      // Marks the guard as answered, or its destructor would put a second answer for this host.
      guard->ran = true;
      answers->Put(ex::Cause(err, host));
    }
    // Drops this function's hold on the guard; if a spawn hook threw the task away, that was the
    // last one, and the destructor puts the answer that Take waits for.
    guard.reset();
  }
  std::vector<std::string> texts;
  // One Take per host: with answers 500, then 403, the first is noted and the second returned
  // without waiting for the rest.
  for (size_t i = 0; i < link.hosts.size(); ++i) {
    auto r = answers->Take();
    if (r.Ok()) {
      cancel();
      return std::optional<AccountRecord>(std::move(*r));
    }
    if (AccountInvalidStatus(r.Err())) {
      cancel();
      return r.Err();
    }
    texts.push_back(r.Err().Text());
  }
  cancel();
  // The coordinator's own context is tested, not the child just cancelled; once it has ended, its
  // error replaces the host texts.
  if (hooks_.ctx.Err()) return hooks_.ctx.Err();
  return ex::New(JoinTexts(texts, "; "));
}

void Account::Apply(const AccountRecord& record) {
  if (hooks_.remember) hooks_.remember(record);
  admin_.store(HasAdminAbility(record));
  if (hooks_.set_protocol) hooks_.set_protocol(record.Protocol);
  // Hashed before locking, so mu_ covers just the copy that Poll compares with.
  auto hash = AccountHash(record);
  std::lock_guard lock(mu_);
  hash_ = hash;
}

Error Account::Retry() {
  auto r = Fetch();
  if (!r.Ok()) {
    if (int status = AccountInvalidStatus(r.Err()); status && hooks_.emit) {
      // A listener's any_cast needs the exact type, hence the cast to int64_t.
      hooks_.emit("account-invalid", static_cast<int64_t>(status));
    }
    return r.Err();
  }
  // Without a host or a token there is nothing to apply, and that is no error.
  if (!*r) return {};
  Apply(**r);
  return {};
}

Error Account::HandleUpdate(const data::SMCMessage&) {
  ScheduleRefresh();
  if (hooks_.schedule_routes_refetch) hooks_.schedule_routes_refetch();
  return {};
}

void Account::ScheduleRefresh() {
  std::lock_guard lock(mu_);
  if (timer_) {
    // Pushes at 0, 400 and 800 ms thus refresh once, at 1800 ms.
    timer_->Reset(kAccountRefreshDelay);
    return;
  }
  // The timer outlives no coordinator: its owner stops it when it goes, and
  // its action does nothing once the coordinator's context has ended.
  timer_ = runtime::Timer::AfterFunc(clock(), kAccountRefreshDelay, [this] {
    if (hooks_.ctx.Err()) return;
    // Refresh waits for hosts, up to kAccountHostTimeout, so it gets its own task and does not
    // hold up the timer's callback.
    auto run = [this] { Refresh(); };
    if (hooks_.spawn) {
      hooks_.spawn("coordinator-account-refresh", run);
    } else {
      (void)runtime::TryGo(run, {.name = "coordinator-account-refresh"});
    }
  });
}

void Account::Refresh() {
  auto r = Fetch();
  if (!r.Ok()) {
    Log(Level::kWarn, ex::Cause(r.Err(), "account update").Text());
    if (int status = AccountInvalidStatus(r.Err()); status && hooks_.emit) {
      hooks_.emit("account-invalid", static_cast<int64_t>(status));
    }
    return;
  }
  if (*r) RefreshWith(**r);
}

void Account::RefreshWith(const AccountRecord& record) {
  // Held to the end, emit included; the mutex is not recursive, so no hook called here may come
  // back into RefreshWith.
  std::lock_guard lock(refresh_mu_);
  Apply(record);
  const std::pair<const char*, const std::function<Error()>*> steps[] = {
      {"node groups", &hooks_.update_node_groups},
      {"nodes", &hooks_.update_nodes},
      {"routes", &hooks_.update_routes},
  };
  for (const auto& [name, step] : steps) {
    if (!*step) continue;
    // A failed step is logged and the next still runs.
    if (Error err = (*step)()) Log(Level::kDebug, ex::Cause(err, "account update: ", name).Text());
  }
  if (hooks_.emit) hooks_.emit("account", record);
}

void Account::Poll() {
  std::array<uint8_t, 32> seen;
  {
    std::lock_guard lock(mu_);
    ++polls_;
    // Counted before the test, so the first tick is number 1 and fetches.
    if (polls_ % 2 == 0) return;
    seen = hash_;
  }
  auto r = Fetch();
  if (!r.Ok()) {
    if (int status = AccountInvalidStatus(r.Err()); status && hooks_.emit) {
      hooks_.emit("account-invalid", static_cast<int64_t>(status));
    }
    Log(Level::kDebug, ex::Cause(r.Err(), "account poll").Text());
    return;
  }
  if (!*r) return;
  // Both hashes are of the encoding, so keys the record does not keep, or other spacing, are no
  // change.
  if (AccountHash(**r) == seen) return;
  RefreshWith(**r);
}

}  // namespace velkor::coordinator
