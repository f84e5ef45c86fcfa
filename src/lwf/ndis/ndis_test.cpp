/*
 * Exercises the layer's memory pools, events, registry queries, device names and test list
 * builder, each in its own test. Leak checks compare live counts by tag, or the number of live
 * events, before and after. The registry test writes real files under a temporary root and removes
 * them at the end, while the pool tests use tags of their own so their counts do not mix.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <thread>

#include "lwf/ndis/ndis.h"
#include "lwf/ndis/test_lists.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::ndis {
namespace {

constexpr uint32_t kTag = Tag("TsT1");

TEST(Pool, CountsPerTagAndInjectedFailures) {
  void* a = ExAllocatePoolWithTag(100, kTag);
  void* b = ExAllocatePoolWithTag(100, kTag);
  EXPECT_EQ(PoolTagCount(kTag), 2);
  EXPECT_EQ(static_cast<uint8_t*>(a)[99], 0);  // zeroed
  // One more allocation may succeed, so c passes, the next call returns nullptr and d passes
  // again.
  PoolFailAfter(kTag, 1);
  void* c = ExAllocatePoolWithTag(8, kTag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(8, kTag), nullptr);
  void* d = ExAllocatePoolWithTag(8, kTag);  // the failure happens once
  EXPECT_NE(d, nullptr);
  for (void* p : {a, b, c, d}) ExFreePoolWithTag(p, kTag);
  EXPECT_EQ(PoolTagCount(kTag), 0);
}

// Checks that a freed list is handed out again instead of a new one being allocated, and that
// teardown returns all memory to the tag. The second half checks the same for a lookaside list.
TEST(Pool, ListPoolReusesListsWithoutAllocating) {
  NET_BUFFER_LIST_POOL_PARAMETERS p;
  p.PoolTag = Tag("TsT2");
  p.DataSize = 9014;
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &p);
  ASSERT_NE(pool, nullptr);
  NET_BUFFER_LIST* l = NdisAllocateNetBufferList(pool, 0, 0);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->FirstNetBuffer, nullptr);
  EXPECT_EQ(l->FirstNetBuffer->CurrentMdl->ByteCount, 9014u);
  EXPECT_TRUE(NdisIsNetBufferListFromPool(l, pool));
  // Writes the last of the 9014 bytes, so the descriptor's length has to be backed by real memory.
  l->FirstNetBuffer->CurrentMdl->MappedSystemVa[9013] = 1;
  NdisFreeNetBufferList(l);
  // Taken after the first list went back to the pool, so the 100 rounds below should all reuse
  // that list and leave the count unchanged.
  uint64_t before = PoolAllocations();
  for (int i = 0; i < 100; i++) NdisFreeNetBufferList(NdisAllocateNetBufferList(pool, 0, 0));
  EXPECT_EQ(PoolAllocations(), before);
  EXPECT_EQ(NetBufferListPoolInUse(pool), 0);
  NdisFreeNetBufferListPool(pool);
  EXPECT_EQ(PoolTagCount(p.PoolTag), 0);

  NPAGED_LOOKASIDE_LIST la;
  ExInitializeNPagedLookasideList(&la, 64, Tag("TsT3"), 2);
  void* x = ExAllocateFromNPagedLookasideList(&la);
  ExFreeToNPagedLookasideList(&la, x);
  // The most recently freed block is handed out first, so the same address must return.
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&la), x);
  ExFreeToNPagedLookasideList(&la, x);
  // x is back on the free chain here, which lets the delete release it and bring the tag count to
  // zero.
  ExDeleteNPagedLookasideList(&la);
  EXPECT_EQ(PoolTagCount(Tag("TsT3")), 0);
}

TEST(Events, ReferencedEventOutlivesItsHandle) {
  int64_t live = LiveEvents();
  uint64_t h = CreateEventHandle();
  ASSERT_NE(h, 0u);
  KEVENT* ev = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(h, &ev), STATUS_SUCCESS);
  // Fetched while the handle is still open, since lookups by handle fail once it is closed.
  int fd = EventHandleFd(h);
  CloseEventHandle(h);
  EXPECT_EQ(ObReferenceObjectByHandle(h, &ev), STATUS_INVALID_HANDLE);
  // The reference taken above keeps the event alive after its handle is gone.
  EXPECT_EQ(LiveEvents(), live + 1);
  KeSetEvent(ev, 1, false);
  pollfd p{fd, POLLIN, 0};
  // A zero timeout means the descriptor must already be readable, without any waiting.
  EXPECT_EQ(poll(&p, 1, 0), 1);
  ObDereferenceObject(ev);
  EXPECT_EQ(LiveEvents(), live);

  uint64_t h2 = CreateEventHandle();
  ASSERT_EQ(ObReferenceObjectByHandle(h2, &ev), STATUS_SUCCESS);
  std::thread t([ev] { KeSetEvent(ev, 1, false); });
  // Joining first guarantees that the event is set before it is consumed.
  t.join();
  EXPECT_TRUE(ConsumeEvent(h2));
  EXPECT_FALSE(ConsumeEvent(h2));  // cleared by the read
  ObDereferenceObject(ev);
  CloseEventHandle(h2);
}

// Query callback that saves the type and value it is given into the pair passed as the entry
// context. Anything but a four-byte REG_DWORD is recorded as 0xDEAD, so a string or malformed
// value cannot pass for a number.
NTSTATUS Store(const char*, uint32_t type, const void* data, uint32_t len, void*, void* entry) {
  auto* out = static_cast<std::pair<uint32_t, uint32_t>*>(entry);
  out->first = type;
  out->second = type == REG_DWORD && len == 4 ? *static_cast<const uint32_t*>(data) : 0xDEAD;
  return STATUS_SUCCESS;
}

TEST(Registry, QueryTableReadsValuesAndDefaults) {
  // The process id keeps test processes running at the same time out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path() / ("velkor-ndis-" + std::to_string(getpid()));
  tun::internal::winipcfg::registry::SetRoot(dir);
  const std::string key = std::string(kServicesRoot) + "\\SVC\\Parameters";
  ASSERT_TRUE(RegistrySetDword(key, "A", 0xFFFFFFFF));
  ASSERT_TRUE(RegistrySetString(key, "B", "12"));
  std::pair<uint32_t, uint32_t> a, b, c;
  const uint32_t zero = 0;
  // Five entries: one that steps into the subkey, three values, and a last one left untouched to
  // end the table.
  RTL_QUERY_REGISTRY_TABLE t[5];
  t[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
  t[0].Name = "Parameters";
  const char* names[] = {"A", "B", "C"};
  std::pair<uint32_t, uint32_t>* outs[] = {&a, &b, &c};
  for (int i = 0; i < 3; i++) {
    t[i + 1].QueryRoutine = Store;
    t[i + 1].Name = names[i];
    t[i + 1].EntryContext = outs[i];
    t[i + 1].DefaultType = REG_DWORD;
    t[i + 1].DefaultData = &zero;
    t[i + 1].DefaultLength = 4;
  }
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, "SVC", t, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(a, std::make_pair(REG_DWORD, 0xFFFFFFFFu));
  // Only the type is checked, as Store does not keep the text.
  EXPECT_EQ(b.first, REG_SZ);
  EXPECT_EQ(c, std::make_pair(REG_DWORD, 0u));  // missing: the default
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, "NONE", t, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  // A parent step is refused by the path check, so it reports the same status as a missing key.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, "..", t, nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(MmGetSystemRoutineAddress("RtlQueryRegistryValuesEx"), nullptr);
  EXPECT_EQ(MmGetSystemRoutineAddress("NoSuchRoutine"), nullptr);
  EXPECT_FALSE(RegistrySetDword(std::string(kServicesRoot) + "\\..\\x", "A", 1));
  std::filesystem::remove_all(dir);
}

TEST(Device, NamesAreUniqueAndProbesRefuseBadRanges) {
  NDIS_DEVICE_OBJECT_ATTRIBUTES a;
  a.DeviceName = u"\\Device\\TESTDEV";
  a.SymbolicName = u"\\DosDevices\\TESTDEV";
  a.ExtensionSize = 16;
  DEVICE_OBJECT* dev;
  NDIS_HANDLE h, h2;
  ASSERT_EQ(NdisRegisterDeviceEx(nullptr, &a, &dev, &h), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(FindDevice(u"\\\\.\\TESTDEV"), dev);
  // The name is still taken by the first registration, so the second must fail; deregistering then
  // makes the lookup come back empty.
  EXPECT_EQ(NdisRegisterDeviceEx(nullptr, &a, &dev, &h2), STATUS_OBJECT_NAME_COLLISION);
  NdisDeregisterDeviceEx(h);
  EXPECT_EQ(FindDevice(u"\\\\.\\TESTDEV"), nullptr);

  uint8_t buf[16];
  EXPECT_TRUE(ProbeForRead(buf, sizeof buf, 1));
  EXPECT_FALSE(ProbeForRead(nullptr, 1, 1));
  // The start lies four bytes below the highest address, so adding 9066 wraps past zero. A check
  // that only compared the end address would miss this.
  EXPECT_FALSE(ProbeForWrite(reinterpret_cast<void*>(~uintptr_t(0) - 4), 9066, 1));
}

TEST(TestLists, BuffersSpanDescriptorsAndOffsets) {
  TestLists t;
  auto f = EthernetFrame({1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, 0x0800, 30, 0x40);
  // Splits each frame into pieces of 4 and 7 bytes plus the rest, with 5 unused bytes in front.
  // The first descriptor therefore covers 9 bytes and the third the frame size less 11.
  NET_BUFFER_LIST* l = t.Make({f, f}, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET, BufferShape{{4, 7}, 5, false});
  ASSERT_NE(l->FirstNetBuffer->Next, nullptr);
  const MDL* m = l->FirstNetBuffer->MdlChain;
  EXPECT_EQ(m->ByteCount, 9u);  // 5 unused + 4
  EXPECT_EQ(m->Next->ByteCount, 7u);
  EXPECT_EQ(m->Next->Next->ByteCount, f.size() - 11);
  EXPECT_EQ(TestLists::Frames(l), (std::vector<std::vector<uint8_t>>{f, f}));
  EXPECT_EQ(l->Flags, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET);
  // The last shape field makes the descriptor's mapping fail, which gives code under test a null
  // address to handle.
  NET_BUFFER_LIST* u = t.Make({f}, 0, BufferShape{{}, 0, true});
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(u->FirstNetBuffer->MdlChain), nullptr);
  EXPECT_EQ(CountLists(TestLists::Chain({l, u, t.Empty()})), 3u);
}

}  // namespace
}  // namespace velkor::lwf::ndis
