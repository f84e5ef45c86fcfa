/*
 * Converts records between C++ structs and fixed byte layouts, field by field through the
 * little-endian helpers, so struct padding and host byte order do not matter. Each type has an
 * Encode and a Decode that share the same offsets, so a layout change has to be made in both.
 * Encode writes to a span whose size is part of its type and reports no failure. Decode takes a
 * span of unknown length, compares it with the size it needs before reading, and returns false if
 * it is too short. No state is kept between calls.
 */
#include "lwf/records/records.h"

#include <cstring>

#include "lwf/records/le.h"

namespace velkor::lwf::records {

void Encode(const IntermediateBuffer& r, std::span<uint8_t, kIntermediateBufferSize> out) {
  uint8_t* p = out.data();
  // Clearing the header zeroes any gaps between its fields. It can stop at kIbBuffer because the
  // copy at the end overwrites the frame area.
  std::memset(p, 0, kIbBuffer);
  // The adapter handle is stored at the offset named for the queue link.
  Put64(p + kIbQLink, r.AdapterHandle);
  Put32(p + kIbDeviceFlags, r.DeviceFlags);
  Put32(p + kIbLength, r.Length);
  Put32(p + kIbFlags, r.Flags);
  Put32(p + kIbM8021q, r.M8021q);
  Put32(p + kIbFilterID, r.FilterID);
  for (size_t i = 0; i < kIbReservedCount; i++) Put32(p + kIbReserved + 4 * i, r.Reserved[i]);
  // The whole frame buffer is copied whatever Length says, so bytes beyond the frame go out as
  // they stand in `r`.
  std::memcpy(p + kIbBuffer, r.Buffer.data(), kMaxEtherFrame);
}

bool Decode(std::span<const uint8_t> in, IntermediateBuffer* r) {
  if (in.size() < kIbBuffer) return false;
  const uint8_t* p = in.data();
  uint32_t len = Get32(p + kIbLength);
  // The length is bounded first, so it can neither overrun Buffer nor distort the sum that
  // follows. The input may end right after the frame: a 60-byte frame needs kIbBuffer + 60 bytes,
  // not a full record. Nothing has been stored in `r` when this fails.
  if (len > kMaxEtherFrame || in.size() < kIbBuffer + len) return false;
  r->AdapterHandle = Get64(p + kIbQLink);
  r->DeviceFlags = Get32(p + kIbDeviceFlags);
  r->Length = len;
  r->Flags = Get32(p + kIbFlags);
  r->M8021q = Get32(p + kIbM8021q);
  r->FilterID = Get32(p + kIbFilterID);
  for (size_t i = 0; i < kIbReservedCount; i++) r->Reserved[i] = Get32(p + kIbReserved + 4 * i);
  // The input may carry fewer bytes than Buffer holds, and clearing keeps an earlier frame from
  // showing behind the new one.
  r->Buffer.fill(0);
  std::memcpy(r->Buffer.data(), p + kIbBuffer, len);
  return true;
}

void Encode(const UnsortedRequest& r, std::span<uint8_t, kUnsortedRequestSize> out) {
  std::memset(out.data(), 0, out.size());
  Put64(out.data() + kUnsortedArray, r.Array);
  Put32(out.data() + kUnsortedCount, r.Count);
}
bool Decode(std::span<const uint8_t> in, UnsortedRequest* r) {
  // The minimum here is kUnsortedOutputSize, while Encode writes a span of kUnsortedRequestSize.
  // The array and the count are the only fields read.
  if (in.size() < kUnsortedOutputSize) return false;
  r->Array = Get64(in.data() + kUnsortedArray);
  r->Count = Get32(in.data() + kUnsortedCount);
  return true;
}

void Encode(const EtherRequest& r, std::span<uint8_t, kEtherRequestSize> out) {
  Put64(out.data() + kErAdapter, r.AdapterHandle);
  Put64(out.data() + kErBuffer, r.Buffer);
}
bool Decode(std::span<const uint8_t> in, EtherRequest* r) {
  if (in.size() < kEtherRequestSize) return false;
  r->AdapterHandle = Get64(in.data() + kErAdapter);
  r->Buffer = Get64(in.data() + kErBuffer);
  return true;
}

// Writes the header alone. The span ends where the packet entries begin, so entries already in the
// caller's buffer are not touched.
void Encode(const EtherMultiRequestHeader& r, std::span<uint8_t, kEmrPackets> out) {
  Put64(out.data() + kEmrAdapter, r.AdapterHandle);
  Put32(out.data() + kEmrNumber, r.PacketsNumber);
  Put32(out.data() + kEmrSuccess, r.PacketsSuccess);
}
bool Decode(std::span<const uint8_t> in, EtherMultiRequestHeader* r) {
  if (in.size() < kEmrMinInput) return false;
  r->AdapterHandle = Get64(in.data() + kEmrAdapter);
  r->PacketsNumber = Get32(in.data() + kEmrNumber);
  r->PacketsSuccess = Get32(in.data() + kEmrSuccess);
  // The needed size depends on the count just read, so it can only be checked after the header.
  // When this returns false the fields of `r` have already been overwritten, and the caller must
  // not use the packet count.
  return in.size() >= EtherMultiRequestSize(r->PacketsNumber);
}

void Encode(const AdapterMode& r, std::span<uint8_t, kAdapterModeSize> out) {
  Put64(out.data() + kAmAdapter, r.AdapterHandle);
  Put32(out.data() + kAmFlags, r.Flags);
}
bool Decode(std::span<const uint8_t> in, AdapterMode* r) {
  if (in.size() < kAdapterModeSize) return false;
  r->AdapterHandle = Get64(in.data() + kAmAdapter);
  r->Flags = Get32(in.data() + kAmFlags);
  return true;
}

void Encode(const AdapterEvent& r, std::span<uint8_t, kAdapterEventSize> out) {
  Put64(out.data(), r.AdapterHandle);
  Put64(out.data() + 8, r.Event);
}
bool Decode(std::span<const uint8_t> in, AdapterEvent* r) {
  if (in.size() < kAdapterEventSize) return false;
  r->AdapterHandle = Get64(in.data());
  r->Event = Get64(in.data() + 8);
  return true;
}

void Encode(const TcpAdapterList& r, std::span<uint8_t, kTcpAdapterListSize> out) {
  uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  Put32(p + kTalCount, r.AdapterCount);
  // The layout is a set of parallel arrays, one per field, so adapter i is found at a different
  // stride in each: 8 bytes for handles, 4 for media, 6 for addresses and 2 for MTUs. All
  // kMaxAdapters slots are written, including those beyond AdapterCount.
  for (size_t i = 0; i < kMaxAdapters; i++) {
    std::memcpy(p + kTalNames + i * kAdapterNameSize, r.AdapterNameList[i].data(), kAdapterNameSize);
    Put64(p + kTalHandles + 8 * i, r.AdapterHandle[i]);
    Put32(p + kTalMedium + 4 * i, r.AdapterMediumList[i]);
    std::memcpy(p + kTalAddress + 6 * i, r.CurrentAddress[i].data(), 6);
    Put16(p + kTalMTU + 2 * i, r.MTU[i]);
  }
}
bool Decode(std::span<const uint8_t> in, TcpAdapterList* r) {
  if (in.size() < kTcpAdapterListSize) return false;
  const uint8_t* p = in.data();
  r->AdapterCount = Get32(p + kTalCount);
  // Rejecting a larger count here lets later code use AdapterCount as the bound for these arrays.
  // The count is already stored in `r` at this point, but the other fields are not.
  if (r->AdapterCount > kMaxAdapters) return false;
  for (size_t i = 0; i < kMaxAdapters; i++) {
    std::memcpy(r->AdapterNameList[i].data(), p + kTalNames + i * kAdapterNameSize, kAdapterNameSize);
    r->AdapterHandle[i] = Get64(p + kTalHandles + 8 * i);
    r->AdapterMediumList[i] = Get32(p + kTalMedium + 4 * i);
    std::memcpy(r->CurrentAddress[i].data(), p + kTalAddress + 6 * i, 6);
    r->MTU[i] = Get16(p + kTalMTU + 2 * i);
  }
  return true;
}

void Encode(const StaticFilter& r, std::span<uint8_t, kStaticFilterSize> out) {
  uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  Put64(p + kSfAdapter, r.Adapter);
  Put32(p + kSfDirection, r.DirectionFlags);
  Put32(p + kSfAction, r.FilterAction);
  Put32(p + kSfValid, r.ValidFields);
  Put32(p + kSfLastReset, r.LastReset);
  Put64(p + kSfPacketsIn, r.PacketsIn);
  Put64(p + kSfBytesIn, r.BytesIn);
  Put64(p + kSfPacketsOut, r.PacketsOut);
  Put64(p + kSfBytesOut, r.BytesOut);
  // The data link, network and transport parts are nested blocks, each starting with its own
  // selector. The offsets used with `dl` are relative to the block, not to the record.
  uint8_t* dl = p + kSfDataLink;
  Put32(dl + kDlSelector, r.DataLinkSelector);
  Put32(dl + kEthValid, r.EthValidFields);
  std::memcpy(dl + kEthSource, r.EthSource.data(), 6);
  std::memcpy(dl + kEthDest, r.EthDestination.data(), 6);
  Put16(dl + kEthProtocol, r.EthProtocol);
  Put32(p + kSfNetwork + kNetSelector, r.NetworkSelector);
  // The network and transport unions travel as raw bytes. Nothing here interprets them or checks
  // them against their selectors, so byte order inside them is up to whoever fills and reads them.
  std::memcpy(p + kSfNetwork + kNetUnion, r.Network.data(), kNetUnionSize);
  Put32(p + kSfTransport + kTrSelector, r.TransportSelector);
  std::memcpy(p + kSfTransport + kTrUnion, r.Transport.data(), kTrUnionSize);
}
bool Decode(std::span<const uint8_t> in, StaticFilter* r) {
  if (in.size() < kStaticFilterSize) return false;
  const uint8_t* p = in.data();
  r->Adapter = Get64(p + kSfAdapter);
  r->DirectionFlags = Get32(p + kSfDirection);
  r->FilterAction = Get32(p + kSfAction);
  r->ValidFields = Get32(p + kSfValid);
  r->LastReset = Get32(p + kSfLastReset);
  r->PacketsIn = Get64(p + kSfPacketsIn);
  r->BytesIn = Get64(p + kSfBytesIn);
  r->PacketsOut = Get64(p + kSfPacketsOut);
  r->BytesOut = Get64(p + kSfBytesOut);
  const uint8_t* dl = p + kSfDataLink;
  r->DataLinkSelector = Get32(dl + kDlSelector);
  r->EthValidFields = Get32(dl + kEthValid);
  std::memcpy(r->EthSource.data(), dl + kEthSource, 6);
  std::memcpy(r->EthDestination.data(), dl + kEthDest, 6);
  r->EthProtocol = Get16(dl + kEthProtocol);
  r->NetworkSelector = Get32(p + kSfNetwork + kNetSelector);
  std::memcpy(r->Network.data(), p + kSfNetwork + kNetUnion, kNetUnionSize);
  r->TransportSelector = Get32(p + kSfTransport + kTrSelector);
  std::memcpy(r->Transport.data(), p + kSfTransport + kTrUnion, kTrUnionSize);
  return true;
}

void Encode(const FastIOSectionHeader& r, std::span<uint8_t, kFastIOHeaderSize> out) {
  // Two 16-bit values share one word, with Written in the low half. Written = 5 with
  // WriteInProgress = 1 becomes 0x00010005.
  Put32(out.data() + kFioWriteUnion, uint32_t(r.Written) | uint32_t(r.WriteInProgress) << 16);
  Put32(out.data() + kFioReadInProgress, r.ReadInProgressFlag);
}
bool Decode(std::span<const uint8_t> in, FastIOSectionHeader* r) {
  if (in.size() < kFastIOHeaderSize) return false;
  uint32_t w = Get32(in.data() + kFioWriteUnion);
  // The cast keeps the low 16 bits, which undoes the packing in Encode: 0x00010005 gives 5 here
  // and 1 on the next line.
  r->Written = uint16_t(w);
  r->WriteInProgress = uint16_t(w >> 16);
  r->ReadInProgressFlag = Get32(in.data() + kFioReadInProgress);
  return true;
}

void Encode(const FastIORequest& r, std::span<uint8_t, kFastIORequestSize> out) {
  // The two fields cover the first 12 bytes; clearing the span first leaves zeros in whatever
  // follows them.
  std::memset(out.data(), 0, out.size());
  Put64(out.data(), r.Section);
  Put32(out.data() + 8, r.Size);
}
bool Decode(std::span<const uint8_t> in, FastIORequest* r) {
  if (in.size() < kFastIORequestSize) return false;
  r->Section = Get64(in.data());
  r->Size = Get32(in.data() + 8);
  return true;
}

}  // namespace velkor::lwf::records
