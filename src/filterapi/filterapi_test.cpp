// FilterApi against the in-process driver with fake adapters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/winerror/winerror.h"
#include "filterapi/filterapi.h"
#include "filterapi/safe_event.h"
#include "lwf/control_test_fixture.h"
#include "lwf/ndis/registry.h"

namespace velkor::filterapi {
namespace {

using lwf::testing::Bytes;
using lwf::testing::V4;
using lwf::testing::Udp;

// Holds one open FilterApi for each test. Kept behind a shared pointer, it can also be closed and
// dropped in mid-test, as OpenFailsWithoutTheDriver does.
class Api : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // The driver must be loaded before the open; without it NewFilterApi fails with
    // kErrorFileNotFound.
    Load();
    auto a = FilterApi::NewFilterApi();
    ASSERT_TRUE(a.Ok()) << a.Err().String();
    api_ = *a;
  }
  void TearDown() override {
    // The pointer is null when the open failed or a test has already dropped it; gtest runs
    // TearDown in both cases.
    if (api_) api_->Close();
    api_.reset();
    // The version override outlives a test that stops early, so it is cleared here for the next
    // one.
    system::SetVersionForTesting(0);
    Control::TearDown();
  }
  // Records in caller memory, 9,068 bytes apart.
  IntermediateBuffer* Records(size_t n) {
    auto* r = reinterpret_cast<IntermediateBuffer*>(Alloc(n * sizeof(IntermediateBuffer)));
    // The 0xEE fill marks records the driver has not written; the queue test looks for it beyond
    // the last packet read.
    std::memset(static_cast<void*>(r), 0xEE, n * sizeof(IntermediateBuffer));
    return r;
  }
  // The first UDP port tells the frames apart: Frame(7) carries 1007, so a swapped or repeated
  // frame fails the comparison.
  static Bytes Frame(int i) { return V4("10.0.0.1", "10.0.0.2", 17, Udp(uint16_t(1000 + i), 53)); }
  std::shared_ptr<FilterApi> api_;
};

TEST_F(Api, VersionAdaptersAndModes) {
  EXPECT_TRUE(api_->IsDriverLoaded());
  auto [version, err] = api_->GetVersion();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on one means success. The
  // calls returning bool read the other way round.
  EXPECT_FALSE(err);
  EXPECT_EQ(version, kDriverVersion);
  auto& a = Attach(nullptr, 1400);
  auto& b = Attach();
  auto list = api_->GetTcpipBoundAdaptersInfo();
  ASSERT_TRUE(list.Ok());
  // The driver returns the whole fixed-size list record, even with only two adapters attached.
  EXPECT_EQ(api_->GetBytesReturned(), lwf::records::kTcpAdapterListSize);
  ASSERT_EQ(list->AdapterCount, 2u);
  // The newest adapter comes first.
  EXPECT_EQ(list->AdapterHandle[0], b.handle);
  EXPECT_EQ(list->AdapterHandle[1], a.handle);
  EXPECT_EQ(list->MTU[1], 1400);
  EXPECT_EQ(list->CurrentAddress[1][5], 1);

  AdapterMode m{a.handle, kModeSendRedirect | kModeRecvRedirect};
  EXPECT_FALSE(api_->SetAdapterMode(m));
  AdapterMode got{a.handle, 0};
  EXPECT_FALSE(api_->GetAdapterMode(&got));
  // Both redirect flags together make 3, read back from the driver and not from a cached value.
  EXPECT_EQ(got.Flags, 3u);
  // An unknown handle, like every refused request, is error 87.
  AdapterMode unknown{a.handle + (uint64_t(1) << 32), 0};
  // This handle has the same low 32 bits as a's, so it is refused only if the lookup compares all
  // 64.
  EXPECT_EQ(common::winerror::WinErrorCode(api_->GetAdapterMode(&unknown)), 87u);
  EXPECT_EQ(unknown.Flags, 0u);
  auto [pool, perr] = api_->GetIntermediateBufferPoolSize();
  EXPECT_FALSE(perr);
  EXPECT_EQ(pool, 2048u);
}

TEST_F(Api, QueuedPacketsReadAndSent) {
  auto& a = Attach();
  IntermediateBuffer* recs = Records(512);
  IntermediateBuffer* ptrs[512];
  for (int i = 0; i < 512; i++) ptrs[i] = &recs[i];
  uint32_t n = 99;
  // An empty queue makes the read return false; it does not succeed with a count of 0.
  EXPECT_FALSE(api_->ReadPacketsUnsorted(ptrs, 512, &n));

  // Send redirect is what makes the frames sent below wait in the adapter's queue.
  ASSERT_FALSE(api_->SetAdapterMode({a.handle, kModeSendRedirect}));
  auto event = SafeEvent::Create(true, false);
  ASSERT_FALSE(api_->SetPacketEvent(a.handle, event.Raw()));
  for (int i = 0; i < 3; i++) Send(a, Frame(i));
  EXPECT_EQ(event.Wait(0).first, system::kWaitObject0);
  uint32_t queued = 0;
  EXPECT_FALSE(api_->GetAdapterPacketQueueSize(a.handle, &queued));
  EXPECT_EQ(queued, 3u);

  // Asking for more than is queued is no failure: 512 slots are offered, 3 are filled and n says
  // so.
  ASSERT_TRUE(api_->ReadPacketsUnsorted(ptrs, 512, &n));
  ASSERT_EQ(n, 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ptrs[i], &recs[i]);
    EXPECT_EQ(recs[i].GetAdapter(), a.handle);
    EXPECT_EQ(recs[i].DeviceFlags(), kPacketFlagOnSend);
    EXPECT_EQ(Bytes(recs[i].Buffer(), recs[i].Buffer() + recs[i].Length()), Frame(i));
  }
  // Record 3 is the first one past the data and 511 the last offered; both must still hold the
  // fill byte.
  for (int i : {3, 511}) EXPECT_EQ(recs[i].bytes[0], 0xEE) << i;
  EXPECT_FALSE(api_->ReadPacketsUnsorted(ptrs, 512, &n));

  // Back on their way: down through the adapter, and one up to the stack.
  ASSERT_TRUE(api_->SendPacketsToAdaptersUnsorted(ptrs, 2, &n));
  EXPECT_EQ(n, 2u);
  ASSERT_TRUE(api_->SendPacketsToMstcpUnsorted(ptrs + 2, 1, &n));
  EXPECT_EQ(n, 1u);
  // Only the two frames sent down reach the wire; the third went up to the stack.
  ASSERT_EQ(a.mp->wire.size(), 2u);
  EXPECT_EQ(a.mp->wire[1], Frame(1));
  ASSERT_EQ(a.mp->up.size(), 1u);
  EXPECT_EQ(a.mp->up[0], Frame(2));

  // Records naming no adapter are skipped: success with a count of 0.
  recs[0].SetAdapter(0x77);
  recs[1].SetAdapter(a.handle + (uint64_t(1) << 32));
  // A nonzero start value proves that the call itself writes the 0.
  n = 5;
  EXPECT_TRUE(api_->SendPacketsToAdaptersUnsorted(ptrs, 2, &n));
  EXPECT_EQ(n, 0u);

  // The single-record and sorted forms.
  Send(a, Frame(7));
  EXPECT_TRUE(api_->ReadPacket({a.handle, &recs[5]}));
  EXPECT_EQ(Bytes(recs[5].Buffer(), recs[5].Buffer() + recs[5].Length()), Frame(7));
  EXPECT_FALSE(api_->ReadPacket({a.handle, &recs[5]}));
  EXPECT_FALSE(api_->SendPacketToMstcp({a.handle, &recs[5]}));
  EXPECT_EQ(a.mp->up.size(), 2u);
  for (int i = 0; i < 2; i++) Send(a, Frame(10 + i));
  // Room for four packets with two queued: PacketsSuccess reports 2, and only the first two slots
  // hold frames.
  EtherMultiRequest multi{a.handle, 4, 0, {&recs[6], &recs[7], &recs[8], &recs[9]}};
  ASSERT_TRUE(api_->ReadPackets(multi));
  EXPECT_EQ(multi.PacketsSuccess, 2u);
  // The send goes by PacketsNumber, so it is cut from 4 to the two filled slots.
  multi.PacketsNumber = 2;
  EXPECT_FALSE(api_->SendPacketsToAdapter(multi));
  // Two frames from the unsorted send plus these two make 4.
  EXPECT_EQ(a.mp->wire.size(), 4u);
  Send(a, Frame(12));
  EXPECT_FALSE(api_->FlushAdapterPacketQueue(a.handle));
  EXPECT_FALSE(api_->GetAdapterPacketQueueSize(a.handle, &queued));
  EXPECT_EQ(queued, 0u);
  // The driver lets go of the event before the handle is closed below.
  EXPECT_FALSE(api_->SetPacketEvent(a.handle, 0));
  (void)event.Close();
}

TEST_F(Api, StaticFilterTableOperations) {
  // The action value serves only as a label, so that the order of the table can be read back.
  auto rule = [](uint32_t action) {
    StaticFilter f;
    f.DirectionFlags = 3;
    f.FilterAction = action;
    return f;
  };
  auto [n0, e0] = api_->GetPacketFilterTableSize();
  EXPECT_FALSE(e0);
  EXPECT_EQ(n0, 0u);
  EXPECT_EQ(common::winerror::WinErrorCode(api_->SetPacketFilterTable(nullptr)), 87u);
  ASSERT_FALSE(api_->AddStaticFilterBack(rule(1)));
  ASSERT_FALSE(api_->AddStaticFilterFront(rule(2)));
  // Back(1) and front(2) give {2, 1}. Position 2 equals the count and appends, giving {2, 1, 3};
  // position 0 then gives {4, 2, 1, 3}.
  ASSERT_FALSE(api_->InsertStaticFilter(rule(3), 2));  // at the end
  ASSERT_FALSE(api_->InsertStaticFilter(rule(4), 0));  // first
  EXPECT_TRUE(api_->InsertStaticFilter(rule(5), 5));   // past the end
  auto t = api_->GetPacketFilterTable(4);
  ASSERT_TRUE(t.Ok());
  std::vector<uint32_t> actions;
  for (const auto& f : t->StaticFilters) actions.push_back(f.FilterAction);
  EXPECT_EQ(actions, (std::vector<uint32_t>{4, 2, 1, 3}));
  // Removal needs an existing entry, so position 4 of four is refused, although an insert at the
  // count is allowed. Removing position 1 leaves {4, 1, 3}.
  EXPECT_TRUE(api_->RemoveStaticFilter(4));
  ASSERT_FALSE(api_->RemoveStaticFilter(1));
  auto s = api_->GetPacketFilterTableResetStats();
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s->TableSize, 3u);
  EXPECT_EQ(s->StaticFilters[1].FilterAction, 1u);

  StaticFilterTable table;
  // TableSize is set by hand because the encoder sizes the record by it and not by the vector.
  table.TableSize = 1;
  table.StaticFilters = {rule(2)};
  ASSERT_FALSE(api_->SetPacketFilterTable(&table));
  // Setting a table replaces the old one: three filters become one.
  EXPECT_EQ(api_->GetPacketFilterTableSize().first, 1u);
  EXPECT_FALSE(api_->EnablePacketFilterCache());
  EXPECT_FALSE(api_->DisablePacketFragmentCache());
  EXPECT_FALSE(api_->ResetPacketFilterTable());
  EXPECT_EQ(api_->GetPacketFilterTableSize().first, 0u);
  // This call returns bool, so false means that the section was refused.
  EXPECT_FALSE(api_->InitializeFastIo(Alloc(9075), 9075));
}

TEST_F(Api, OpenFailsWithoutTheDriver) {
  api_->Close();
  api_.reset();
  lwf::DriverUnload(&driver_);
  // Keeps the fixture's flag in step with the unload done by hand above.
  loaded_ = false;
  auto a = FilterApi::NewFilterApi();
  ASSERT_FALSE(a.Ok());
  EXPECT_EQ(common::winerror::WinErrorCode(a.Err()), common::winerror::kErrorFileNotFound);
}

TEST_F(Api, AdapterNames) {
  const std::string guid = "{5B1D6F2A-0C44-4E7A-9F00-123456789ABC}";
  std::string name = "\\DEVICE\\" + guid;
  // Pads the name to the 256 bytes of the list's name field; the conversion must drop the zeros.
  name.resize(256, '\0');
  // With no Connection entry in the registry yet, the bare GUID is the result.
  EXPECT_EQ(ConvertWindows2000AdapterName(name), guid);
  ASSERT_TRUE(lwf::ndis::RegistrySetString(std::string(kNetworkClassKey) + "\\" + guid + "\\Connection", "Name",
                                           "Ethernet 2"));
  EXPECT_EQ(ConvertWindows2000AdapterName(name), "Ethernet 2");
  // No path out of the store through a crafted name.
  EXPECT_EQ(ConvertWindows2000AdapterName("\\DEVICE\\..\\..\\x"), "..\\..\\x");

  struct Case {
    const char* name;
    uint32_t version;
    const char* want;
  } cases[] = {
      {"\\DEVICE\\NDISWANIPV6", 10, "WAN Network Interface (IP)"},
      {"\\DEVICE\\NDISWANIP", 0x0206, "WAN Network Interface (IP)"},  // 6.2
      {"\\DEVICE\\NDISWANBH", 10, "WAN Network Interface (BH)"},
      {"\\DEVICE\\NDISWANIP", 0x0106, "NDISWANIP"},  // 6.1: not a wide-area name
      {"\\device\\ndiswanip", 10, "\\device\\ndiswanip"},
  };
  // The low byte of a version is the major number and the next byte the minor, so 0x0206 stands
  // for 6.2.
  for (const auto& c : cases) {
    system::SetVersionForTesting(c.version);
    EXPECT_EQ(ConvertWindows2000AdapterName(c.name), c.want) << c.name << " " << c.version;
  }
  system::SetVersionForTesting(0x0106);
  EXPECT_FALSE(IsWindows10OrGreater());
  system::SetVersionForTesting(0);
  EXPECT_TRUE(IsWindows10OrGreater());
  EXPECT_EQ(system::GetVersion() & 0xFFFF, 10u);
  EXPECT_FALSE(IsNdiswanInterfaces("\\DEVICE\\NDISWANIP", "\\DEVICE\\NDISWANIP"));
}

TEST(SafeEvents, ManualAndInvalid) {
  auto e = SafeEvent::Create(true, false);
  ASSERT_TRUE(e.IsValid());
  EXPECT_EQ(e.Wait(0).first, system::kWaitTimeout);
  EXPECT_FALSE(e.Signal());
  // Manual reset: stays set until reset.
  EXPECT_EQ(e.Wait(0).first, system::kWaitObject0);
  EXPECT_EQ(e.Wait(10).first, system::kWaitObject0);
  EXPECT_FALSE(e.Reset());
  EXPECT_EQ(e.Wait(0).first, system::kWaitTimeout);
  auto copy = e;
  // Copies share one holder, so closing the copy also invalidates e.
  EXPECT_FALSE(copy.Close());
  EXPECT_FALSE(e.IsValid());
  auto [r, err] = e.Wait(0);
  EXPECT_EQ(r, 0xFFFFFFFFu);
  EXPECT_EQ(err.Text(), "invalid handle");
  EXPECT_EQ(e.Signal().Text(), "invalid handle");
  EXPECT_EQ(e.Reset().Text(), "invalid handle");
  // Closing an event that is already closed reports no error.
  EXPECT_FALSE(e.Close());

  auto a = SafeEvent::Create(false, true);
  // Created set, the event satisfies one wait, which also clears it.
  EXPECT_EQ(a.Wait(0).first, system::kWaitObject0);
  EXPECT_EQ(a.Wait(0).first, system::kWaitTimeout);  // auto reset
  EXPECT_FALSE(a.Close());
}

}  // namespace
}  // namespace velkor::filterapi
