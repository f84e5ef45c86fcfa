// Crash uploads of the statistics schema: the crash records earlier runs
// left in the crash folder as CrashReport messages (REPORT_CRASH), each
// deleted once the server has answered for it, accepted or not. The sending
// member is the coordinator's (SendCrashReports); statistics batches go
// through the statistics loop.
#pragma once

#include <string>
#include <string_view>

#include "crashlog/crashlog.h"

namespace velkor::coordinator {

// The record's stable report id: the version 5 UUID (URL namespace) of
// "velkor-crash:" + device hash + ":" + the record's name.
std::string CrashReportID(std::string_view device_hash, const crashlog::Crash& record);

}  // namespace velkor::coordinator
