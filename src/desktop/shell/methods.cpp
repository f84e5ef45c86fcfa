#include "desktop/shell/methods.h"

#include <map>

#include "desktop/shell/encode.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/table.h"
#include "json/json.h"

namespace velkor::desktop::shell {

using platform::Reply;
using table::Entry;

uint32_t FNV1a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t MethodID(std::string_view method) { return FNV1a("main.Service." + std::string(method)); }

namespace {

// The areas' entries in one table, in the order the front end's id table
// lists them.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> t;
    for (auto area : {table::AppMethods, table::LinkMethods, table::CatalogueMethods, table::RoutingMethods,
                      table::SettingsMethods, table::StatsMethods, table::TicketMethods, table::WireGuardMethods,
                      table::AdminMethods, table::AppTrafficMethods, table::DesktopMethods}) {
      for (auto& e : area()) t.push_back(std::move(e));
    }
    return t;
  }();
  return all;
}

const std::map<uint32_t, const Entry*>& ByID() {
  static const std::map<uint32_t, const Entry*> by_id = [] {
    std::map<uint32_t, const Entry*> m;
    for (const auto& e : Table()) {
      if (!m.emplace(MethodID(e.name), &e).second) Panic("two bound methods share an id: " + e.name);
    }
    return m;
  }();
  return by_id;
}

}  // namespace

namespace table::args {

void Fail(const std::string& method, size_t i, const Error& err) {
  throw ArgError{"argument " + std::to_string(i + 1) + " of " + method + ": " + err.Text()};
}

}  // namespace table::args

const std::vector<table::Entry>& table::All() { return Table(); }

std::vector<Method> Methods() {
  std::vector<Method> out;
  for (const auto& e : Table()) {
    Method m{e.name, {}};
    for (const auto& p : e.params) m.params.push_back(p.name);
    out.push_back(std::move(m));
  }
  return out;
}

Reply Dispatch(Shell& shell, uint32_t id, std::string_view args) {
  auto it = ByID().find(id);
  if (it == ByID().end()) return table::Fail("unknown method id " + std::to_string(id));
  const Entry& e = *it->second;
  std::vector<json::RawMessage> raw;
  std::string_view text = args.empty() ? std::string_view("[]") : args;
  if (Error err = json::Unmarshal(text, &raw)) return table::Fail("arguments of " + e.name + ": " + err.Text());
  if (raw.size() != e.params.size()) {
    return table::Fail(e.name + " takes " + std::to_string(e.params.size()) + " arguments, got " +
                       std::to_string(raw.size()));
  }
  try {
    return e.call(shell, raw);
  } catch (const table::ArgError& a) {
    return table::Fail(a.text);
  }
}

std::string TypeScriptIDs() {
  std::string out =
      "// Generated from the program's bound-method table; do not edit.\n"
      "// Each id is the FNV-1a hash of \"main.Service.\" and the method name.\n"
      "export const MethodIDs = {\n";
  for (const auto& e : Table()) out += "  " + e.name + ": " + std::to_string(MethodID(e.name)) + ",\n";
  return out + "} as const;\n";
}

platform::Reply Shell::Call(uint32_t id, std::string_view args) {
  try {
    return Dispatch(*this, id, args);
  } catch (const PanicException& p) {
    OnPanic(p.what());
    return platform::Reply{false, "", p.what()};
  }
}

}  // namespace velkor::desktop::shell
