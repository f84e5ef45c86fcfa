// The Windows Filtering Platform as this program uses it: the records of
// fwpuclnt.dll in their Windows shapes, its functions bound lazily by name,
// and, behind them on Linux, an in-memory filter engine (engine.cpp) that
// keeps sessions, sublayers and weighted filters and answers which filter
// decides a connection. Opt-in, the engine mirrors its filters into an
// nftables table of the calling thread's namespace (nft_backing.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions/error.h"
#include "tun/internal/winipcfg/types.h"

namespace velkor::tun::internal::winsys {

using winipcfg::GUID;

inline constexpr uint32_t kFwpmSessionFlagDynamic = 1;
inline constexpr uint32_t kRpcCAuthnDefault = 0xFFFFFFFF;
inline constexpr uint32_t kFwpmFilterFlagClearActionRight = 8;
inline constexpr uint32_t kFwpActionBlock = 0x1001;
inline constexpr uint32_t kFwpActionPermit = 0x1002;
inline constexpr uint32_t kFwpUint8 = 1;
inline constexpr uint32_t kFwpUint16 = 2;
inline constexpr uint32_t kFwpUint32 = 3;
inline constexpr uint32_t kFwpByteBlobType = 12;
inline constexpr uint32_t kFwpMatchEqual = 0;

extern const GUID kLayerALEAuthConnectV4;
extern const GUID kLayerALEAuthConnectV6;
extern const GUID kConditionALEAppID;
extern const GUID kConditionLocalInterfaceIndex;
extern const GUID kConditionIPRemotePort;

struct FwpByteBlob {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

struct FwpmDisplayData0 {
  char16_t* name = nullptr;
  char16_t* description = nullptr;
};

struct FwpmSession0 {
  GUID sessionKey;
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  uint32_t txnWaitTimeoutInMSec = 0;
  uint32_t processId = 0;
  void* sid = nullptr;
  char16_t* username = nullptr;
  int32_t kernelMode = 0;
};

struct FwpmSublayer0 {
  GUID subLayerKey;
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  GUID* providerKey = nullptr;
  FwpByteBlob providerData;
  uint16_t weight = 0;
};

struct FwpConditionValue0 {
  uint32_t type = 0;
  union {
    uint8_t uint8;
    uint16_t uint16;
    uint32_t uint32;
    FwpByteBlob* byteBlob;
  };
  FwpConditionValue0() : uint32(0) {}
};

struct FwpmFilterCondition0 {
  GUID fieldKey;
  uint32_t matchType = 0;
  FwpConditionValue0 conditionValue;
};

struct FwpValue0 {
  uint32_t type = 0;
  uint8_t uint8 = 0;
};

struct FwpmFilter0 {
  GUID filterKey;
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  GUID* providerKey = nullptr;
  FwpByteBlob providerData;
  GUID layerKey;
  GUID subLayerKey;
  FwpValue0 weight;
  uint32_t numFilterConditions = 0;
  FwpmFilterCondition0* filterCondition = nullptr;
  uint32_t actionType = 0;
  uint64_t filterID = 0;
};

// The binding to "fwpuclnt.dll": each call's non-zero status becomes the
// system error carrying it. A function that cannot be found stops the
// program.
Error FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, void* authIdentity,
                      const FwpmSession0* session, uintptr_t* engineHandle);
Error FwpmEngineClose0(uintptr_t engineHandle);
Error FwpmSubLayerAdd0(uintptr_t engineHandle, const FwpmSublayer0* subLayer, void* sd);
Error FwpmFilterAdd0(uintptr_t engineHandle, const FwpmFilter0* filter, void* sd, uint64_t* id);
void FwpmFreeMemory0(void** p);
Error FwpmGetAppIdFromFileName0(const char16_t* fileName, FwpByteBlob** appId);

// Display data holding both texts in UTF-16; a NUL inside stops the program.
struct DisplayData {
  std::u16string name, description;
  FwpmDisplayData0 Data() { return {name.data(), description.data()}; }
};
DisplayData CreateDisplayData(const std::string& name, const std::string& description);

// The running executable's application id; free it with FwpmFreeMemory0.
Result<FwpByteBlob*> GetCurrentProcessAppID();

// A fresh random GUID ("CoCreateGuid").
Result<GUID> CoCreateGuid();

// The in-memory engine, for queries.
namespace engine {

struct Connection {
  bool v6 = false;
  std::vector<uint8_t> appID;
  uint32_t interfaceIndex = 0;
  uint16_t remotePort = 0;
};

enum class Verdict { None, Permit, Block };

struct FilterInfo {
  std::string name, description;
  GUID layer, subLayer;
  uint8_t weight = 0;
  uint32_t action = 0;
  uint32_t flags = 0;
};

// The highest-weight matching filter of each open session's sublayers
// decides; the heaviest sublayer with a match wins.
Verdict Decide(const Connection& c);
std::vector<FilterInfo> Filters();  // of every open engine, in order added
size_t SubLayerCount();
size_t OpenEngines();

// Mirror filters into nftables ("table inet velkor_strict", output hook) of
// the thread's namespace while a dynamic engine is open. The application id
// condition matches the sockets of this process's user id there.
void SetNftablesBacking(bool on);

}  // namespace engine

}  // namespace velkor::tun::internal::winsys
