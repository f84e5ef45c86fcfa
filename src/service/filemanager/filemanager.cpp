/*
 * Wraps a descriptor in a File that turns system call results into Result and Error values, and
 * opens such files through a registered Manager or directly. A descriptor of -1 marks a closed
 * File, which Read, Write and Close test first.
 */
#include "service/filemanager/filemanager.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "service/registry.h"

namespace velkor::service::filemanager {

using common::exceptions::Errno;
using common::exceptions::ErrFileClosed;
using common::exceptions::SyscallError;

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(std::span<uint8_t> p) {
  if (fd_ < 0) return ErrFileClosed();
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n >= 0) {
      // Zero bytes mean the end of the file only if some were asked for; an empty p returns 0.
      if (n == 0 && !p.empty()) return common::exceptions::ErrEOF();
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return SyscallError("read", errno);
  }
}

Result<size_t> File::Write(std::span<const uint8_t> p) {
  if (fd_ < 0) return ErrFileClosed();
  size_t done = 0;
  // A write may take only part of p, so the loop carries on from done.
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::Close() {
  if (fd_ < 0) return ErrFileClosed();
  int fd = fd_;
  // Cleared before closing, so that even after a failed close the destructor can't close a number
  // the system has since given to another file.
  fd_ = -1;
  if (::close(fd) != 0) return SyscallError("close", errno);
  return Error();
}

Result<std::shared_ptr<File>> OpenFile(const runtime::Context& ctx, const std::string& path, int flags,
                                       mode_t mode) {
  if (auto manager = FromContext<Manager>(ctx)) return manager->OpenFile(path, flags, mode);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return SyscallError("open " + path, errno);
  return std::make_shared<File>(fd);
}

std::string UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.config";
  return "";
}

}  // namespace velkor::service::filemanager
