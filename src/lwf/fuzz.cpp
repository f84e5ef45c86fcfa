// Drives the send and receive handlers with arbitrary frames, list shapes and
// modes, reads back what was queued and re-injects it; after unload every
// record and adapter allocation must be back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lwf/driver.h"
#include "lwf/fake_miniport_test.h"
#include "lwf/ndis/ndis.h"
#include "lwf/ndis/test_lists.h"

namespace velkor::lwf::fuzz {

using namespace ndis;

// Loads the driver, attaches an Ethernet and an IP adapter and lets the input choose up to eight
// rounds of traffic. Each round sets an adapter mode, builds a list of frames and sends or
// receives it, and may read queued records and re-inject them. Input bytes are used in order and
// read as zero once they run out, so the same input repeats the same calls. Unbinding and
// unloading at the end must leave no tagged allocations.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

void Run(const uint8_t* data, size_t size) {
  Input in{data, size};
  DRIVER_OBJECT driver;
  if (DriverEntry(&driver, nullptr) != STATUS_SUCCESS) std::abort();
  testing::FakeMiniport mps[2];
  const uint32_t media[2] = {NdisMedium802_3, NdisMediumIP};
  uint64_t handles[2];
  for (int i = 0; i < 2; i++) {
    NDIS_FILTER_ATTACH_PARAMETERS p;
    p.MiniportMediaType = media[i];
    p.CurrentMacAddress[0] = 2;
    p.CurrentMacAddress[5] = uint8_t(i);
    NDIS_STATUS s;
    mps[i].binding = BindAdapter(&p, &mps[i], &s);
    if (mps[i].binding == nullptr) std::abort();
  }
  {
    std::vector<uint8_t> report(8836);
    BuildAdapterList(report.data());
    // Adapter 0 was attached first, so its handle is the second 8-byte entry.
    std::memcpy(&handles[0], report.data() + 8196 + 8, 8);  // list order: most recent first
    std::memcpy(&handles[1], report.data() + 8196, 8);
  }
  FILTER_MODULE* mods[2];
  for (int i = 0; i < 2; i++) {
    mods[i] = FindAdapterByHandle(handles[i]);
    // Released at once, because a held reference would make the pause during unbind wait forever.
    // The pointers stay usable since nothing is unbound before the loop ends.
    ReleaseAdapter(mods[i]);
  }
  TestLists lists;
  for (int step = 0; step < 8 && in.n > 0; step++) {
    uint8_t op = in.Byte(), mode = in.Byte(), shape = in.Byte();
    int ai = op & 1;
    SetAdapterMode(mods[ai], mode & 0x7F);
    std::vector<std::vector<uint8_t>> frames;
    // Bits 1 and 2 of op give 0 to 3 frames; 0 sends an empty list.
    int nframes = (op >> 1) & 3;
    for (int f = 0; f < nframes; f++) {
      size_t len = in.Byte();
      if (shape & 0x80) len = len * 40;  // reaches past 9014
      std::vector<uint8_t> frame(len);
      for (auto& b : frame) b = in.Byte();
      frames.push_back(frame);
    }
    BufferShape bs;
    // Bits 1 to 3 of shape set the first split, 0 to 7 bytes, so headers can be cut across
    // buffers.
    if (shape & 1) bs.splits = {uint32_t(shape >> 1 & 7), 3};
    bs.offset = shape >> 4 & 3;
    bs.unmappable = (shape & 0x40) != 0;
    uint32_t flags = (op & 8) ? NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET : 0;
    NET_BUFFER_LIST* l = nframes == 0 ? lists.Empty(flags) : lists.Make(frames, flags, bs);
    if (op & 0x10) ProtocolSend(mps[ai].binding, l, 0, 0);
    else MiniportReceive(mps[ai].binding, l, 0, 1, (op & 0x20) ? NDIS_RECEIVE_FLAGS_RESOURCES : 0);
    if (op & 0x40) {
      std::vector<testing::UserRecord> recs(4);
      uint8_t* ptrs[4];
      for (int i = 0; i < 4; i++) ptrs[i] = recs[i].bytes;
      uint32_t read = 0;
      // Only the `read` records that were filled are passed on.
      if (ReadPacketsUnsorted(ptrs, 4, &read) == STATUS_SUCCESS) {
        const uint8_t* cptrs[4] = {ptrs[0], ptrs[1], ptrs[2], ptrs[3]};
        uint32_t accepted;
        if (op & 0x80) (void)SendRecordsUnsorted(cptrs, read, &accepted);
        else (void)IndicateRecordsUnsorted(cptrs, read, &accepted);
      }
    }
  }
  // Adapters must go before the driver unloads, since unbinding runs its pause and detach
  // handlers.
  for (auto& mp : mps) UnbindAdapter(mp.binding);
  DriverUnload(&driver);
  if (PoolTagCount(kTagRecords) != 0 || PoolTagCount(kTagAdapters) != 0) std::abort();
}

}  // namespace velkor::lwf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::lwf::fuzz::Run(data, size);
  return 0;
}
