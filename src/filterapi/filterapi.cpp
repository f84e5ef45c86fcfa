/*
 * Turns calls into driver requests: arguments are encoded into a byte buffer in the driver's
 * record layout and sent through DeviceIoControl, and results are decoded from the output bytes.
 * Requests that go through Counted also leave their returned byte count in bytesReturned_. Packet
 * records are not copied into requests; these carry addresses, and the driver reads or fills the
 * caller's memory. The unsorted calls share one body and a per-thread address array. An Error is
 * true on failure, so the bool methods negate it.
 */
#include "filterapi/filterapi.h"

#include <cstring>
#include <vector>

#include "common/winerror/winerror.h"
#include "lwf/records/le.h"

namespace velkor::filterapi {

using lrec::Get32;
using lrec::Put32;
using lrec::Put64;

namespace {
uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }

// The address arrays of the unsorted requests: one per thread, kept in caller
// memory and grown once to the largest count asked.
struct Scratch {
  std::vector<uint64_t> addresses;
  // Declared after `addresses`, so it is destroyed first and the registration ends before the
  // memory is freed.
  system::CallerMemory registration;
  uint64_t* Get(uint32_t n) {
    if (addresses.size() < n) {
      // Resizing can move the array, so the old registration is dropped first and a new one made
      // over the new memory. A first request for 10 gets 512 slots, 4096 bytes; a later one for
      // 600 grows it to 600.
      registration = {};
      addresses.resize(n < 512 ? 512 : n);
      registration = system::CallerMemory(addresses.data(), addresses.size() * 8);
    }
    return addresses.data();
  }
};
// Reader and writers issue requests at the same time; an array per thread keeps them from
// overwriting each other's addresses without a lock.
thread_local Scratch t_scratch;
}  // namespace

// A failed open is returned as an error, but an invalid handle or a missing event still yields an
// object, marked as not loaded; callers have to ask IsDriverLoaded, as StaticFilters does.
Result<std::shared_ptr<FilterApi>> FilterApi::NewFilterApi() {
  auto h = system::CreateFile(kDeviceName);
  if (!h.Ok()) return h.Err();
  std::shared_ptr<FilterApi> api(new FilterApi());
  api->fileHandle_.store(*h);
  api->overlappedEvent_.store(system::CreateEvent(false, false));
  api->isDriverLoaded_ = *h != system::kInvalidHandle && api->overlappedEvent_.load() != 0;
  return api;
}

FilterApi::~FilterApi() { Close(); }

void FilterApi::Close() {
  // The exchange hands each handle to one caller, so a second Close, such as the destructor's
  // after an explicit one, finds nothing left to close.
  system::HANDLE h = fileHandle_.exchange(system::kInvalidHandle);
  if (h != system::kInvalidHandle) (void)system::CloseHandle(h);
  system::HANDLE ev = overlappedEvent_.exchange(0);
  if (ev != 0) (void)system::CloseHandle(ev);
}

Error FilterApi::DeviceIoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                 uint32_t* bytesReturned) {
  uint32_t local = 0;
  return system::DeviceIoControl(fileHandle_.load(), code, in, inLength, out, outLength,
                                 bytesReturned ? bytesReturned : &local);
}

Error FilterApi::Counted(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
  uint32_t n = 0;
  Error e = DeviceIoControl(code, in, inLength, out, outLength, &n);
  // Stored on failure too, as 0 if nothing was written. Relaxed order is enough for a lone number;
  // with several threads it belongs to whichever request stored last.
  bytesReturned_.store(n, std::memory_order_relaxed);
  return e;
}

std::pair<uint32_t, Error> FilterApi::GetVersion() {
  uint8_t b[4];
  // If the driver writes nothing, the caller reads 0xFFFFFFFF beside the error instead of stray
  // stack bytes.
  Put32(b, 0xFFFFFFFF);
  Error e = DeviceIoControl(kIoctlGetVersion, b, 4, b, 4);
  return {Get32(b), e};
}

Result<TcpAdapterList> FilterApi::GetTcpipBoundAdaptersInfo() {
  std::vector<uint8_t> b(lrec::kTcpAdapterListSize);
  if (Error e = Counted(kIoctlGetAdaptersInfo, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()))) return e;
  TcpAdapterList list;
  if (!lrec::Decode(b, &list)) return common::winerror::WinError(common::winerror::kErrorInvalidData);
  return list;
}

namespace {
// Encodes the adapter handle and the address of the record, not its contents, so the record has to
// stay alive during the request.
std::array<uint8_t, lrec::kEtherRequestSize> EtherBytes(const EtherRequest& r) {
  std::array<uint8_t, lrec::kEtherRequestSize> b;
  lrec::Encode(lrec::EtherRequest{r.AdapterHandle, Address(r.EthernetPacket)}, b);
  return b;
}
}  // namespace

Error FilterApi::SendPacketToAdapter(const EtherRequest& r) {
  auto b = EtherBytes(r);
  return Counted(kIoctlSendToAdapter, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::SendPacketToMstcp(const EtherRequest& r) {
  auto b = EtherBytes(r);
  return Counted(kIoctlSendToMstcp, b.data(), uint32_t(b.size()), nullptr, 0);
}

bool FilterApi::ReadPacket(const EtherRequest& r) {
  auto b = EtherBytes(r);
  // The record is filled through its address, so nothing is decoded from `b`. False stands for any
  // failure, and the stored byte count is left as it was.
  return !DeviceIoControl(kIoctlReadPacket, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()));
}

Error FilterApi::SetAdapterMode(const AdapterMode& m) {
  std::array<uint8_t, lrec::kAdapterModeSize> b;
  lrec::Encode(lrec::AdapterMode{m.AdapterHandle, m.Flags}, b);
  return Counted(kIoctlSetAdapterMode, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::FlushAdapterPacketQueue(Handle adapter) {
  uint8_t b[8];
  Put64(b, adapter);
  return Counted(kIoctlFlushQueue, b, 8, nullptr, 0);
}

Error FilterApi::SetPacketEvent(Handle adapter, system::HANDLE event) {
  std::array<uint8_t, lrec::kAdapterEventSize> b;
  lrec::Encode(lrec::AdapterEvent{adapter, event}, b);
  return Counted(kIoctlSetPacketEvent, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::SetWANEvent(system::HANDLE event) {
  uint8_t b[8];
  Put64(b, event);
  return Counted(kIoctlSetWANEvent, b, 8, nullptr, 0);
}

Error FilterApi::SetAdapterListChangeEvent(system::HANDLE event) {
  uint8_t b[8];
  Put64(b, event);
  return Counted(kIoctlSetAdapterListEvent, b, 8, nullptr, 0);
}

Error FilterApi::GetAdapterPacketQueueSize(Handle adapter, uint32_t* size) {
  uint8_t in[8], out[4];
  Put64(in, adapter);
  Put32(out, *size);
  Error e = DeviceIoControl(kIoctlGetQueueSize, in, 8, out, 4);
  // A failed request leaves the caller's value unchanged.
  if (!e) *size = Get32(out);
  return e;
}

Error FilterApi::GetAdapterMode(AdapterMode* m) {
  std::array<uint8_t, lrec::kAdapterModeSize> b;
  lrec::Encode(lrec::AdapterMode{m->AdapterHandle, m->Flags}, b);
  if (Error e = Counted(kIoctlGetAdapterMode, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()))) return e;
  // Flags alone is copied back, and after a failure `m` is unchanged.
  m->Flags = Get32(b.data() + lrec::kAmFlags);
  return {};
}

Error FilterApi::SetPacketFilterTable(const StaticFilterTable* table) {
  std::vector<uint8_t> b;
  if (table != nullptr) b = Encode(*table);
  return Counted(kIoctlSetFilterTable, b.empty() ? nullptr : b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::ResetPacketFilterTable() { return Counted(kIoctlResetFilterTable, nullptr, 0, nullptr, 0); }

std::pair<uint32_t, Error> FilterApi::GetPacketFilterTableSize() {
  uint8_t b[4] = {};
  Error e = DeviceIoControl(kIoctlGetFilterTableSize, nullptr, 0, b, 4);
  // On failure the count is 0, whatever the buffer holds, so the error has to be checked to tell
  // it from an empty table.
  return {e ? 0 : Get32(b), e};
}

namespace {
// `b` must hold the header and `count` filters; both callers size it that way. Filter i starts at
// kSftFilters + kStaticFilterSize * i.
StaticFilterTable TableFrom(const std::vector<uint8_t>& b, uint32_t count) {
  StaticFilterTable t;
  t.TableSize = count;
  t.StaticFilters.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    (void)Decode(std::span<const uint8_t>(b.data() + lrec::kSftFilters + lrec::kStaticFilterSize * i,
                                          lrec::kStaticFilterSize),
                 &t.StaticFilters[i]);
  }
  return t;
}
}  // namespace

Result<StaticFilterTable> FilterApi::GetPacketFilterTable(uint32_t count) {
  std::vector<uint8_t> b(lrec::kSftFilters + lrec::kStaticFilterSize * size_t(count));
  if (Error e = Counted(kIoctlGetFilterTable, nullptr, 0, b.data(), uint32_t(b.size()))) return e;
  return TableFrom(b, count);
}

Result<StaticFilterTable> FilterApi::GetPacketFilterTableResetStats() {
  auto [count, err] = GetPacketFilterTableSize();
  if (err) return err;
  std::vector<uint8_t> b(lrec::kSftFilters + lrec::kStaticFilterSize * size_t(count));
  if (Error e = Counted(kIoctlGetFilterTableResetStats, nullptr, 0, b.data(), uint32_t(b.size()))) return e;
  // The driver writes the count it holds now.
  uint32_t n = Get32(b.data());
  // The table can change between the two requests. With room for 5 filters and 7 held now, 5 are
  // decoded; with 3 held now, 3.
  return TableFrom(b, n < count ? n : count);
}

std::vector<uint8_t> FilterApi::MultiBytes(const EtherMultiRequest& r) {
  uint32_t n = r.PacketsNumber;
  // PacketsNumber may exceed the pointers present: 10 announced with 4 in the list encodes 4, so
  // the loop stays inside the vector.
  if (n > r.EthernetPackets.size()) n = uint32_t(r.EthernetPackets.size());
  std::vector<uint8_t> b(lrec::EtherMultiRequestSize(n));
  lrec::Encode(lrec::EtherMultiRequestHeader{r.AdapterHandle, n, r.PacketsSuccess},
               std::span<uint8_t, lrec::kEmrPackets>(b.data(), lrec::kEmrPackets));
  for (uint32_t i = 0; i < n; i++) Put64(b.data() + lrec::kEmrPackets + 8 * i, Address(r.EthernetPackets[i]));
  return b;
}

Error FilterApi::SendPacketsToAdapter(const EtherMultiRequest& r) {
  auto b = MultiBytes(r);
  return Counted(kIoctlSendPacketsToAdapter, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::SendPacketsToMstcp(const EtherMultiRequest& r) {
  auto b = MultiBytes(r);
  return Counted(kIoctlSendPacketsToMstcp, b.data(), uint32_t(b.size()), nullptr, 0);
}

bool FilterApi::ReadPackets(EtherMultiRequest& r) {
  auto b = MultiBytes(r);
  if (Counted(kIoctlReadPackets, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()))) return false;
  r.PacketsSuccess = Get32(b.data() + lrec::kEmrSuccess);
  return true;
}

Error FilterApi::FastIo(uint32_t code, void* section, uint32_t size) {
  std::array<uint8_t, lrec::kFastIORequestSize> b;
  lrec::Encode(lrec::FastIORequest{Address(section), size}, b);
  return Counted(code, b.data(), uint32_t(b.size()), nullptr, 0);
}

bool FilterApi::InitializeFastIo(void* section, uint32_t size) {
  // A section below the minimum is refused here, before the driver sees it.
  return size >= kMinFastIoSection && !FastIo(kIoctlInitializeFastIo, section, size);
}

bool FilterApi::AddSecondaryFastIo(void* section, uint32_t size) {
  return size >= kMinFastIoSection && !FastIo(kIoctlAddSecondaryFastIo, section, size);
}

// Shared by reads and sends: the addresses go into the thread's array, the request carries that
// array's address and the count, and the driver answers with the count it handled. `*out` is set
// on failure too, so check the result first.
bool FilterApi::Unsorted(uint32_t code, IntermediateBuffer* const* packets, uint32_t count, uint32_t* out,
                         bool copyBack) {
  uint64_t* scratch = t_scratch.Get(count);
  for (uint32_t i = 0; i < count; i++) scratch[i] = Address(packets[i]);
  std::array<uint8_t, lrec::kUnsortedRequestSize> b;
  lrec::Encode(lrec::UnsortedRequest{Address(scratch), count}, b);
  bool ok = !Counted(code, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()));
  uint32_t done = Get32(b.data() + lrec::kUnsortedCount);
  if (ok && done > count) done = count;  // never trust a count past the array
  if (copyBack && ok) {
    // Casting away const is allowed because copyBack is true just for ReadPacketsUnsorted, whose
    // array is writable. The driver may have changed the addresses in the scratch array, and the
    // first `done` are handed back: 40 read out of 512 replaces 40 entries and leaves the rest.
    auto** dst = const_cast<IntermediateBuffer**>(packets);
    for (uint32_t i = 0; i < done; i++) dst[i] = reinterpret_cast<IntermediateBuffer*>(scratch[i]);
  }
  *out = done;
  return ok;
}

bool FilterApi::ReadPacketsUnsorted(IntermediateBuffer** packets, uint32_t count, uint32_t* out) {
  return Unsorted(kIoctlReadUnsorted, packets, count, out, true);
}

bool FilterApi::SendPacketsToAdaptersUnsorted(IntermediateBuffer* const* packets, uint32_t count, uint32_t* out) {
  return Unsorted(kIoctlSendAdaptersUnsorted, packets, count, out, false);
}

bool FilterApi::SendPacketsToMstcpUnsorted(IntermediateBuffer* const* packets, uint32_t count, uint32_t* out) {
  return Unsorted(kIoctlSendMstcpUnsorted, packets, count, out, false);
}

std::pair<uint32_t, Error> FilterApi::GetIntermediateBufferPoolSize() {
  uint8_t b[4] = {};
  Error e = DeviceIoControl(kIoctlGetPoolSize, b, 4, b, 4);
  return {Get32(b), e};
}

namespace {
std::array<uint8_t, lrec::kStaticFilterSize> FilterBytes(const StaticFilter& f) {
  std::array<uint8_t, lrec::kStaticFilterSize> b;
  Encode(f, b);
  return b;
}
}  // namespace

Error FilterApi::AddStaticFilterFront(const StaticFilter& f) {
  auto b = FilterBytes(f);
  return Counted(kIoctlAddFilterFront, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::AddStaticFilterBack(const StaticFilter& f) {
  auto b = FilterBytes(f);
  return Counted(kIoctlAddFilterBack, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::RemoveStaticFilter(uint32_t position) {
  uint8_t b[4];
  Put32(b, position);
  return Counted(kIoctlRemoveFilter, b, 4, nullptr, 0);
}

Error FilterApi::InsertStaticFilter(const StaticFilter& f, uint32_t position) {
  std::array<uint8_t, lrec::kPositionedFilterSize> b;
  Put32(b.data(), position);
  // The position takes the first 4 bytes and the filter follows directly.
  Encode(f, std::span<uint8_t, lrec::kStaticFilterSize>(b.data() + 4, lrec::kStaticFilterSize));
  return Counted(kIoctlInsertFilter, b.data(), uint32_t(b.size()), nullptr, 0);
}

Error FilterApi::SetPacketFilterCacheState(bool on) {
  uint8_t b[4];
  Put32(b, on ? 1 : 0);
  return Counted(kIoctlFilterCache, b, 4, nullptr, 0);
}

Error FilterApi::SetPacketFragmentCacheState(bool on) {
  uint8_t b[4];
  Put32(b, on ? 1 : 0);
  return Counted(kIoctlFragmentCache, b, 4, nullptr, 0);
}

}  // namespace velkor::filterapi
