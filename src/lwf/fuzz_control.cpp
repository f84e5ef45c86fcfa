// Two fuzz targets. Dispatch: arbitrary request codes and lengths through the
// control device from two handles, with addresses (records, address arrays,
// sections) anywhere in a registered arena of caller memory, packets arriving
// in between; nothing outside the arena may be touched, and after unload
// every allocation is back. Match: arbitrary rules and frames through the
// static filter match and both caches on a moving clock.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lwf/fake_miniport_test.h"
#include "lwf/globals.h"
#include "lwf/records/le.h"

namespace velkor::lwf::fuzz {

namespace {
struct ControlInput {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
};

constexpr size_t kArena = 4 * records::kIntermediateBufferSize + 4096;

void CheckTagsEmpty() {
  for (const char* t : {"NdRd", "Filt", "NTFT", "FTCC", "NTFG", "FTnd", "IMdl", "NDev"}) {
    char tag[5] = {t[0], t[1], t[2], t[3], 0};
    if (PoolTagCount(Tag(tag)) != 0) std::abort();
  }
}
}  // namespace

// A count and that many arena bytes, four record lengths, then per step: a
// control byte (handle, reopen, packet, raw code), the code,
// both lengths, the input bytes, then patches that put an arena address, an
// adapter handle or an event handle at a position of the input.
void Dispatch(const uint8_t* data, size_t size) {
  ControlInput in{data, size};
  DRIVER_OBJECT driver;
  if (DriverEntry(&driver, nullptr) != STATUS_SUCCESS) std::abort();
  testing::FakeMiniport mps[2];
  uint64_t adapters[2];
  for (int i = 0; i < 2; i++) {
    NDIS_FILTER_ATTACH_PARAMETERS p;
    p.MiniportMediaType = i == 0 ? NdisMedium802_3 : NdisMediumIP;
    p.CurrentMacAddress[0] = 2;
    p.CurrentMacAddress[5] = uint8_t(i);
    NDIS_STATUS s;
    mps[i].binding = BindAdapter(&p, &mps[i], &s);
    if (mps[i].binding == nullptr) std::abort();
    // Adapters answer OIDs at once, some with failure.
    mps[i].onOid = [i](NDIS_OID_REQUEST* r) {
      r->BytesWritten = r->InformationBufferLength;
      return (r->Oid & 1) == uint32_t(i) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    };
    std::vector<uint8_t> list(records::kTcpAdapterListSize);
    BuildAdapterList(list.data());
    adapters[i] = records::Get64(list.data() + records::kTalHandles);
  }
  std::vector<uint8_t> arena(kArena);
  for (size_t i = 0, fill = in.Byte(); i < fill; i++) arena[i] = in.Byte();
  // Records in the arena get plausible lengths now and then.
  for (size_t off = 0; off + records::kIntermediateBufferSize <= arena.size(); off += records::kIntermediateBufferSize) {
    records::Put32(&arena[off + records::kIbLength], in.U16() % 9100);
    records::Put64(&arena[off], adapters[off & 1]);
  }
  RegisterCallerMemory(arena.data(), arena.size());
  uint64_t event = CreateEventHandle();
  HANDLE handles[2] = {CreateFile(u"\\\\.\\VELKOR"), CreateFile(u"\\\\.\\VELKOR")};
  TestLists lists;

  for (int step = 0; step < 24 && in.n > 0; step++) {
    uint8_t ctl = in.Byte();
    int hi = ctl & 1;
    if (ctl & 2) {
      CloseHandle(handles[hi]);
      handles[hi] = CreateFile(u"\\\\.\\VELKOR");
    }
    if (ctl & 4) {
      std::vector<uint8_t> frame(14 + in.Byte(), 0);
      for (auto& b : frame) b = in.Byte();
      MiniportReceive(mps[hi].binding, lists.Make({frame}), 0, 1, 0);
    }
    uint32_t code = (ctl & 8) ? in.U32() : 0x830020C0 + 4 * (in.Byte() % 0x26);
    uint32_t inLen = in.U16() % 1200, outLen = in.U16() % 1200;
    if (ctl & 0x10) outLen = 8836 + (outLen & 1);
    if (ctl & 0x20) outLen = 530436 - (outLen & 1);
    std::vector<uint8_t> inBuf(inLen), outBuf(outLen);
    for (auto& b : inBuf) b = in.Byte();
    for (int patches = in.Byte() % 4; patches > 0 && inLen >= 8; patches--) {
      uint8_t kind = in.Byte();
      size_t pos = in.U16() % (inLen - 7);
      uint64_t v;
      if (kind % 3 == 0) v = reinterpret_cast<uint64_t>(arena.data()) + in.U32() % (kArena + 64);
      else if (kind % 3 == 1) v = adapters[kind >> 7];
      else v = event;
      records::Put64(&inBuf[pos], v);
    }
    uint32_t returned = 0;
    NTSTATUS s = DeviceIoControl(handles[hi], code, inBuf.data(), inLen, outBuf.data(), outLen, &returned);
    if (returned > outLen || (!NT_SUCCESS(s) && returned != 0)) std::abort();
  }
  for (HANDLE h : handles) CloseHandle(h);
  CloseEventHandle(event);
  for (auto& mp : mps) UnbindAdapter(mp.binding);
  DriverUnload(&driver);
  UnregisterCallerMemory(arena.data());
  CheckTagsEmpty();
}

// Rules (count, then 184 bytes each), the cache switches, then frames:
// direction, clock step, length and bytes.
void Match(const uint8_t* data, size_t size) {
  ControlInput in{data, size};
  if (StaticFiltersInitialize() != STATUS_SUCCESS) std::abort();
  static int64_t now;
  now = SystemTimeFromUnix(1767225600);
  SetSystemTimeHook([](void*) { return now; }, nullptr);
  uint32_t rules = in.Byte() % 5;
  std::vector<uint8_t> table(size_t(rules) * records::kStaticFilterSize);
  for (auto& b : table) b = in.Byte();
  if (rules != 0) StaticFilterSetTable(table.data(), rules);
  uint8_t caches = in.Byte();
  SetFlowCacheState(caches & 1);
  SetFragmentCacheState(caches & 2);
  auto* r = static_cast<PacketRecord*>(std::malloc(sizeof(PacketRecord)));
  for (int i = 0; i < 16 && in.n > 0; i++) {
    uint8_t ctl = in.Byte();
    now += int64_t(ctl >> 4) * 20000000LL;  // up to 30 s
    std::memset(r, 0, records::kIbBuffer);
    r->DeviceFlags = (ctl & 1) ? 1 : 2;
    r->FilterID = records::kNoFilter;
    uint32_t len = in.U16() % (kMaxFrame + 1);
    r->Length = len;
    // Frames often start as IPv4 or IPv6 so the walk goes deep.
    uint32_t filled = 0;
    if ((ctl & 6) != 0 && len >= 14) {
      r->Buffer[12] = (ctl & 2) ? 0x08 : 0x86;
      r->Buffer[13] = (ctl & 2) ? 0x00 : 0xDD;
      std::memset(r->Buffer, 0, 12);
      filled = 14;
    }
    for (uint32_t k = filled; k < len; k++) r->Buffer[k] = in.n > 0 ? in.Byte() : uint8_t(k);
    uint32_t a = ApplyStaticFilters(nullptr, r);
    if (r->FilterID != records::kNoFilter && r->FilterID >= rules) std::abort();
    (void)a;
    if (ctl & 8) StaticFilterRemove(in.Byte() % 4);
  }
  std::free(r);
  StaticFiltersFree();
  SetSystemTimeHook(nullptr, nullptr);
  CheckTagsEmpty();
}

}  // namespace velkor::lwf::fuzz

#if defined(VELKOR_LWF_FUZZ_DISPATCH)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::lwf::fuzz::Dispatch(data, size);
  return 0;
}
#elif defined(VELKOR_LWF_FUZZ_MATCH)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::lwf::fuzz::Match(data, size);
  return 0;
}
#endif
