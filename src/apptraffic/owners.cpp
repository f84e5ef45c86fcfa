#include <mutex>

#include "apptraffic/meter.h"
#include "common/winiphlpapi/records.h"
#include "common/winiphlpapi/winiphlpapi.h"
#include "process/image_path.h"

namespace velkor::apptraffic {

namespace iphlp = common::winiphlpapi;

namespace {

// The first attempt's outcome, kept for every later call.
Error TablesUsable() {
  static std::once_flag once;
  static Error loaded;
  std::call_once(once, [] { loaded = iphlp::LoadExtendedTable(); });
  return loaded;
}

// A later row of a port wins, except one that no process owns (a closed
// connection in TIME-WAIT reusing the port): that never hides a live owner.
template <class Row>
void Fill(const Result<std::vector<Row>>& rows, PortOwners& into) {
  if (!rows.Ok()) return;
  for (const Row& r : rows.Value()) {
    const uint16_t port = iphlp::DwordToPort(r.dwLocalPort);
    if (r.dwOwningPid == 0 && into.count(port)) continue;
    into[port] = r.dwOwningPid;
  }
}

}  // namespace

Error SystemOwners::Ports(PortOwners& tcp, PortOwners& udp) {
  if (Error err = TablesUsable()) return err;
  auto tcp4 = iphlp::GetExtendedTcpTable();
  if (!tcp4.Ok()) return tcp4.Err();
  Fill(tcp4, tcp);
  Fill(iphlp::GetExtendedTcp6Table(), tcp);
  Fill(iphlp::GetExtendedUdpTable(), udp);
  Fill(iphlp::GetExtendedUdp6Table(), udp);
  return {};
}

std::string SystemOwners::Path(uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  static const process::ImageCalls calls = process::SystemImageCalls();
  auto path = calls.own_image(pid);
  return path.Ok() ? path.Value() : std::string();
}

}  // namespace velkor::apptraffic
