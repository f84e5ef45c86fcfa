// The front end's calls: one table from method name to handler. A method's
// id is the 32-bit FNV-1a hash of "main.Service." and its name; arguments
// are a JSON array in the order of the method's parameters; a result is
// delivered as its JSON value (two as a two-element list), an error rejects
// the call with its text. Methods that need the coordinator answer as the
// tables of the contract say when no engine runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/platform/framework.h"

namespace velkor::desktop::shell {

class Shell;

uint32_t FNV1a(std::string_view text);
uint32_t MethodID(std::string_view method);

struct Method {
  std::string name;
  std::vector<std::string> params;
};
// Every bound method, in table order.
std::vector<Method> Methods();
platform::Reply Dispatch(Shell& shell, uint32_t id, std::string_view args);

// The front end's id table (TypeScript), generated from Methods().
std::string TypeScriptIDs();
// What each method reads of its arguments (web/contract/calls.json), from
// the same table: its parameters and a schema per argument.
std::string ArgumentSchemas();

}  // namespace velkor::desktop::shell
