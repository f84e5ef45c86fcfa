/*
 * Checks both routes of OpenFile, direct and through a registered Manager, and how UserConfigDir
 * reads the environment. The direct route works on a real temporary file, the managed one on a
 * stub that opens nothing. The environment test changes variables of the whole process and puts
 * them back at its end.
 */
#include "service/filemanager/filemanager.h"

#include <fcntl.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/exceptions/exceptions.h"
#include "service/registry.h"

namespace velkor::service::filemanager {
namespace {

TEST(OpenFile, WithoutRegistryOpensDirectly) {
  char path[] = "/tmp/velkor-fm-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used only to make a file with a unique name; OpenFile then opens it by path.
  close(fd);
  auto f = OpenFile(runtime::Context(), path, O_WRONLY | O_TRUNC, 0600);
  ASSERT_TRUE(f.Ok()) << f.Err().String();
  const uint8_t data[] = {'h', 'i'};
  EXPECT_EQ(*(*f)->Write(data), 2u);
  // An Error is false when it holds no error, so this expects the first close to succeed and the
  // next one to report a closed file.
  EXPECT_FALSE((*f)->Close());
  EXPECT_TRUE(common::exceptions::Is((*f)->Close(), common::exceptions::ErrFileClosed()));
  auto r = OpenFile(runtime::Context(), path, O_RDONLY, 0);
  uint8_t buf[8];
  EXPECT_EQ(*(*r)->Read(buf), 2u);
  // The first read took both bytes, so this one meets the end of the file, which IsClosed is
  // expected to count as closed.
  EXPECT_TRUE(common::exceptions::IsClosed((*r)->Read(buf).Err()));
  unlink(path);
  auto missing = OpenFile(runtime::Context(), "/nonexistent/x", O_RDONLY, 0);
  // The error text also carries the path, yet it must still match the plain errno.
  EXPECT_TRUE(common::exceptions::Is(missing.Err(), common::exceptions::Errno(ENOENT)));
}

// Records the name it was asked for and fails with a text of its own, so the test can tell that
// the call came here and not to the system.
struct Redirect : Manager {
  std::string seen;
  std::string BasePath(const std::string& n) override { return n; }
  Error Chown(const std::string&) override { return Error(); }
  Result<std::shared_ptr<File>> Create(const std::string&) override { return common::exceptions::New("no"); }
  Result<std::shared_ptr<File>> CreateTemp(const std::string&) override { return common::exceptions::New("no"); }
  Error Mkdir(const std::string&, mode_t) override { return Error(); }
  Error MkdirAll(const std::string&, mode_t) override { return Error(); }
  Result<std::shared_ptr<File>> OpenFile(const std::string& name, int, mode_t) override {
    seen = name;
    return common::exceptions::New("managed");
  }
  Error Remove(const std::string&) override { return Error(); }
  Error RemoveAll(const std::string&) override { return Error(); }
};

TEST(OpenFile, RegisteredManagerIsUsed) {
  auto m = std::make_shared<Redirect>();
  // Registered under Manager, not Redirect, because that is the type OpenFile looks up.
  auto ctx = ContextWith<Manager>(runtime::Context(), m);
  auto f = OpenFile(ctx, "log.txt", O_RDONLY, 0);
  EXPECT_EQ(f.Err().Text(), "managed");
  EXPECT_EQ(m->seen, "log.txt");
}

}  // namespace
}  // namespace velkor::service::filemanager

namespace velkor::service::filemanager {
namespace {

TEST(UserConfigDir, FromTheEnvironment) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copies the values, since the pointers from getenv may not outlive the setenv calls. The
  // pointers themselves are later tested only for null, which tells an unset variable from an
  // empty one.
  std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(UserConfigDir(), "/cfg");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserConfigDir(), "/home/u/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(UserConfigDir(), "");
  // A variable that was unset at the start needs nothing here, as the unsetenv calls above left it
  // that way.
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace velkor::service::filemanager
