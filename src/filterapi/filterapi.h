// The user-mode handle of the packet filter driver: one operation per control
// code, each one buffered request on the synchronous device handle carrying a
// fixed record. No lock: the queued filter's workers, the capture stack and
// the rule service call it from their own tasks at once. Records and address
// arrays the driver reaches by address must lie in caller memory
// (system::CallerMemory); the scratch arrays of the unsorted requests are the
// object's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/exceptions/error.h"
#include "filterapi/records.h"
#include "filterapi/system.h"

namespace velkor::filterapi {

inline constexpr const char16_t* kDeviceName = u"\\\\.\\VELKOR";
inline constexpr uint32_t kDriverVersion = 0x06013000;

// Control codes: device type 0x8300, buffered, any access.
constexpr uint32_t ControlCode(uint32_t function) { return 0x83000000u + function * 4; }
inline constexpr uint32_t kIoctlGetVersion = ControlCode(0x830);
inline constexpr uint32_t kIoctlGetAdaptersInfo = ControlCode(0x831);
inline constexpr uint32_t kIoctlSendToAdapter = ControlCode(0x832);
inline constexpr uint32_t kIoctlSendToMstcp = ControlCode(0x833);
inline constexpr uint32_t kIoctlReadPacket = ControlCode(0x834);
inline constexpr uint32_t kIoctlSetAdapterMode = ControlCode(0x835);
inline constexpr uint32_t kIoctlFlushQueue = ControlCode(0x836);
inline constexpr uint32_t kIoctlSetPacketEvent = ControlCode(0x837);
inline constexpr uint32_t kIoctlSetWANEvent = ControlCode(0x83A);
inline constexpr uint32_t kIoctlSetAdapterListEvent = ControlCode(0x83B);
inline constexpr uint32_t kIoctlGetQueueSize = ControlCode(0x83C);
inline constexpr uint32_t kIoctlGetAdapterMode = ControlCode(0x83D);
inline constexpr uint32_t kIoctlSetFilterTable = ControlCode(0x83E);
inline constexpr uint32_t kIoctlResetFilterTable = ControlCode(0x83F);
inline constexpr uint32_t kIoctlGetFilterTableSize = ControlCode(0x840);
inline constexpr uint32_t kIoctlGetFilterTable = ControlCode(0x841);
inline constexpr uint32_t kIoctlGetFilterTableResetStats = ControlCode(0x842);
inline constexpr uint32_t kIoctlSendPacketsToAdapter = ControlCode(0x844);
inline constexpr uint32_t kIoctlSendPacketsToMstcp = ControlCode(0x845);
inline constexpr uint32_t kIoctlReadPackets = ControlCode(0x846);
inline constexpr uint32_t kIoctlInitializeFastIo = ControlCode(0x848);
inline constexpr uint32_t kIoctlReadUnsorted = ControlCode(0x849);
inline constexpr uint32_t kIoctlSendAdaptersUnsorted = ControlCode(0x84A);
inline constexpr uint32_t kIoctlSendMstcpUnsorted = ControlCode(0x84B);
inline constexpr uint32_t kIoctlAddSecondaryFastIo = ControlCode(0x84C);
inline constexpr uint32_t kIoctlGetPoolSize = ControlCode(0x84D);
inline constexpr uint32_t kIoctlAddFilterFront = ControlCode(0x84E);
inline constexpr uint32_t kIoctlAddFilterBack = ControlCode(0x84F);
inline constexpr uint32_t kIoctlRemoveFilter = ControlCode(0x850);
inline constexpr uint32_t kIoctlInsertFilter = ControlCode(0x852);
inline constexpr uint32_t kIoctlFilterCache = ControlCode(0x853);
inline constexpr uint32_t kIoctlFragmentCache = ControlCode(0x854);
static_assert(kIoctlGetVersion == 0x830020C0 && kIoctlFragmentCache == 0x83002150);

class FilterApi {
 public:
  // Opens "\\.\VELKOR"; an open failure is the system's error. Without the
  // overlapped event the object is returned with IsDriverLoaded false.
  static Result<std::shared_ptr<FilterApi>> NewFilterApi();
  ~FilterApi();
  FilterApi(const FilterApi&) = delete;
  FilterApi& operator=(const FilterApi&) = delete;

  void Close();
  bool IsDriverLoaded() const { return isDriverLoaded_; }
  uint32_t GetBytesReturned() const { return bytesReturned_.load(std::memory_order_relaxed); }

  Error DeviceIoControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                        uint32_t* bytesReturned = nullptr);

  std::pair<uint32_t, Error> GetVersion();
  Result<TcpAdapterList> GetTcpipBoundAdaptersInfo();
  Error SendPacketToAdapter(const EtherRequest& r);
  Error SendPacketToMstcp(const EtherRequest& r);
  bool ReadPacket(const EtherRequest& r);
  Error SetAdapterMode(const AdapterMode& m);
  Error FlushAdapterPacketQueue(Handle adapter);
  Error SetPacketEvent(Handle adapter, system::HANDLE event);
  Error SetWANEvent(system::HANDLE event);
  Error SetAdapterListChangeEvent(system::HANDLE event);
  Error GetAdapterPacketQueueSize(Handle adapter, uint32_t* size);
  Error GetAdapterMode(AdapterMode* m);
  // A null table sends no data.
  Error SetPacketFilterTable(const StaticFilterTable* table);
  Error ResetPacketFilterTable();
  std::pair<uint32_t, Error> GetPacketFilterTableSize();
  Result<StaticFilterTable> GetPacketFilterTable(uint32_t count);
  // Sized by the table's count first.
  Result<StaticFilterTable> GetPacketFilterTableResetStats();
  Error SendPacketsToAdapter(const EtherMultiRequest& r);
  Error SendPacketsToMstcp(const EtherMultiRequest& r);
  bool ReadPackets(EtherMultiRequest& r);
  bool InitializeFastIo(void* section, uint32_t size);
  bool AddSecondaryFastIo(void* section, uint32_t size);
  // The unsorted operations take the first `count` addresses of `packets`;
  // `out` gets the number the driver moved. The read copies the filled
  // addresses back in order.
  bool ReadPacketsUnsorted(IntermediateBuffer** packets, uint32_t count, uint32_t* out);
  bool SendPacketsToAdaptersUnsorted(IntermediateBuffer* const* packets, uint32_t count, uint32_t* out);
  bool SendPacketsToMstcpUnsorted(IntermediateBuffer* const* packets, uint32_t count, uint32_t* out);
  std::pair<uint32_t, Error> GetIntermediateBufferPoolSize();
  Error AddStaticFilterFront(const StaticFilter& f);
  Error AddStaticFilterBack(const StaticFilter& f);
  Error RemoveStaticFilter(uint32_t position);
  Error InsertStaticFilter(const StaticFilter& f, uint32_t position);
  Error SetPacketFilterCacheState(bool on);
  Error SetPacketFragmentCacheState(bool on);
  Error EnablePacketFilterCache() { return SetPacketFilterCacheState(true); }
  Error DisablePacketFilterCache() { return SetPacketFilterCacheState(false); }
  Error EnablePacketFragmentCache() { return SetPacketFragmentCacheState(true); }
  Error DisablePacketFragmentCache() { return SetPacketFragmentCacheState(false); }

 private:
  FilterApi() = default;
  // A request whose byte count goes to bytesReturned.
  Error Counted(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength);
  bool Unsorted(uint32_t code, IntermediateBuffer* const* packets, uint32_t count, uint32_t* out, bool copyBack);
  std::vector<uint8_t> MultiBytes(const EtherMultiRequest& r);
  Error FastIo(uint32_t code, void* section, uint32_t size);

  std::atomic<system::HANDLE> overlappedEvent_{0};  // the overlapped record's event; no request passes it
  std::atomic<system::HANDLE> fileHandle_{system::kInvalidHandle};
  bool isDriverLoaded_ = false;
  std::atomic<uint32_t> bytesReturned_{0};
};

// ---- Adapter names.
// The friendly name of an adapter from its internal name (the adapter list's
// name field, zero padding included).
std::string ConvertWindows2000AdapterName(const std::string& name);
bool IsNdiswanIP(const std::string& name);
bool IsNdiswanIPv6(const std::string& name);
bool IsNdiswanBh(const std::string& name);
bool IsNdiswanInterfaces(const std::string& a, const std::string& b);
bool IsWindows10OrGreater();

inline constexpr const char* kNetworkClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

}  // namespace velkor::filterapi
