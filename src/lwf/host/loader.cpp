/*
 * Runs the driver's entry in this process and keeps one bound adapter per TAP name until unload.
 * Start calls the entry, then passes each pair to Attach, which opens and binds an adapter and
 * records its handle; Detach and the destructor undo that by destroying adapters. The driver
 * object is shared by the whole process and the adapter list has no lock, so callers must
 * serialize their calls.
 */
#include <algorithm>

#include "common/exceptions/exceptions.h"
#include "lwf/driver.h"
#include "lwf/host/adapter.h"
#include "lwf/host/host.h"
#include "lwf/records/le.h"
#include "lwf/records/records.h"
#include "tun/internal/winipcfg/winipcfg.h"

namespace velkor::lwf::host {

namespace exceptions = common::exceptions;

namespace {
ndis::DRIVER_OBJECT g_driver;
}

Result<std::unique_ptr<Loader>> Loader::Start(const std::vector<AdapterPair>& pairs) {
  std::unique_ptr<Loader> l(new Loader());
  l->entry_ = DriverEntry(&g_driver, nullptr);
  if (l->entry_ != ndis::STATUS_SUCCESS) {
    return exceptions::New("lwf host: driver entry failed with status ", uint32_t(l->entry_));
  }
  for (const auto& p : pairs) {
    // An early return destroys l, which detaches the pairs attached so far and unloads the driver.
    if (Error e = l->Attach(p)) return e;
  }
  return l;
}

Loader::~Loader() {
  // Adapters go first; left to member destruction, they would be destroyed only after
  // DriverUnload.
  adapters_.clear();
  if (entry_ == ndis::STATUS_SUCCESS) DriverUnload(&g_driver);
}

Error Loader::Attach(const AdapterPair& pair) {
  if (Handle(pair.tap) != 0) return exceptions::New("lwf host: ", pair.tap, " is attached already");
  auto a = HostAdapter::Open(pair);
  if (!a.Ok()) return a.Err();
  if (Error e = (*a)->Bind()) return e;
  // The newest adapter heads the driver's list.
  std::vector<uint8_t> report(records::kTcpAdapterListSize);
  BuildAdapterList(report.data());
  (*a)->handle = records::Get64(report.data() + records::kTalHandles);
  adapters_.push_back(std::move(a).Value());
  return {};
}

Error Loader::Detach(const std::string& tap) {
  auto it = std::find_if(adapters_.begin(), adapters_.end(), [&](const auto& a) { return a->Pair().tap == tap; });
  if (it == adapters_.end()) return exceptions::New("lwf host: ", tap, " is not attached");
  adapters_.erase(it);
  return {};
}

uint64_t Loader::Handle(const std::string& tap) const {
  for (const auto& a : adapters_) {
    if (a->Pair().tap == tap) return a->handle;
  }
  return 0;
}

std::string Loader::MiniportName(const std::string& tap) {
  return "\\DEVICE\\" + tun::internal::winipcfg::GUIDFromName(tap).String();
}

}  // namespace velkor::lwf::host
