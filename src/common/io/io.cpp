#include "common/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/exceptions/exceptions.h"
#include "common/io/owner_only.h"

namespace velkor::common::io {

using exceptions::ErrEOF;
using exceptions::ErrShortBuffer;
using exceptions::ErrShortWrite;
using exceptions::ErrUnexpectedEOF;

IoResult ReadAtLeast(Reader& r, Bytes dst, size_t min) {
  if (dst.size() < min) return {0, ErrShortBuffer()};
  size_t n = 0;
  Error err;
  // A reader that keeps returning 0 without an error would spin here; the
  // platform rule is the same, and every reader of ours reports progress or
  // an error.
  while (n < min && !err) {
    IoResult r1 = r.Read(dst.subspan(n));
    n += r1.n;
    err = r1.err;
  }
  if (n >= min) {
    err = Error();
  } else if (n > 0 && exceptions::Is(err, ErrEOF())) {
    err = ErrUnexpectedEOF();
  }
  return {n, err};
}

IoResult ReadFull(Reader& r, Bytes dst) { return ReadAtLeast(r, dst, dst.size()); }

IoResult WriteAll(Writer& w, ConstBytes src) {
  IoResult res = w.Write(src);
  if (!res.err && res.n < src.size()) res.err = ErrShortWrite();
  return res;
}

Error WriteFileDurably(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return exceptions::Cause(exceptions::SyscallError("open", errno), tmp);
  auto fail = [&](const char* op) {
    Error err = exceptions::Cause(exceptions::SyscallError(op, errno), tmp);
    close(fd);
    unlink(tmp.c_str());
    return err;
  };
  // A temporary file left by an older program may carry a wider mode.
  if (fchmod(fd, mode) != 0) return fail("fchmod");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return exceptions::Cause(exceptions::SyscallError("close", errno), tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = exceptions::Cause(exceptions::SyscallError("rename", errno), path);
    unlink(tmp.c_str());
    return err;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

Error MakeOwnerOnlyDir(const std::string& dir) {
  if (dir.empty()) return {};
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Each missing folder on the way down, created with the mode itself so
  // that it is never open for a moment.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    if (::mkdir(part.c_str(), kOwnerOnlyDirMode) != 0 && errno != EEXIST) {
      return exceptions::Cause(exceptions::SyscallError("mkdir", errno), part);
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return exceptions::Cause(exceptions::SyscallError("stat", errno), path);
  if (!S_ISDIR(st.st_mode)) return exceptions::New(path, ": not a directory");
  // The umask may have narrowed a new folder further; one of someone
  // else's is left as it is.
  if ((st.st_mode & 07777) != kOwnerOnlyDirMode && st.st_uid == ::geteuid() && ::chmod(path.c_str(), kOwnerOnlyDirMode) != 0) {
    return exceptions::Cause(exceptions::SyscallError("chmod", errno), path);
  }
  return {};
}

}  // namespace velkor::common::io
