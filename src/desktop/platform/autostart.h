// Launch at login: an XDG autostart entry ("velkor.desktop" in the
// autostart folder of the user's configuration folder) that starts the
// program with the given arguments.
#pragma once

#include <string>
#include <vector>

#include "common/exceptions/error.h"

namespace velkor::desktop::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Error Enable(const std::vector<std::string>& args) = 0;
  virtual Error Disable() = 0;
  virtual Result<bool> IsEnabled() = 0;
};

class XDGAutostart final : public Autostart {
 public:
  // dir empty: the user's configuration folder's "autostart"; exec empty:
  // this program's own path.
  explicit XDGAutostart(std::string dir = "", std::string exec = "");
  Error Enable(const std::vector<std::string>& args) override;
  Error Disable() override;
  Result<bool> IsEnabled() override;
  std::string Path();

 private:
  std::string dir_, exec_;
};

// The entry's text for an executable and its arguments.
std::string DesktopEntry(const std::string& exec, const std::vector<std::string>& args);
// One argument quoted for an entry's Exec line.
std::string QuoteExecArg(const std::string& arg);

// This program's own executable path, or an error.
Result<std::string> OwnExecutable();

}  // namespace velkor::desktop::platform
