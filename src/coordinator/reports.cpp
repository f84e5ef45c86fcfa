/*
 * Sends the crash records that wait on disk to the server, one request at a time, and takes each
 * off the disk after its answer. A pass starts only with statistics on and a session that can
 * sync, and crash_sending_ keeps a second pass out while one runs. A send without an answer ends
 * the pass, so that record and those after it wait for the next one.
 */
#include "coordinator/reports.h"

#include "common/exceptions/exceptions.h"
#include "common/uuid/uuid.h"
#include "coordinator/statistics.h"
#include "data/records.h"
#include "data/stats.pb.h"
#include "runtime/timer.h"
#include "data/stats.h"

namespace velkor::coordinator {

// Depends on nothing but its inputs, so a record sent again carries the same id. Device "dev-1"
// and record "a-3.log" hash "velkor-crash:dev-1:a-3.log".
std::string CrashReportID(std::string_view device_hash, const crashlog::Crash& record) {
  std::string name = "velkor-crash:";
  name.append(device_hash).append(":").append(record.Name);
  return common::uuid::NewV5(common::uuid::kNamespaceURL, name).String();
}

namespace {

::data::CrashKind KindOf(const std::string& kind) {
  // The match is exact: "Fatal" with a capital is CRASH_UNKNOWN.
  if (kind == "fatal") return ::data::CRASH_FATAL;
  if (kind == "panic") return ::data::CRASH_PANIC;
  return ::data::CRASH_UNKNOWN;
}

}  // namespace

void Statistics::SendCrashReports() {
  if (!StatisticsEnabled() || !session_.CanSyncWithServer()) return;
  bool idle = false;
  if (!crash_sending_.compare_exchange_strong(idle, true)) return;
  // Clears the flag on every way out, the early return of a failed send included.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{crash_sending_};

  std::vector<crashlog::Crash> records = options_.crash_store ? options_.crash_store->Pending() : crashlog::Pending();
  std::string device_hash = device_.DeviceHash();
  std::string sender = options_.client_version.empty() ? options_.core_version : options_.client_version;
  for (const crashlog::Crash& record : records) {
    ::data::CrashReport report;
    report.set_report_id(CrashReportID(device_hash, record));
    report.set_device_hash(device_hash);
    report.set_app_version(data::ValidUTF8(record.AppVersion));
    report.set_client_version(data::ValidUTF8(record.ClientVersion));
    report.set_os("windows");
    report.set_arch("amd64");
    report.set_kind(KindOf(record.Kind));
    report.set_started_at(record.StartedAt);
    report.set_at(record.At);
    report.set_sent_at(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count());
    report.set_error(data::ValidUTF8(record.Error));
    report.set_stack(data::ValidUTF8(record.Stack));
    report.set_sender_version(sender);

    auto answer = requests_.Fetch(data::REPORT_CRASH, &report);
    if (!answer.Ok() || *answer == nullptr) {
      Log(common::logger::Level::kDebug,
          "crash report: send: " + (answer.Ok() ? std::string("no answer") : answer.Err().Text()));
      // The record is still on disk, as removal comes after this point.
      return;
    }
    // A refusal is only logged and falls through to the removal, or the same record would be
    // refused on each pass.
    if (!(*answer)->success()) {
      Log(common::logger::Level::kDebug,
          "crash report: server rejected " + report.report_id() + ": " + HandleError(answer->get()).Text());
    }
    if (options_.crash_store) {
      options_.crash_store->Remove(record.Name);
    } else {
      crashlog::Remove(record.Name);
    }
  }
}

}  // namespace velkor::coordinator
