// Status codes, buffer lists, net buffers and memory descriptors in the shape
// the filter core expects. Plain structs: the core is built without
// exceptions or RTTI and reads these fields directly, as a kernel filter does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::lwf::ndis {

using NTSTATUS = int32_t;
using NDIS_STATUS = int32_t;
using NDIS_HANDLE = void*;
using NDIS_PORT_NUMBER = uint32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);

inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = static_cast<NDIS_STATUS>(0xC0000001);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = static_cast<NDIS_STATUS>(0xC000009A);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_PARAMETER = STATUS_INVALID_PARAMETER;
inline constexpr NDIS_STATUS NDIS_STATUS_PAUSED = static_cast<NDIS_STATUS>(0xC023002A);

inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// Media types.
inline constexpr uint32_t NdisMedium802_3 = 0;
inline constexpr uint32_t NdisMediumWan = 3;
inline constexpr uint32_t NdisMediumWirelessWan = 9;
inline constexpr uint32_t NdisMediumIP = 19;

// List flags.
inline constexpr uint32_t NDIS_NBL_FLAGS_IS_IPV4 = 0x200;
inline constexpr uint32_t NDIS_NBL_FLAGS_IS_IPV6 = 0x400;
inline constexpr uint32_t NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET = 0x8000;

// Handler flags.
inline constexpr uint32_t NDIS_SEND_FLAGS_DISPATCH_LEVEL = 0x1;
inline constexpr uint32_t NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x1;
inline constexpr uint32_t NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x1;
inline constexpr uint32_t NDIS_RECEIVE_FLAGS_RESOURCES = 0x2;
inline constexpr uint32_t NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x1;

struct UNICODE_STRING {
  uint16_t Length = 0;         // bytes
  uint16_t MaximumLength = 0;  // bytes
  char16_t* Buffer = nullptr;
};
using NDIS_STRING = UNICODE_STRING;

// One memory descriptor: ByteCount bytes at MappedSystemVa. A descriptor marked
// Unmappable stands for memory the system cannot map (the mapping fails).
struct MDL {
  MDL* Next = nullptr;
  uint8_t* MappedSystemVa = nullptr;
  uint32_t ByteCount = 0;
  bool Unmappable = false;
};

// The data of a net buffer starts CurrentMdlOffset bytes into CurrentMdl and
// runs DataLength bytes along the descriptor chain.
struct NET_BUFFER {
  NET_BUFFER* Next = nullptr;
  MDL* CurrentMdl = nullptr;
  uint32_t CurrentMdlOffset = 0;
  uint32_t DataLength = 0;
  uint32_t DataOffset = 0;
  MDL* MdlChain = nullptr;
};

struct NET_BUFFER_LIST_POOL;

struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next = nullptr;
  NET_BUFFER* FirstNetBuffer = nullptr;
  uint32_t Flags = 0;
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE SourceHandle = nullptr;
  uint64_t Ieee8021QInfo = 0;
  uint16_t FrameType = 0;  // NetBufferListFrameType, network order as stored
  NET_BUFFER_LIST_POOL* Pool = nullptr;  // set for lists from a list pool
  void* MiniportReserved[2] = {};        // the owner's own use
};

inline uint8_t* MmGetSystemAddressForMdlSafe(MDL* mdl) {
  return mdl == nullptr || mdl->Unmappable ? nullptr : mdl->MappedSystemVa;
}

// Number of lists in a chain.
inline uint32_t CountLists(const NET_BUFFER_LIST* l) {
  uint32_t n = 0;
  for (; l != nullptr; l = l->Next) n++;
  return n;
}

}  // namespace velkor::lwf::ndis
