// The signed-in user's account record from the server's JSON interface
// (GET "/data"): fetched from every host at once, applied to the
// coordinator (administrator flag, relay-protocol tuning, the offline
// cache's copy), kept current on pushes (debounced), on every other HTTP
// poll tick and on request. Beside it the generic JSON request of that
// interface and the player name change built on it (api.cpp).
//
// Locks: mu_ guards the refresh timer, the poll count and the hash;
// refresh_mu_ keeps whole refreshes apart. Neither is held while fetching,
// emitting or calling a hook, except refresh_mu_, which a refresh holds
// across its re-syncs (no hook takes it).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/error.h"
#include "common/logger/logger.h"
#include "coordinator/link.h"
#include "data/coordinator.h"
#include "json/json.h"
#include "option/protocol.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

inline constexpr std::string_view kDataPath = "/data";
inline constexpr std::string_view kUserNamePath = "/user/name";
inline constexpr runtime::Duration kAccountHostTimeout = std::chrono::seconds(6);
inline constexpr runtime::Duration kAccountRefreshDelay = std::chrono::seconds(1);
inline constexpr runtime::Duration kAPIRequestTimeout = std::chrono::seconds(15);

// The body of "/data". User is passed on untouched; the encoding (these
// keys in this order) is what the "account" event carries, the offline
// cache keeps and the change test hashes.
struct AccountRecord {
  json::RawMessage User;
  std::optional<std::vector<std::string>> Abilities;  // null when absent
  std::shared_ptr<option::VelkorProtocol> Protocol;
};

inline void JSONDescribe(json::Record<AccountRecord>& r) {
  using T = AccountRecord;
  r.Field("User", &T::User, "user,omitempty");
  r.Field("Abilities", &T::Abilities, "abilities");
  r.Field("Protocol", &T::Protocol, "protocol,omitempty");
}

// The record of a JSON object (other keys ignored); anything else fails
// with the decoder's error.
Result<AccountRecord> ParseAccountRecord(std::string_view body);
Result<std::string> EncodeAccountRecord(const AccountRecord& record);
// SHA-256 of the encoding (all zero when it cannot be encoded).
std::array<uint8_t, 32> AccountHash(const AccountRecord& record);
// "admin" among the abilities, exactly.
bool HasAdminAbility(const AccountRecord& record);

// A host refused the sign-in (401, 403, 404).
class AccountInvalidError final : public common::exceptions::ErrorImpl {
 public:
  explicit AccountInvalidError(int status) : status_(status) {}
  std::string Text() const override { return "account data refused (status " + std::to_string(status_) + ")"; }
  int Status() const { return status_; }

 private:
  int status_;
};
// The refusing status when err is or wraps an AccountInvalidError, else 0.
int AccountInvalidStatus(const Error& err);

// An error answer of the JSON interface, and the player name result; both
// go to the user interface as JSON.
struct APIError {
  std::string Code;
  std::string Message;
  std::string UnlocksAt;
  bool operator==(const APIError&) const = default;
};

inline void JSONDescribe(json::Record<APIError>& r) {
  using T = APIError;
  r.Field("Code", &T::Code, "code");
  r.Field("Message", &T::Message, "message");
  r.Field("UnlocksAt", &T::UnlocksAt, "unlocks_at,omitempty");
}

struct NameResult {
  std::string Name;
  std::shared_ptr<APIError> Error;
};

inline void JSONDescribe(json::Record<NameResult>& r) {
  using T = NameResult;
  r.Field("Name", &T::Name, "name");
  r.Field("Error", &T::Error, "error,omitempty");
}

// The status's standard text ("Bad Request"), empty for an unknown one.
std::string_view HTTPStatusText(int status);
// The server's error body ({"code","message","details":{"unlocks_at"}}),
// or the status text and the trimmed body when it is not one.
APIError ParseAPIError(int status, std::string_view body);
// The trimmed name and whether it is a valid player name: 3 to 24 code
// points, letters and digits of any script, single spaces, "-", "." and
// "_", at least one letter or digit.
std::pair<std::string, bool> ValidGamerTag(std::string_view name);

// The link fields the account code reads, copied under the coordinator's
// lock.
struct AccountLink {
  std::vector<std::string> hosts;
  bool has_token = false;
  size_t next_index = 0;
  bool pinned = false;  // the link uses one host: only that one is asked
};

struct APIAnswer {
  int status = 0;
  std::string body;
};

// One request to a host of the JSON interface within timeout; *dial_failed
// tells that the host could not be reached at all.
using APIExchangeFunc = std::function<Result<common::http::Response>(
    const runtime::Context& ctx, const std::string& host, common::http::Request request, runtime::Duration timeout,
    bool* dial_failed)>;

struct AccountHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  std::function<AccountLink()> link;
  // One exchange with a host (HTTPRequestHost through the shared HTTP
  // client) and the link's request context.
  APIExchangeFunc exchange;
  std::function<runtime::Context()> request_context;
  // The device headers (bearer token, versions, machine facts), no Host.
  std::function<Headers()> headers;
  std::function<std::string()> device_hash;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(std::shared_ptr<const option::VelkorProtocol>)> set_protocol;
  // The offline cache's copy of the last applied record.
  std::function<void(const AccountRecord&)> remember;
  // A refresh's re-syncs, in this order.
  std::function<Error()> update_node_groups, update_nodes, update_routes;
  // The server route table's early refetch (nothing when empty).
  std::function<void()> schedule_routes_refetch;
  std::function<void(const char* name, std::function<void()> fn)> spawn;
};

class Account {
 public:
  explicit Account(AccountHooks hooks);
  ~Account();

  // From every host at once: the first record, or the first refusal, wins;
  // none without a host or a token; else the failures joined with "; ".
  Result<std::optional<AccountRecord>> Fetch();
  // One host, within kAccountHostTimeout.
  Result<AccountRecord> FetchFrom(const runtime::Context& ctx, const std::string& host, const Headers& headers);
  void Apply(const AccountRecord& record);
  // The account load: a refusal is told as "account-invalid".
  Error Retry();
  // BROADCAST_ACCOUNT_UPDATE.
  Error HandleUpdate(const data::SMCMessage& m);
  // A refresh 1 s after the last of pushes that come closer together.
  void ScheduleRefresh();
  void Refresh();
  void RefreshWith(const AccountRecord& record);
  // One HTTP poll tick: every odd one fetches, a changed record refreshes.
  void Poll();
  bool IsAdmin() const { return admin_.load(); }

  // The JSON interface: the hosts in turn, a next one only after a failed
  // dial; with a body, it is the JSON text sent.
  Result<APIAnswer> APIRequest(std::string_view method, std::string_view path, std::optional<std::string> body,
                               bool signed_in);
  NameResult SetName(std::string_view name);

 private:
  void Log(common::logger::Level level, const std::string& text);
  Result<common::http::Response> Exchange(const runtime::Context& ctx, const std::string& host,
                                          common::http::Request request, runtime::Duration timeout,
                                          bool* dial_failed);
  runtime::Clock& clock() { return hooks_.clock ? *hooks_.clock : runtime::SystemClock(); }

  AccountHooks hooks_;
  std::atomic<bool> admin_{false};
  std::mutex mu_;
  std::shared_ptr<runtime::Timer> timer_;  // under mu_
  int polls_ = 0;                          // under mu_
  std::array<uint8_t, 32> hash_{};         // under mu_
  std::mutex refresh_mu_;
};

}  // namespace velkor::coordinator
