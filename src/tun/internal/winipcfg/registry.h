// The registry under HKEY_LOCAL_MACHINE as a file store: a key is a
// directory below the store's root (backslashes become path separators), a
// value is a file in it holding its type on the first line and its texts on
// the following ones.
#pragma once

#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::tun::internal::winipcfg::registry {




inline constexpr uint32_t kQueryValue = 0x0001;
inline constexpr uint32_t kSetValue = 0x0002;

void SetRoot(std::string dir);
std::string Root();

class Key {
 public:
  // ERROR_FILE_NOT_FOUND for a missing key; a path with empty, "." or ".."
  // components is refused with ERROR_INVALID_PARAMETER.
  static Result<Key> Open(const std::string& path, uint32_t access);
  // Creates the key and its parents (used to lay out a store).
  static Result<Key> Create(const std::string& path);

  Result<std::vector<std::string>> GetStringsValue(const std::string& name) const;
  Error SetStringValue(const std::string& name, const std::string& value) const;
  Error SetStringsValue(const std::string& name, const std::vector<std::string>& values) const;
  Result<std::string> GetStringValue(const std::string& name) const;
  void Close() {}

 private:
  std::string dir_;
  uint32_t access_ = 0;
};

}  // namespace velkor::tun::internal::winipcfg::registry
