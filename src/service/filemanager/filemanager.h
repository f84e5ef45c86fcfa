// File operations under a base path, supplied by a host through the registry;
// without one, files open through the operating system.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>

#include "common/exceptions/error.h"
#include "runtime/context.h"

namespace velkor::service::filemanager {

// An open file; closes its descriptor when destroyed.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int Fd() const { return fd_; }
  Result<size_t> Read(std::span<uint8_t> p);
  Result<size_t> Write(std::span<const uint8_t> p);  // writes all of p or fails
  Error Close();

 private:
  int fd_;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::string BasePath(const std::string& name) = 0;
  virtual Error Chown(const std::string& name) = 0;
  virtual Result<std::shared_ptr<File>> Create(const std::string& name) = 0;
  virtual Result<std::shared_ptr<File>> CreateTemp(const std::string& pattern) = 0;
  virtual Error Mkdir(const std::string& name, mode_t mode) = 0;
  virtual Error MkdirAll(const std::string& name, mode_t mode) = 0;
  virtual Result<std::shared_ptr<File>> OpenFile(const std::string& name, int flags, mode_t mode) = 0;
  virtual Error Remove(const std::string& name) = 0;
  virtual Error RemoveAll(const std::string& name) = 0;
};

// Through the registered Manager when there is one, else the system's open(2).
Result<std::shared_ptr<File>> OpenFile(const runtime::Context& ctx, const std::string& path, int flags,
                                       mode_t mode);

// The user's configuration folder (the roaming application-data folder on
// Windows): $XDG_CONFIG_HOME when absolute, else $HOME/.config; empty when
// the environment names neither.
std::string UserConfigDir();

}  // namespace velkor::service::filemanager
