/*
 * Answers which process owns a local socket and remembers complete answers for a while. Lookup
 * asks the owner tables first, then resolves the image path; the memory is consulted only when the
 * tables have no answer, so a live owner wins. The entries are shared between calls under mu_,
 * which is not held during the table or path queries.
 */
#include "process/owner_searcher.h"

#include "common/exceptions/exceptions.h"
#include "common/winiphlpapi/winiphlpapi.h"

namespace velkor::process {

namespace {
constexpr auto kMemory = std::chrono::seconds(120);
constexpr size_t kPurgeAt = 4096;
constexpr size_t kClearAt = 8192;
}  // namespace

OwnerSearcher::OwnerSearcher(runtime::Clock& clock, FindPidFunc find, ImageCalls images)
    : clock_(clock),
      find_(find ? std::move(find) : FindPidFunc(common::winiphlpapi::FindPid)),
      images_(std::move(images)),
      drives_(clock) {}

Result<Info> OwnerSearcher::FindProcessInfo(const runtime::Context&, std::string_view network,
                                            const common::netip::AddrPort& source,
                                            const common::netip::AddrPort&) {
  Found found = Lookup(network, source);
  if (found.err) return found.err;
  return found.info;
}

OwnerSearcher::Found OwnerSearcher::Lookup(std::string_view network, const common::netip::AddrPort& source) {
  // The network is part of the key, so tcp and udp sockets on one address and port are remembered
  // apart.
  std::string key = std::string(network) + "|" + source.String();
  auto pid = find_(network, source);
  if (!pid.Ok()) {
    Info remembered;
    if (Recall(key, remembered)) return {remembered, {}};
    return {{}, pid.Err()};
  }
  Info info;
  info.ProcessID = *pid;
  auto path = ProcessPath(*pid, images_, drives_);
  // The pid goes out beside the error, and the incomplete answer is not remembered.
  if (!path.Ok()) return {info, path.Err()};
  info.ProcessPath = *path;
  Remember(key, info);
  return {info, {}};
}

void OwnerSearcher::Remember(const std::string& key, const Info& info) {
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // Checked before inserting, so the map can reach 8192 entries. If 8192 are still there after the
  // purge, all go and the new one is left alone.
  if (ports_.size() >= kPurgeAt) {
    std::erase_if(ports_, [&](const auto& e) { return now - e.second.at > kMemory; });
    if (ports_.size() >= kClearAt) ports_.clear();
  }
  ports_[key] = {info, now};
}

bool OwnerSearcher::Recall(const std::string& key, Info& out) {
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = ports_.find(key);
  // An entry aged exactly 120 s still counts. A hit does not renew its time, and an expired entry
  // stays until a purge or a new answer replaces it.
  if (it == ports_.end() || now - it->second.at > kMemory) return false;
  out = it->second.info;
  return true;
}

size_t OwnerSearcher::Remembered() {
  std::lock_guard lock(mu_);
  return ports_.size();
}

Result<std::shared_ptr<Searcher>> NewSearcher(std::shared_ptr<common::logger::ContextLogger>,
                                              std::shared_ptr<PackageManager>) {
  if (Error err = common::winiphlpapi::LoadExtendedTable()) return common::exceptions::Cause(err, "init win32 api");
  return std::shared_ptr<Searcher>(std::make_shared<OwnerSearcher>());
}

}  // namespace velkor::process
