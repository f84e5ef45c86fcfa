// The pieces every area's method table is written with: the arguments as
// the page sent them, the replies, and one entry per bound method. Each
// area's file (methods_*.cpp) lists its entries; methods.cpp joins them in
// the table's order and dispatches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "common/exceptions/exceptions.h"
#include "desktop/platform/framework.h"
#include "desktop/shell/encode.h"
#include "desktop/shell/shell.h"
#include "json/json.h"

namespace velkor::desktop::shell::table {

namespace ex = common::exceptions;
using adapter::Ref;
using adapter::RefList;
using adapter::RefMap;
using platform::Reply;

struct ArgError {
  std::string text;
};

class Args {
 public:
  Args(const std::string& method, std::vector<json::RawMessage> raw) : method_(method), raw_(std::move(raw)) {}
  size_t size() const { return raw_.size(); }
  const std::string& Raw(size_t i) const { return raw_.at(i).Bytes(); }
  template <class T>
  T Get(size_t i) const {
    T v{};
    if (Null(i)) return v;
    if (Error err = json::Unmarshal(Raw(i), &v)) Fail(i, err);
    return v;
  }
  std::string S(size_t i) const { return Get<std::string>(i); }
  bool B(size_t i) const { return Get<bool>(i); }
  // A missing value or a JSON null as the page sent it (a raw message read
  // from "null" keeps those bytes).
  bool Null(size_t i) const { return raw_.at(i).IsNull() || raw_.at(i).Bytes() == "null"; }
  int64_t I(size_t i) const { return Get<int64_t>(i); }
  std::vector<std::string> L(size_t i) const { return Get<std::vector<std::string>>(i); }
  // A schema record; null gives none.
  template <class M>
  std::shared_ptr<M> Msg(size_t i) const {
    if (Null(i)) return nullptr;
    auto m = std::make_shared<M>();
    if (Error err = json::TypeOf<M>()->unmarshal_json(m.get(), Raw(i))) Fail(i, err);
    return m;
  }
  template <class M>
  RefList<M> MsgList(size_t i) const {
    RefList<M> out;
    for (auto& r : Get<std::vector<json::RawMessage>>(i)) {
      auto m = std::make_shared<M>();
      if (!r.IsNull() && r.Bytes() != "null") {
        if (Error err = json::TypeOf<M>()->unmarshal_json(m.get(), r.Bytes())) Fail(i, err);
      }
      out.push_back(m);
    }
    return out;
  }

 private:
  [[noreturn]] void Fail(size_t i, const Error& err) const {
    throw ArgError{"argument " + std::to_string(i + 1) + " of " + method_ + ": " + err.Text()};
  }
  const std::string& method_;
  std::vector<json::RawMessage> raw_;
};

// Replies.

inline Reply None() { return {}; }
inline Reply Raw(std::string json) { return {true, std::move(json), ""}; }
template <class T>
Reply Val(const T& v) {
  return Raw(Enc(v));
}
inline Reply Fail(const Error& err) { return err ? Reply{false, "", err.Text()} : None(); }
inline Reply Fail(std::string text) { return Reply{false, "", std::move(text)}; }
template <class T>
Reply Res(const Result<T>& r) {
  return r.Ok() ? Val(r.Value()) : Fail(r.Err());
}
inline constexpr const char* kNotReady = "coordinator_not_ready";

using Handler = std::function<Reply(Shell&, const Args&)>;
struct Entry {
  std::string name;
  std::vector<std::string> params;
  Handler call;
};

#define C_OR(neutral)       \
  auto c = s.Coordinator(); \
  if (!c) return neutral
#define SVC(expr) (s.service() ? (expr) : Fail("the service is not ready"))

// Each area's entries, in the table's order.
std::vector<Entry> AppMethods();
std::vector<Entry> LinkMethods();
std::vector<Entry> CatalogueMethods();
std::vector<Entry> RoutingMethods();
std::vector<Entry> SettingsMethods();
std::vector<Entry> StatsMethods();
std::vector<Entry> TicketMethods();
std::vector<Entry> WireGuardMethods();
std::vector<Entry> AdminMethods();
std::vector<Entry> AppTrafficMethods();
std::vector<Entry> DesktopMethods();

}  // namespace velkor::desktop::shell::table
