/*
 * Drives the filter driver through its real entry points against a fake miniport and checks what
 * reaches the wire, the protocol stack and the packet queue. A typical test loads the driver,
 * attaches adapters, sets a mode, pushes net buffer lists in from either side, then drains the
 * queue or injects records back. The fixture owns the driver object, a temporary registry root and
 * the adapters, and its teardown checks that no tagged memory or filter registration is left.
 * Registry values are written before the driver is loaded, and the cases of a table share one
 * fixture, so each case has to leave the queue and pool as it found them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "lwf/driver.h"
#include "lwf/fake_miniport_test.h"
#include "lwf/ndis/ndis.h"
#include "lwf/ndis/test_lists.h"
#include "lwf/records/records.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf {
namespace {

using namespace ndis;
using testing::FakeMiniport;
using testing::UserRecord;

// Tests that need a parameter write it here before Load, since the pool is sized during driver
// entry.
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\VELKOR\\Parameters";
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Both peers are unicast, because the low bit of 0x02 is clear, and their fifth byte is 0 while
// Attach uses 1 there. They can therefore never equal an attached adapter's own address, which the
// not-for-us cases depend on.
const Mac kPeer = {0x02, 0, 0, 0, 0, 0x99};
const Mac kOther = {0x02, 0, 0, 0, 0, 0x77};

// Widens byte by byte, so it is right only for ASCII text such as the adapter names built here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Shared fixture. Adapters are held through unique_ptr so that the references Attach returns stay
// valid while the vector grows. Tests that unload the driver themselves must clear loaded_,
// otherwise TearDown unloads it a second time.
class Driver : public ::testing::Test {
 protected:
  struct Adapter {
    std::unique_ptr<FakeMiniport> mp;
    uint64_t handle = 0;
    Mac mac{};
    // Not a counted reference: Attach drops its reference at once, so this pointer does not hold
    // up a pause or an unbind.
    FILTER_MODULE* m = nullptr;  // valid while attached
  };

  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so the template must be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/velkor-lwf-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tun::internal::winipcfg::registry::SetRoot(dir_);
  }

  void TearDown() override {
    // Adapters are unbound before the driver unloads and before the leak counts are read, since
    // modules and queued records still hold tagged memory until then.
    for (auto& a : adapters_) UnbindAdapter(a->mp->binding);
    if (loaded_) DriverUnload(&driver_);
    // The hook may point at a probe on a finished test's stack, so it is cleared even when the
    // test stopped early on a failed assertion.
    SetSleepHook(nullptr, nullptr);
    EXPECT_EQ(PoolTagCount(kTagRecords), 0);
    EXPECT_EQ(PoolTagCount(kTagAdapters), 0);
    EXPECT_EQ(PoolTagCount(Tag("NDev")), 0);
    EXPECT_EQ(RegisteredFilter(), nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Only a successful entry sets loaded_; after a failed one there is nothing to unload, and
  // TearDown goes straight to the leak checks.
  NTSTATUS Load() {
    NTSTATUS s = DriverEntry(&driver_, nullptr);
    loaded_ = NT_SUCCESS(s);
    return s;
  }

  // Binds a new fake adapter and finds its handle through the adapter report, as a client would.
  // The report lists the newest adapter first, so entry 0 is the one just bound, even when more
  // than 32 are attached.
  Adapter& Attach(uint32_t medium = NdisMedium802_3, uint32_t mtu = 1500) {
    auto a = std::make_unique<Adapter>();
    a->mp = std::make_unique<FakeMiniport>();
    // The last byte counts up from 1, so adapters attached side by side have different addresses:
    // the first ends in 01 01, the second in 01 02.
    a->mac = {0x02, 0, 0, 0, 1, uint8_t(adapters_.size() + 1)};
    std::u16string name = Wide("eth" + std::to_string(adapters_.size()));
    NDIS_FILTER_ATTACH_PARAMETERS p;
    // Both lengths are in bytes, not characters: "eth0" has four UTF-16 units and gives 8.
    p.BaseMiniportName = {uint16_t(name.size() * 2), uint16_t(name.size() * 2), name.data()};
    p.MiniportMediaType = medium;
    p.MtuSize = mtu;
    std::memcpy(p.CurrentMacAddress, a->mac.data(), 6);
    NDIS_STATUS s;
    a->mp->binding = BindAdapter(&p, a->mp.get(), &s);
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    records::TcpAdapterList list;
    EXPECT_TRUE(records::Decode(Report(), &list));
    a->handle = list.AdapterHandle[0];
    a->m = FindAdapterByHandle(a->handle);
    // FindAdapterByHandle took a request reference. Keeping it would make a later pause of this
    // module wait for it.
    ReleaseAdapter(a->m);
    adapters_.push_back(std::move(a));
    return *adapters_.back();
  }

  // Unbinds first, while the fake miniport still exists, then destroys the Adapter. The argument
  // dangles afterwards, so callers copy what they still need, such as the handle, beforehand.
  void Detach(Adapter& a) {
    UnbindAdapter(a.mp->binding);
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
      if (it->get() == &a) {
        adapters_.erase(it);
        return;
      }
    }
  }

  static std::vector<uint8_t> Report() {
    // The 0xAA fill makes fields that BuildAdapterList leaves unwritten show up as garbage instead
    // of passing for zeros.
    std::vector<uint8_t> b(records::kTcpAdapterListSize, 0xAA);
    BuildAdapterList(b.data());
    return b;
  }

  // Reads every queued record of the adapter.
  static std::vector<UserRecord> Drain(FILTER_MODULE* m) {
    std::vector<UserRecord> out;
    // The bound keeps a queue that never runs empty from hanging the test; it lies well above the
    // 2048 records of the default pool.
    for (int i = 0; i < 10000; i++) {
      UserRecord r;
      if (ReadPacket(m, r.bytes) != STATUS_SUCCESS) break;
      out.push_back(r);
    }
    return out;
  }

  void Receive(Adapter& a, NET_BUFFER_LIST* chain, uint32_t flags = 0) {
    MiniportReceive(a.mp->binding, chain, 0, CountLists(chain), flags);
  }
  void Send(Adapter& a, NET_BUFFER_LIST* chain) { ProtocolSend(a.mp->binding, chain, 0, 0); }

  DRIVER_OBJECT driver_;
  bool loaded_ = false;
  std::string dir_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  TestLists lists_;
};

// ---- Entry, parameters, unload.

TEST_F(Driver, ParametersFromTheRegistry) {
  struct Case {
    const char* name;
    bool hasKey;
    uint32_t poolSize;
    bool startupAsString;
    bool hideEx;
    // Expected pool size: 2048 records times PoolSize, with the factor held between 1 and 10. So 0
    // and 1 both give 2048, while 10, 11 and 0xFFFFFFFF all give 20480.
    int32_t records;
    uint32_t startup;
  } cases[] = {
      {"no key", false, 0, false, false, 2048, 0},
      {"PoolSize 0", true, 0, false, false, 2048, 0},
      {"PoolSize 1", true, 1, false, false, 2048, 0},
      {"PoolSize 10", true, 10, false, false, 20480, 0},
      {"PoolSize 11", true, 11, false, false, 20480, 0},
      {"PoolSize max", true, 0xFFFFFFFF, false, true, 20480, 0},
      {"StartupMode REG_SZ", true, 0, true, false, 2048, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that a case without a value really sees it missing.
    RegistryDeleteKey("SYSTEM");
    if (c.hasKey) {
      ASSERT_TRUE(RegistrySetDword(kParams, "PoolSize", c.poolSize));
      // A StartupMode of the wrong type must be ignored: the string "3" leaves the mode at 0.
      if (c.startupAsString) {
        ASSERT_TRUE(RegistrySetString(kParams, "StartupMode", "3"));
      }
      ASSERT_TRUE(RegistrySetDword(kParams, "MTUDecrement", 0));
    }
    // With this routine hidden the driver has to read its parameters another way and still arrive
    // at the same values.
    HideSystemRoutine("RtlQueryRegistryValuesEx", c.hideEx);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(GetIntermediateBufferPoolSize(), c.records);
    EXPECT_EQ(PoolFreeCount(), c.records);
    EXPECT_EQ(ParamStartupMode(), c.startup);
    EXPECT_EQ(driver_.DriverUnload, &DriverUnload);
    DriverUnload(&driver_);
    // The driver was just unloaded by hand, so a failure in the next Load must not lead TearDown
    // to unload it again.
    loaded_ = false;
    // Hiding is not undone by the fixture, so it is switched off before it can affect the next
    // case or test.
    HideSystemRoutine("RtlQueryRegistryValuesEx", false);
    EXPECT_EQ(PoolTagCount(kTagRecords), 0);
  }
}

TEST_F(Driver, StartupModeAppliesAtAttachAndAfterReset) {
  ASSERT_TRUE(RegistrySetDword(kParams, "StartupMode", MODE_RECV_LISTEN));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  EXPECT_EQ(GetAdapterMode(a.m), MODE_RECV_LISTEN);
  // Moves the mode away from the startup value, so the check below proves that the reset restored
  // it.
  SetAdapterMode(a.m, 3);
  ResetAllAdapters();
  EXPECT_EQ(GetAdapterMode(a.m), MODE_RECV_LISTEN);
}

// Makes one allocation fail at successive points of driver entry and checks that everything done
// up to there is undone.
TEST_F(Driver, FailedEntryLeavesNothing) {
  struct Case {
    const char* name;
    uint32_t tag;
    // Number of allocations with this tag that succeed before one fails. The default pool makes
    // 2048 record allocations, so 2047 hits the last of them and 2048 hits the next allocation
    // under the same tag, the injection pool.
    int64_t skip;
    NTSTATUS want;
  } cases[] = {
      {"first record", kTagRecords, 0, STATUS_UNSUCCESSFUL},
      {"last record", kTagRecords, 2047, STATUS_UNSUCCESSFUL},
      {"injection pool", kTagRecords, 2048, STATUS_INSUFFICIENT_RESOURCES},
      {"device", Tag("NDev"), 0, NDIS_STATUS_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFailAfter(c.tag, c.skip);
    EXPECT_EQ(Load(), c.want);
    // Turns the forced failure off again, so that it cannot reach the next case or the teardown.
    PoolFailAfter(0, -1);
    EXPECT_FALSE(loaded_);
    EXPECT_EQ(RegisteredFilter(), nullptr);
    EXPECT_EQ(RegisteredDevices(), 0);
    EXPECT_EQ(PoolTagCount(kTagRecords), 0);
    EXPECT_EQ(PoolTagCount(kTagAdapters), 0);
  }
}

TEST_F(Driver, RegistersFilterAndDevice) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  const auto* c = RegisteredFilter();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MajorNdisVersion, 6);
  EXPECT_EQ(c->MinorNdisVersion, 50);
  EXPECT_EQ(c->MajorDriverVersion, 3);
  EXPECT_EQ(c->MinorDriverVersion, 1);
  EXPECT_EQ(std::u16string(c->UniqueName), u"{060C8D54-44F3-4E56-9A18-F581268A3B21}");
  EXPECT_EQ(std::u16string(c->ServiceName), u"VELKOR");
  DEVICE_OBJECT* dev = FindDevice(u"\\\\.\\VELKOR");
  ASSERT_NE(dev, nullptr);
  uint32_t sig;
  // Copies the first four bytes of the extension and compares them in memory order, so the
  // expected text does not depend on how the integer reads on the host.
  std::memcpy(&sig, dev->DeviceExtension, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&sig), 4), "RDTF");
}

// Unloading must return records nobody has read, from both directions, along with the module
// memory and the driver's hold on the packet event.
TEST_F(Driver, UnloadWithQueuedRecordsGivesEverythingBack) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  Adapter& b = Attach();
  SetAdapterMode(a.m, 3);
  SetAdapterMode(b.m, 3);
  uint64_t ev = CreateEventHandle();
  ASSERT_EQ(SetPacketEvent(a.m, ev), STATUS_SUCCESS);
  for (int i = 0; i < 5; i++) {
    Receive(a, lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 60, uint8_t(i))}));
    Send(b, lists_.Make({EthernetFrame(kPeer, b.mac, 0x0800, 60, uint8_t(i))}));
  }
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 5u);
  EXPECT_EQ(GetAdapterPacketQueueSize(b.m), 5u);
  // The adapters stay bound on the miniport side; unload detaches them.
  DriverUnload(&driver_);
  loaded_ = false;
  EXPECT_EQ(PoolTagCount(kTagRecords), 0);
  EXPECT_EQ(PoolTagCount(kTagAdapters), 0);
  // The test gives up its own handle first, so an event still alive after this could only be one
  // the driver had kept.
  CloseEventHandle(ev);
  EXPECT_EQ(LiveEvents(), 0);
}

// ---- Record pool.

TEST_F(Driver, PoolKeepsATenthInReserve) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  std::vector<uint8_t*> counted, reserve;
  while (uint8_t* r = PoolTakeCounted()) {
    counted.push_back(r);
    ASSERT_LE(counted.size(), 2048u);
  }
  // Succeeds while total - in use >= 204, fails at 203.
  EXPECT_EQ(counted.size(), 2048u - 203u);
  EXPECT_EQ(PoolInUse(), 1845);
  while (uint8_t* r = PoolTake()) {
    reserve.push_back(r);
    ASSERT_LE(reserve.size(), 2048u);
  }
  EXPECT_EQ(reserve.size(), 203u);
  EXPECT_EQ(PoolFreeCount(), 0);
  uint32_t filterId;
  // Records come out of the pool with the filter field already reset, so a packet that matches no
  // filter does not show an earlier packet's result.
  std::memcpy(&filterId, reserve[0] + records::kIbFilterID, 4);
  EXPECT_EQ(filterId, records::kNoFilter);
  PoolReturn(reserve.back());
  reserve.pop_back();
  EXPECT_EQ(PoolInUse(), 1845);
  // One record is free again, but a plain return does not lower the in-use count. It is still
  // 1845, so the counted take still refuses.
  EXPECT_EQ(PoolTakeCounted(), nullptr);
  PoolReturnCounted(counted.back());
  counted.pop_back();
  EXPECT_EQ(PoolInUse(), 1844);
  // Each record goes back through the call that matches how it was taken; mixing them would leave
  // the in-use count wrong although every record is free.
  for (auto* r : counted) PoolReturnCounted(r);
  for (auto* r : reserve) PoolReturn(r);
  EXPECT_EQ(PoolFreeCount(), 2048);
  EXPECT_EQ(PoolInUse(), 0);
}

// ---- Modules and the adapter list.

TEST_F(Driver, StaleHandleNeverNamesALaterAdapter) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  // Copied now because Detach destroys the Adapter that a refers to.
  uint64_t old = a.handle;
  Detach(a);
  EXPECT_EQ(FindAdapterByHandle(old), nullptr);
  Adapter& b = Attach();  // the same slot, and likely the same memory
  EXPECT_NE(b.handle, old);
  EXPECT_EQ(FindAdapterByHandle(old), nullptr);
  FILTER_MODULE* m = FindAdapterByHandle(b.handle);
  EXPECT_EQ(m, b.m);
  ReleaseAdapter(m);
  // Values that are not handles, including the module's own address, must be looked up and
  // rejected rather than treated as pointers.
  for (uint64_t h : {uint64_t(0), uint64_t(0xFFFFFFFF), reinterpret_cast<uint64_t>(b.m)}) {
    EXPECT_EQ(FindAdapterByHandle(h), nullptr) << h;
  }
}

// Attaches 40 adapters, eth0 to eth39, against a report that holds 32. Newest first, entry 0 is
// eth39 and entry 31 is eth8. The reported MTU is capped at 9000 but not lowered by MTUDecrement,
// as the 1500 in entry 2 shows.
TEST_F(Driver, AdapterListReport) {
  ASSERT_TRUE(RegistrySetDword(kParams, "MTUDecrement", 100));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  for (int i = 0; i < 38; i++) Attach();
  Adapter& ip = Attach(NdisMediumIP);
  Adapter& jumbo = Attach(NdisMedium802_3, 16000);
  records::TcpAdapterList list;
  ASSERT_TRUE(records::Decode(Report(), &list));
  EXPECT_EQ(list.AdapterCount, 32u);
  // Most recently attached first.
  EXPECT_EQ(list.AdapterHandle[0], jumbo.handle);
  EXPECT_EQ(list.AdapterHandle[1], ip.handle);
  EXPECT_EQ(std::string(list.AdapterNameList[0].data()), "eth39");
  EXPECT_EQ(std::string(list.AdapterNameList[31].data()), "eth8");
  EXPECT_EQ(list.MTU[0], 9000);
  EXPECT_EQ(list.MTU[2], 1500);
  EXPECT_EQ(list.AdapterMediumList[1], NdisMediumIP);
  // A raw IP adapter reports its WAN local address, taken from the attach.
  EXPECT_EQ(list.CurrentAddress[1], ip.mac);
  EXPECT_EQ(list.CurrentAddress[0], jumbo.mac);

  // What the protocols see is lowered by MTUDecrement.
  NDIS_RESTART_ATTRIBUTES ra;
  // On restart the same cap applies first and the decrement after it: 12000 becomes 9000, then
  // 8900.
  ra.Data.MtuSize = 12000;
  NDIS_FILTER_RESTART_PARAMETERS rp;
  rp.RestartAttributes = &ra;
  ASSERT_EQ(PauseModule(jumbo.mp->binding), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RestartModule(jumbo.mp->binding, &rp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ra.Data.MtuSize, 8900u);
  EXPECT_EQ(ra.Data.LookaheadSize, 128u);
}

TEST_F(Driver, AdapterListChangesAreSignalled) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  uint64_t ev = CreateEventHandle();
  ASSERT_EQ(SetAdapterListEvent(ev), STATUS_SUCCESS);
  Adapter& a = Attach();
  EXPECT_TRUE(ConsumeEvent(ev));  // restart
  Detach(a);
  // The first check consumed the signal, so this one can only come from the detach.
  EXPECT_TRUE(ConsumeEvent(ev));
  records::TcpAdapterList list;
  ASSERT_TRUE(records::Decode(Report(), &list));
  EXPECT_EQ(list.AdapterCount, 0u);
  // Handle 0 makes the driver let go of its event; without it the live count below would not reach
  // zero.
  ASSERT_EQ(SetAdapterListEvent(0), STATUS_SUCCESS);
  CloseEventHandle(ev);
  EXPECT_EQ(LiveEvents(), 0);
}

// State shared between the pause test and its sleep hook. The lookup flag starts true, so the test
// fails if the hook never runs.
struct PauseProbe {
  FILTER_MODULE* m;
  uint64_t handle;
  FakeMiniport* mp;
  int waits = 0;
  bool lookupDuringPause = true;
};

// Holds a pause open with two separate obstacles and removes them one at a time from inside the
// driver's own wait loop. The held send completes on wait 2 and the request reference goes on wait
// 4. A total of exactly 4 shows that the pause kept waiting for the reference after the sends were
// done.
TEST_F(Driver, PauseWaitsForRequestsAndInjections) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  // A request reference and an injected send still in flight.
  FILTER_MODULE* held = FindAdapterByHandle(a.handle);
  ASSERT_NE(held, nullptr);
  a.mp->holdSends = true;
  UserRecord rec;
  auto frame = EthernetFrame(kPeer, a.mac, 0x0800, 46);
  // Handle 0 will do here, because SendRecordToAdapter is given the module and does not look it up
  // from the record.
  rec.Set(0, frame, uint32_t(frame.size()));
  ASSERT_TRUE(SendRecordToAdapter(a.m, rec.bytes));
  EXPECT_EQ(CountersOf(a.m).outstandingSends, 1);

  PauseProbe probe{a.m, a.handle, a.mp.get()};
  SetSleepHook(
      [](void* ctx, uint32_t us) {
        auto* p = static_cast<PauseProbe*>(ctx);
        EXPECT_EQ(us, 30000u);
        p->waits++;
        // New requests on a pausing module fail.
        if (FILTER_MODULE* f = FindAdapterByHandle(p->handle)) {
          p->lookupDuringPause = true;
          ReleaseAdapter(f);
        } else {
          p->lookupDuringPause = false;
        }
        if (p->waits == 2) p->mp->CompleteHeld();
        // This gives back the reference taken as held above; it must happen here, since
        // PauseModule does not return before it is gone.
        if (p->waits == 4) ReleaseAdapter(p->m);
      },
      &probe);
  ASSERT_EQ(PauseModule(a.mp->binding), NDIS_STATUS_SUCCESS);
  SetSleepHook(nullptr, nullptr);
  EXPECT_EQ(probe.waits, 4);
  EXPECT_FALSE(probe.lookupDuringPause);
  ModuleCounters c = CountersOf(a.m);
  EXPECT_EQ(c.state, kStatePaused);
  EXPECT_EQ(c.outstandingSends, 0);
  EXPECT_EQ(c.requestReferences, 0);
  // Paused: sends complete with NDIS_STATUS_PAUSED, injections are refused.
  Send(a, lists_.Make({frame}));
  EXPECT_EQ(a.mp->completedStatus.back(), NDIS_STATUS_PAUSED);
  EXPECT_FALSE(SendRecordToAdapter(a.m, rec.bytes));
  NDIS_FILTER_RESTART_PARAMETERS rp;
  ASSERT_EQ(RestartModule(a.mp->binding, &rp), NDIS_STATUS_SUCCESS);
}

// ---- Interception.

TEST_F(Driver, ModeZeroForwardsListsUnchangedWithoutAllocating) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  auto* out = lists_.Make({EthernetFrame(kPeer, a.mac, 0x0800, 100)});
  auto* in1 = lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 100)});
  auto* in2 = lists_.Make({EthernetFrame(a.mac, kPeer, 0x86DD, 100)});
  // Taken after the lists are built, so only allocations made on the packet path would show.
  uint64_t before = PoolAllocations();
  Send(a, out);
  Receive(a, TestLists::Chain({in1, in2}));
  EXPECT_EQ(PoolAllocations(), before);
  ASSERT_EQ(a.mp->wireLists.size(), 1u);
  // Compares the list pointer, not the bytes: in mode 0 the original list goes on, not a copy.
  EXPECT_EQ(a.mp->wireLists[0], out);
  EXPECT_EQ(a.mp->up.size(), 2u);
  // Both lists pass, so the receive path puts them back into one chain and indicates it once with
  // a count of 2.
  EXPECT_EQ(a.mp->upCounts, std::vector<uint32_t>{2});
  EXPECT_EQ(PoolFreeCount(), 2048);
}

// Runs one frame per mode and checks both outcomes: whether it was delivered and what was queued.
// Redirect and not-for-us queue without delivering, listen does both, and a plain pass queues
// nothing. In the last case both redirect and not-for-us would match, and the classifier tests
// redirect first.
TEST_F(Driver, ModeDecisionsPerDirection) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  auto toUs = EthernetFrame(a.mac, kPeer, 0x0800, 60);
  auto toOther = EthernetFrame(kOther, kPeer, 0x0800, 60);
  auto bcast = EthernetFrame(kBroadcast, kPeer, 0x0806, 28);
  auto out = EthernetFrame(kPeer, a.mac, 0x0800, 60);
  struct Case {
    const char* name;
    uint32_t mode;
    bool send;  // else receive
    std::vector<uint8_t> frame;
    bool delivered;      // reached the wire or the protocols
    uint32_t decision;   // of the queued record, 0 for none
  } cases[] = {
      {"send redirect", MODE_SEND_REDIRECT, true, out, false, DECISION_REDIRECT},
      {"send listen", MODE_SEND_LISTEN, true, out, true, DECISION_LISTEN},
      {"send in receive mode", MODE_RECV_REDIRECT, true, out, true, 0},
      {"recv redirect", MODE_RECV_REDIRECT, false, toUs, false, DECISION_REDIRECT},
      {"recv listen", MODE_RECV_LISTEN, false, toUs, true, DECISION_LISTEN},
      {"not for us", MODE_RECV_NOT_FOR_US, false, toOther, false, DECISION_NOT_FOR_US},
      {"for us", MODE_RECV_NOT_FOR_US, false, toUs, true, 0},
      {"broadcast", MODE_RECV_NOT_FOR_US, false, bcast, true, 0},
      {"redirect wins over not for us", MODE_RECV_REDIRECT | MODE_RECV_NOT_FOR_US, false, toOther, false,
       DECISION_REDIRECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAdapterMode(a.m, c.mode);
    a.mp->wire.clear();
    a.mp->up.clear();
    if (c.send) Send(a, lists_.Make({c.frame}));
    else Receive(a, lists_.Make({c.frame}));
    const auto& got = c.send ? a.mp->wire : a.mp->up;
    EXPECT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(got[0], c.frame);
    }
    // Draining also empties the queue for the next case, and the pool count below confirms that
    // reading gave the record back.
    auto q = Drain(a.m);
    ASSERT_EQ(q.size(), c.decision ? 1u : 0u);
    if (c.decision) {
      EXPECT_EQ(q[0].Get(records::kIbReserved), c.decision);
      EXPECT_EQ(q[0].Get(records::kIbDeviceFlags), c.send ? 1u : 2u);
      EXPECT_EQ(q[0].Get(records::kIbFilterID), records::kNoFilter);
      // The second reserved word marks records from the pool's reserve. ProcessList does not queue
      // those, so a queued record must show 0.
      EXPECT_EQ(q[0].Get(records::kIbReserved + 4), 0u);
      EXPECT_EQ(q[0].Frame(), c.frame);
    }
    EXPECT_EQ(PoolInUse(), 0);
  }
}

// One redirected packet means the whole list can no longer pass, so its neighbours travel on as
// copies. f1 and f3 reach the stack in their original order, each in an indication of its own, and
// f2 is queued.
TEST_F(Driver, MixedListIsTakenApart) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  SetAdapterMode(a.m, MODE_RECV_NOT_FOR_US);
  auto f1 = EthernetFrame(a.mac, kPeer, 0x0800, 70, 1);
  auto f2 = EthernetFrame(kOther, kPeer, 0x0800, 70, 2);
  auto f3 = EthernetFrame(kBroadcast, kPeer, 0x0800, 70, 3);
  // Buffers over several descriptors, the first with leading bytes to skip.
  Receive(a, lists_.Make({f1, f2, f3}, 0, BufferShape{{5, 9, 14}, 3, false}));
  EXPECT_EQ(a.mp->returned, 1);  // the original goes back to the adapter
  EXPECT_EQ(a.mp->up, (testing::Frames{f1, f3}));
  EXPECT_EQ(a.mp->upCounts, (std::vector<uint32_t>{1, 1}));
  auto q = Drain(a.m);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Frame(), f2);
  EXPECT_EQ(CountersOf(a.m).outstandingIndications, 0);
}

TEST_F(Driver, ResourcesFlagLeavesListsWithTheAdapter) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  SetAdapterMode(a.m, MODE_RECV_NOT_FOR_US);
  auto* l1 = lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 40)});
  auto* l2 = lists_.Make({EthernetFrame(kOther, kPeer, 0x0800, 40)});
  auto* l3 = lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 40)});
  // With this flag the adapter takes its lists back when the call returns. The driver must
  // therefore not return them itself, and l1 and l3 go up separately rather than as a new chain.
  Receive(a, TestLists::Chain({l1, l2, l3}), NDIS_RECEIVE_FLAGS_RESOURCES);
  EXPECT_EQ(a.mp->upCounts, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(a.mp->returned, 0);
  // The chain is intact for the adapter.
  EXPECT_EQ(l1->Next, l2);
  EXPECT_EQ(l2->Next, l3);
  EXPECT_EQ(Drain(a.m).size(), 1u);
}

// Without MODE_LOOPBACK_FILTER a loopback list passes before anything is classified, even in
// redirect mode. With it, MODE_LOOPBACK_BLOCK drops unicast on Ethernet and everything on a WAN
// medium; whatever is left is classified like other traffic, so listen both delivers and queues
// it.
TEST_F(Driver, LoopbackLists) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& eth = Attach();
  Adapter& ip = Attach(NdisMediumIP);
  Adapter& wan = Attach(NdisMediumWan);
  const uint32_t lb = NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET;
  struct Case {
    const char* name;
    Adapter* a;
    uint32_t mode;
    bool broadcast;
    bool up;
    size_t queued;
  } cases[] = {
      {"no loopback filter: passes untouched", &eth, MODE_RECV_REDIRECT, false, true, 0},
      {"loopback filter: processed", &eth, MODE_RECV_REDIRECT | MODE_LOOPBACK_FILTER, false, false, 1},
      {"block: unicast dropped", &eth, MODE_LOOPBACK_FILTER | MODE_LOOPBACK_BLOCK | MODE_RECV_LISTEN, false, false, 0},
      {"block: broadcast processed", &eth, MODE_LOOPBACK_FILTER | MODE_LOOPBACK_BLOCK | MODE_RECV_LISTEN, true, true, 1},
      {"block on WAN: broadcast dropped", &wan, MODE_LOOPBACK_FILTER | MODE_LOOPBACK_BLOCK | MODE_RECV_LISTEN, true,
       false, 0},
      {"block on IP medium: excepted", &ip, MODE_LOOPBACK_FILTER | MODE_LOOPBACK_BLOCK | MODE_RECV_LISTEN, false, true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAdapterMode(c.a->m, c.mode);
    c.a->mp->up.clear();
    // The IP adapter carries bare packets, so its frame is built without an Ethernet header.
    std::vector<uint8_t> frame = c.a == &ip ? std::vector<uint8_t>(60, 0x45)
                                            : EthernetFrame(c.broadcast ? kBroadcast : c.a->mac, kPeer, 0x0800, 46);
    Receive(*c.a, lists_.Make({frame}, lb));
    EXPECT_EQ(c.a->mp->up.size(), c.up ? 1u : 0u);
    EXPECT_EQ(Drain(c.a->m).size(), c.queued);
  }
}

TEST_F(Driver, OversizeFramesDropTheirListWhole) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  // Neither bit would stop the small frame: it is addressed to this adapter, and listening lets
  // sends pass. Its loss is thus due to the oversize neighbour alone.
  SetAdapterMode(a.m, MODE_RECV_NOT_FOR_US | MODE_SEND_LISTEN);
  auto small = EthernetFrame(a.mac, kPeer, 0x0800, 40);
  // 9001 bytes of payload plus the 14-byte header make 9015, one more than a 9000-byte packet with
  // its header.
  auto big = EthernetFrame(a.mac, kPeer, 0x0800, 9001);  // 9015 bytes
  ASSERT_EQ(big.size(), 9015u);
  // The small frame already holds a record when the big one is found, so that record has to go
  // back to the pool. Only the receive direction also asks the adapter to stop coalescing.
  Receive(a, lists_.Make({small, big}));
  EXPECT_TRUE(a.mp->up.empty());
  EXPECT_EQ(a.mp->returned, 1);
  EXPECT_EQ(CoalescingOffRequests(a.m), 1u);
  EXPECT_EQ(a.mp->oids, std::vector<uint32_t>{OID_TCP_OFFLOAD_PARAMETERS});
  // An outgoing one is not cut into a record: the list is dropped.
  Send(a, lists_.Make({small, big}));
  EXPECT_TRUE(a.mp->wire.empty());
  EXPECT_EQ(a.mp->completed, 1);
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 0u);
  EXPECT_EQ(PoolInUse(), 0);
  EXPECT_EQ(PoolFreeCount(), 2048);
}

TEST_F(Driver, IpMediumCopiesGetALinkHeader) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach(NdisMediumIP);
  SetAdapterMode(a.m, MODE_RECV_REDIRECT);
  std::vector<uint8_t> packet(40, 0x45);
  auto* l = lists_.Make({packet});
  l->Flags = NDIS_NBL_FLAGS_IS_IPV4;
  const uint8_t type[2] = {0x08, 0x00};
  // FrameType holds the two bytes in wire order and is copied bytewise in both places, so the
  // record shows 08 00 on any host.
  std::memcpy(&l->FrameType, type, 2);
  Receive(a, l);
  auto q = Drain(a.m);
  ASSERT_EQ(q.size(), 1u);
  // The record is 12 zero address bytes, the two type bytes and the 40-byte packet, 54 bytes in
  // all.
  std::vector<uint8_t> want(12, 0);
  want.push_back(0x08);
  want.push_back(0x00);
  want.insert(want.end(), packet.begin(), packet.end());
  EXPECT_EQ(q[0].Frame(), want);
  // And injection strips it again, flagging the list by its type.
  ASSERT_TRUE(IndicateRecordToStack(a.m, q[0].bytes));
  ASSERT_EQ(a.mp->up.size(), 1u);
  EXPECT_EQ(a.mp->up[0], packet);
  EXPECT_EQ(a.mp->upListFlags[0] & NDIS_NBL_FLAGS_IS_IPV4, NDIS_NBL_FLAGS_IS_IPV4);
  // 14 bytes are only a header: refused.
  UserRecord r14;
  r14.Set(0, want, 14);
  EXPECT_FALSE(IndicateRecordToStack(a.m, r14.bytes));
  EXPECT_FALSE(SendRecordToAdapter(a.m, r14.bytes));
}

TEST_F(Driver, WithoutAReaderTheQueueStopsAtNineTenths) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  SetAdapterMode(a.m, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT);
  // 2100 packets exceed the 1845 records that counted takes can give. Later packets get a reserve
  // record, are classified as redirected and are then dropped, because reserve records are not
  // queued. They neither pass nor make the queue grow.
  for (int i = 0; i < 2100; i++) {
    if (i % 2) Receive(a, lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 50, uint8_t(i))}));
    else Send(a, lists_.Make({EthernetFrame(kPeer, a.mac, 0x0800, 50, uint8_t(i))}));
  }
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 1845u);
  EXPECT_TRUE(a.mp->wire.empty());
  EXPECT_TRUE(a.mp->up.empty());
  Receive(a, lists_.Make({EthernetFrame(a.mac, kPeer, 0x0800, 50)}));
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 1845u);
  FlushAdapterPacketQueue(a.m);
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 0u);
  EXPECT_EQ(PoolFreeCount(), 2048);
}

// ---- Reading and injection.

TEST_F(Driver, ModeThreeReaderReinjectsEverything) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  Adapter& b = Attach();
  uint64_t ev = CreateEventHandle();
  for (Adapter* x : {&a, &b}) {
    SetAdapterMode(x->m, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT);
    ASSERT_EQ(SetPacketEvent(x->m, ev), STATUS_SUCCESS);
  }
  testing::Frames sentA, recvB;
  // Warm the injection pool, then count allocations over the steady state.
  uint64_t before = 0;
  for (int round = 0; round < 3; round++) {
    // The first round may allocate; from the second on, interception and injection have to run on
    // what is already pooled.
    if (round == 1) before = PoolAllocations();
    for (int i = 0; i < 4; i++) {
      auto s = EthernetFrame(kPeer, a.mac, 0x0800, 60 + i, uint8_t(round));
      auto r = EthernetFrame(b.mac, kPeer, 0x86DD, 80 + i, uint8_t(round));
      sentA.push_back(s);
      recvB.push_back(r);
      Send(a, lists_.Make({s}));
      Receive(b, lists_.Make({r}));
    }
    EXPECT_TRUE(ConsumeEvent(ev));
    // Room for 16 when 8 are waiting shows that the read reports what it found, not what would
    // fit. The injection lists below point into these buffers, so they must live until both calls
    // are done.
    std::vector<UserRecord> recs(16);
    std::vector<uint8_t*> ptrs;
    for (auto& r : recs) ptrs.push_back(r.bytes);
    uint32_t read = 0;
    ASSERT_EQ(ReadPacketsUnsorted(ptrs.data(), uint32_t(ptrs.size()), &read), STATUS_SUCCESS);
    ASSERT_EQ(read, 8u);
    std::vector<const uint8_t*> down, up;
    for (uint32_t i = 0; i < read; i++) {
      uint64_t h = recs[i].Handle();
      EXPECT_TRUE(h == a.handle || h == b.handle);
      (recs[i].Get(records::kIbDeviceFlags) == records::kPacketFlagOnSend ? down : up).push_back(recs[i].bytes);
    }
    uint32_t accepted = 0;
    EXPECT_EQ(SendRecordsUnsorted(down.data(), uint32_t(down.size()), &accepted), STATUS_SUCCESS);
    EXPECT_EQ(accepted, 4u);
    EXPECT_EQ(IndicateRecordsUnsorted(up.data(), uint32_t(up.size()), &accepted), STATUS_SUCCESS);
    EXPECT_EQ(accepted, 4u);
  }
  EXPECT_EQ(PoolAllocations(), before);
  // Equality of the whole sequences shows that order was kept for each adapter over all three
  // rounds.
  EXPECT_EQ(a.mp->wire, sentA);
  EXPECT_EQ(b.mp->up, recvB);
  for (Adapter* x : {&a, &b}) {
    ModuleCounters c = CountersOf(x->m);
    EXPECT_EQ(c.outstandingSends, 0);
    EXPECT_EQ(c.outstandingIndications, 0);
    EXPECT_EQ(c.requestReferences, 0);
  }
  CloseEventHandle(ev);
}

TEST_F(Driver, InjectionRefusalsAndCounts) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Adapter& a = Attach();
  auto frame = EthernetFrame(kPeer, a.mac, 0x0800, 50);
  UserRecord good, empty, tooLong;
  good.Set(a.handle, frame, uint32_t(frame.size()));
  empty.Set(a.handle, frame, 0);
  // Only the length field is too large; the refusal has to come from the field, not from the frame
  // behind it.
  tooLong.Set(a.handle, frame, 9015);
  // Single sends say whether anything went out.
  EXPECT_TRUE(SendRecordToAdapter(a.m, good.bytes));
  EXPECT_FALSE(SendRecordToAdapter(a.m, empty.bytes));
  EXPECT_FALSE(IndicateRecordToStack(a.m, empty.bytes));
  EXPECT_FALSE(SendRecordToAdapter(a.m, tooLong.bytes));
  EXPECT_FALSE(SendRecordToAdapter(a.m, nullptr));
  EXPECT_EQ(a.mp->wire.size(), 1u);

  const uint8_t* mixed[] = {good.bytes, empty.bytes, good.bytes, tooLong.bytes};
  uint32_t accepted = 0;
  // Sorted: the accepted ones go out as one chain, the request fails.
  a.mp->wireLists.clear();
  EXPECT_EQ(SendRecordsToAdapter(a.m, mixed, 4, &accepted), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(accepted, 2u);
  // Unsorted: succeeds with the count that went out.
  EXPECT_EQ(SendRecordsUnsorted(mixed, 4, &accepted), STATUS_SUCCESS);
  EXPECT_EQ(accepted, 2u);
  const uint8_t* none[] = {empty.bytes, tooLong.bytes};
  // Here each record names a running adapter and is refused, which fails the request. Records
  // without an adapter are skipped instead, so the request with only stale ones further down
  // succeeds with a count of 0.
  EXPECT_EQ(SendRecordsUnsorted(none, 2, &accepted), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(IndicateRecordsToStack(a.m, none, 2, &accepted), STATUS_UNSUCCESSFUL);
  // A record naming no running adapter is skipped.
  UserRecord stale;
  // Changes only the upper half of the handle, which gives a value that differs from the live one
  // and must not be found.
  stale.Set(a.handle + (uint64_t(1) << 32), frame, uint32_t(frame.size()));
  const uint8_t* withStale[] = {stale.bytes, good.bytes};
  EXPECT_EQ(SendRecordsUnsorted(withStale, 2, &accepted), STATUS_SUCCESS);
  EXPECT_EQ(accepted, 1u);
  // Records that all name no adapter: nothing refused, nothing sent.
  const uint8_t* onlyStale[] = {stale.bytes, stale.bytes};
  EXPECT_EQ(SendRecordsUnsorted(onlyStale, 2, &accepted), STATUS_SUCCESS);
  EXPECT_EQ(accepted, 0u);
  // One from the single send, two from the sorted request, two from the unsorted one and one from
  // the request with a stale record.
  EXPECT_EQ(a.mp->wire.size(), 1u + 2 + 2 + 1);
  EXPECT_EQ(CountersOf(a.m).outstandingSends, 0);
  EXPECT_EQ(CountersOf(a.m).requestReferences, 0);
}

// Sends 34 records to 33 adapters in one request. Records 0 to 31 fill the 32 places, record 32
// needs a 33rd and is refused, and record 33 goes to adapter 0, which already has a place. That
// makes 33 accepted.
TEST_F(Driver, UnsortedRequestHoldsAtMost32Adapters) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  std::vector<Adapter*> as;
  for (int i = 0; i < 33; i++) as.push_back(&Attach());
  std::vector<UserRecord> recs(34);
  std::vector<const uint8_t*> ptrs;
  for (int i = 0; i < 34; i++) {
    Adapter* x = as[i < 33 ? i : 0];
    auto f = EthernetFrame(kPeer, x->mac, 0x0800, 40, uint8_t(i));
    recs[i].Set(x->handle, f, uint32_t(f.size()));
    ptrs.push_back(recs[i].bytes);
  }
  uint32_t accepted = 0;
  EXPECT_EQ(SendRecordsUnsorted(ptrs.data(), 34, &accepted), STATUS_SUCCESS);
  EXPECT_EQ(accepted, 33u);  // the 33rd adapter's record is refused; adapter 0's second is not
  EXPECT_EQ(as[0]->mp->wire.size(), 2u);
  EXPECT_EQ(as[0]->mp->wireLists.size(), 2u);
  EXPECT_TRUE(as[32]->mp->wire.empty());
  // The references the request took on its adapters must all be gone, or those modules could not
  // be paused.
  for (Adapter* x : as) EXPECT_EQ(CountersOf(x->m).requestReferences, 0);
}

// ---- Installation text.

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Install, TextsMatchGoldenFiles) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {{"velkor_lwf.inf", InfText()}, {"velkor_version.rc", VersionResourceText()}};
  for (const auto& c : cases) {
    std::string path = std::string(VELKOR_LWF_TESTDATA) + "/" + c.file;
    // With the variable set, the golden file is rewritten before the comparison. The temporary
    // stream closes at the end of the statement, so ReadFile already sees the new content.
    if (std::getenv("VELKOR_UPDATE_GOLDEN")) std::ofstream(path) << c.text;
    EXPECT_EQ(c.text, ReadFile(path)) << c.file;
  }
}

}  // namespace
}  // namespace velkor::lwf
