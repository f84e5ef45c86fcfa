// The platform searcher: the owner of a local socket from the system's owner
// tables (FindPid), its image path, and a 120 s memory of answers for
// sockets that have closed since.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/logger/logger.h"
#include "process/image_path.h"
#include "process/searcher.h"
#include "runtime/clock.h"

namespace velkor::process {

class OwnerSearcher final : public Searcher {
 public:
  using FindPidFunc = std::function<Result<uint32_t>(std::string_view network, const common::netip::AddrPort& local)>;

  // Defaults: the real owner tables, /proc and the system clock.
  explicit OwnerSearcher(runtime::Clock& clock = runtime::SystemClock(), FindPidFunc find = {},
                         ImageCalls images = SystemImageCalls());

  Result<Info> FindProcessInfo(const runtime::Context& ctx, std::string_view network,
                               const common::netip::AddrPort& source,
                               const common::netip::AddrPort& destination) override;

  // The search with both halves of a partial answer: an unreadable path
  // still gives the process id beside the error. FindProcessInfo, whose
  // result holds one or the other, gives the error alone then.
  struct Found {
    Info info;
    Error err;
  };
  Found Lookup(std::string_view network, const common::netip::AddrPort& source);

  size_t Remembered();

 private:
  struct RememberedProcess {
    Info info;
    runtime::MonoTime at;
  };
  void Remember(const std::string& key, const Info& info);
  bool Recall(const std::string& key, Info& out);

  runtime::Clock& clock_;
  FindPidFunc find_;
  ImageCalls images_;
  DriveMap drives_;
  std::mutex mu_;
  std::unordered_map<std::string, RememberedProcess> ports_;  // guarded by mu_
};

// Fails with "init win32 api" when the owner tables cannot be read. The
// logger and the package manager are not used here.
Result<std::shared_ptr<Searcher>> NewSearcher(std::shared_ptr<common::logger::ContextLogger> logger,
                                              std::shared_ptr<PackageManager> packages);

}  // namespace velkor::process
