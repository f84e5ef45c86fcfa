/*
 * Emulates registry keys as directories below a configurable root, with one file per value holding
 * a type line and a text line. Both queries and writes turn a backslash path into a directory
 * through the same checked conversion, where an empty result means the path was refused. A query
 * walks a caller's table, stepping into subkeys and passing each value or its default to the
 * entry's callback. Writes go to a temporary file that is then renamed over the value.
 */
#include "lwf/ndis/registry.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::ndis {

namespace {
std::atomic<bool> g_hide_ex{false};

// Accepts a name only if it stays one step below its directory: "..", "." and names with a slash
// are refused.
bool ValidPart(const std::string& p) {
  return !p.empty() && p != "." && p != ".." && p.find('/') == std::string::npos &&
         p.find('\0') == std::string::npos;
}

// Reads a value file: its type line, then its text. REG_DWORD text is decimal
// or 0x-prefixed hexadecimal.
bool ReadValue(const std::string& file, uint32_t* type, std::string* text) {
  std::ifstream f(file);
  if (!f) return false;
  std::string t;
  if (!std::getline(f, t)) return false;
  // A missing text line is not an error; only the type line is required.
  std::getline(f, *text);
  if (t == "REG_DWORD") *type = REG_DWORD;
  else if (t == "REG_SZ") *type = REG_SZ;
  else *type = REG_NONE;
  return true;
}

bool WriteValue(const std::string& keyPath, const std::string& name, const char* type, const std::string& text) {
  std::string dir = RegistryKeyDir(keyPath);
  // A line break in the text would split the two-line format, so it is refused.
  if (dir.empty() || !ValidPart(name) || text.find('\n') != std::string::npos) return false;
  std::error_code ec;
  // The error is not looked at here, because a missing directory makes the open below fail.
  std::filesystem::create_directories(dir, ec);
  std::string tmp = dir + "/" + name + ".tmp";
  {
    // The inner block closes the stream before the rename, so a reader finds either the old value
    // or the complete new one.
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << type << "\n" << text << "\n";
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
}

NTSTATUS QueryImpl(uint32_t relativeTo, const char* path, RTL_QUERY_REGISTRY_TABLE* table, void* context, void*) {
  if (relativeTo != RTL_REGISTRY_SERVICES || path == nullptr) return STATUS_INVALID_PARAMETER;
  std::string dir = RegistryKeyDir(std::string(kServicesRoot) + "\\" + path);
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS result = STATUS_SUCCESS;
  // An entry with neither routine nor name ends the table.
  for (RTL_QUERY_REGISTRY_TABLE* e = table; e->QueryRoutine != nullptr || e->Name != nullptr; e++) {
    if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      std::string sub = e->Name == nullptr ? "" : e->Name;
      if (!ValidPart(sub) || stat((dir + "/" + sub).c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
      // The change lasts for all later entries, so a second subkey entry would step down from this
      // one.
      dir += "/" + sub;
      continue;
    }
    if (e->QueryRoutine == nullptr || e->Name == nullptr || !ValidPart(e->Name)) continue;
    uint32_t type = REG_NONE;
    std::string text;
    NTSTATUS s;
    if (ReadValue(dir + "/" + e->Name, &type, &text)) {
      if (type == REG_DWORD) {
        uint32_t v = 0;
        try {
          // Base 0 lets the prefix choose the radix, so "0x10" gives 16. Text that is no number
          // throws and reaches the callback as REG_NONE with no data.
          v = static_cast<uint32_t>(std::stoul(text, nullptr, 0));
        } catch (...) {
          type = REG_NONE;
        }
        // The data points to a local, so a callback must copy the number before it returns.
        s = e->QueryRoutine(e->Name, type, type == REG_DWORD ? &v : nullptr, type == REG_DWORD ? 4 : 0, context,
                            e->EntryContext);
      } else {
        // The length includes the terminating zero: "12" is passed as 3 bytes.
        s = e->QueryRoutine(e->Name, type, text.c_str(), static_cast<uint32_t>(text.size() + 1), context,
                            e->EntryContext);
      }
    } else {
      s = e->QueryRoutine(e->Name, e->DefaultType, e->DefaultData, e->DefaultLength, context, e->EntryContext);
    }
    // A failing callback does not stop the walk; the last failure becomes the result.
    if (!NT_SUCCESS(s)) result = s;
  }
  return result;
}

NTSTATUS QueryEx(uint32_t relativeTo, const char* path, RTL_QUERY_REGISTRY_TABLE* table, void* context, void* env) {
  return QueryImpl(relativeTo, path, table, context, env);
}
}  // namespace

// Only builds the name and does not touch the disk, so the key need not exist. "A\B" becomes
// root/A/B, while a doubled or trailing backslash leaves an empty part and returns "".
std::string RegistryKeyDir(const std::string& path) {
  std::string dir = tun::internal::winipcfg::registry::Root();
  size_t start = 0;
  for (;;) {
    size_t i = path.find('\\', start);
    std::string part = path.substr(start, i == std::string::npos ? std::string::npos : i - start);
    if (!ValidPart(part)) return "";
    dir += "/" + part;
    if (i == std::string::npos) return dir;
    start = i + 1;
  }
}

NTSTATUS RtlQueryRegistryValues(uint32_t relativeTo, const char* path, RTL_QUERY_REGISTRY_TABLE* table, void* context,
                                void* environment) {
  return QueryImpl(relativeTo, path, table, context, environment);
}

void* MmGetSystemRoutineAddress(const char* name) {
  if (std::strcmp(name, "RtlQueryRegistryValuesEx") == 0 && !g_hide_ex.load()) {
    return reinterpret_cast<void*>(&QueryEx);
  }
  return nullptr;
}

// Affects later lookups only; a pointer already obtained keeps working.
void HideSystemRoutine(const char* name, bool hide) {
  if (std::strcmp(name, "RtlQueryRegistryValuesEx") == 0) g_hide_ex.store(hide);
}

bool RegistrySetDword(const std::string& keyPath, const std::string& name, uint32_t value) {
  return WriteValue(keyPath, name, "REG_DWORD", std::to_string(value));
}

bool RegistrySetString(const std::string& keyPath, const std::string& name, const std::string& value) {
  return WriteValue(keyPath, name, "REG_SZ", value);
}

// Removes the key with everything below it. A key that does not exist counts as success, since
// remove_all reports no error for it.
bool RegistryDeleteKey(const std::string& keyPath) {
  std::string dir = RegistryKeyDir(keyPath);
  if (dir.empty()) return false;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

}  // namespace velkor::lwf::ndis
