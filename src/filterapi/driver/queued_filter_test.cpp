// The queued filter over the in-process driver with two fake adapters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "filterapi/driver/queued_filter.h"
#include "lwf/control_test_fixture.h"
#include "lwf/ndis/registry.h"

namespace velkor::filterapi::driver {
namespace {

using lwf::testing::Bytes;
using lwf::testing::Udp;
using lwf::testing::V4;
using Frames = std::vector<Bytes>;

// The fake adapter, safe to read while the filter's writers call it.
class LockedMiniport : public lwf::testing::FakeMiniport {
 public:
  void SendToWire(lwf::ndis::NET_BUFFER_LIST* l, lwf::ndis::NDIS_PORT_NUMBER p, uint32_t f) override {
    std::lock_guard lock(mu);
    FakeMiniport::SendToWire(l, p, f);
  }
  void IndicateToProtocols(lwf::ndis::NET_BUFFER_LIST* l, lwf::ndis::NDIS_PORT_NUMBER p, uint32_t c,
                           uint32_t f) override {
    std::lock_guard lock(mu);
    FakeMiniport::IndicateToProtocols(l, p, c, f);
  }
  // Copies both lists under one lock, so they belong to the same moment and a test can search them
  // while the writers go on.
  std::pair<Frames, Frames> Seen() {
    std::lock_guard lock(mu);
    return {wire, up};
  }
  std::mutex mu;
};

// Bounded wait for something the workers do.
template <class P>
bool Eventually(P pred) {
  // At 1 ms or more a turn this waits about five seconds at least before it gives up, and the
  // final call counts a success that came during the last sleep.
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Two locked adapters on a loaded driver, opened through one FilterApi. The tests hold them in
// order of attachment, but list_ has the newest first: adapters_[0] and mps_[0] are position 1 in
// Mode and Queue, adapters_[1] is position 0.
class Queued : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // Room for a burst of 2,000 queued records.
    ASSERT_TRUE(lwf::ndis::RegistrySetDword(lwf::testing::kParamsKey, "PoolSize", 2));
    Load();
    for (int i = 0; i < 2; i++) AttachLocked();
    auto a = FilterApi::NewFilterApi();
    ASSERT_TRUE(a.Ok());
    api_ = *a;
    list_ = *api_->GetTcpipBoundAdaptersInfo();
  }
  void TearDown() override {
    filter_.reset();
    api_.reset();
    Control::TearDown();
  }
  void AttachLocked() {
    auto a = std::make_unique<Adapter>();
    auto mp = std::make_unique<LockedMiniport>();
    mps_.push_back(mp.get());
    a->mp = std::move(mp);
    lwf::ndis::NDIS_FILTER_ATTACH_PARAMETERS p;
    // adapters_ grows at the end of the function, so the first adapter gets digit 0 and last
    // address byte 1, the second digit 1 and byte 2. One digit is enough for ten adapters.
    names_.push_back(u"\\DEVICE\\{0000000" + std::u16string(1, char16_t(u'0' + adapters_.size())) + u"}");
    const std::u16string& n = names_.back();
    p.BaseMiniportName = {uint16_t(n.size() * 2), uint16_t(n.size() * 2), const_cast<char16_t*>(n.data())};
    p.MiniportMediaType = lwf::ndis::NdisMedium802_3;
    p.MtuSize = 1500;
    p.CurrentMacAddress[5] = uint8_t(adapters_.size() + 1);
    lwf::ndis::NDIS_STATUS s;
    a->mp->binding = lwf::ndis::BindAdapter(&p, a->mp.get(), &s);
    ASSERT_EQ(s, lwf::ndis::NDIS_STATUS_SUCCESS);
    Bytes l(lwf::records::kTcpAdapterListSize);
    lwf::BuildAdapterList(l.data());
    // The list is rebuilt after the bind and starts with the newest adapter, so its first handle
    // is the one just attached.
    a->handle = lwf::records::Get64(&l[lwf::records::kTalHandles]);
    adapters_.push_back(std::move(a));
  }
  void Make(PacketFilterFunc in, PacketFilterFunc out) {
    auto f = QueuedMultiInterfacePacketFilter::NewQueuedMultiInterfacePacketFilter(runtime::Background(), api_, list_,
                                                                                   std::move(in), std::move(out));
    ASSERT_TRUE(f.Ok());
    filter_ = std::move(f).Value();
  }
  // By position in the adapter list (the newest adapter first).
  uint32_t Mode(int position) {
    // GetAdapterMode writes Flags on success only, so a failed call shows as 99 and cannot pass
    // for mode 0.
    AdapterMode m{list_.AdapterHandle[position], 99};
    EXPECT_FALSE(api_->GetAdapterMode(&m));
    return m.Flags;
  }
  uint32_t Queue(int position) {
    uint32_t n = 99;
    EXPECT_FALSE(api_->GetAdapterPacketQueueSize(list_.AdapterHandle[position], &n));
    return n;
  }
  // The verdict rides in the UDP source port: 4000 + verdict.
  static Bytes Frame(uint16_t sport, uint16_t dport = 53) {
    return V4("10.0.0.1", "10.0.0.2", 17, Udp(sport, dport));
  }
  // The port follows 14 bytes of Ethernet header and 20 of IPv4 header, high byte first: 4002
  // arrives as 0x0F, 0xA2, and 0x0F << 8 | 0xA2 is 4002 again.
  static uint16_t SourcePort(const IntermediateBuffer& r) { return uint16_t(r.Buffer()[34] << 8 | r.Buffer()[35]); }

  std::shared_ptr<FilterApi> api_;
  TcpAdapterList list_;
  std::unique_ptr<QueuedMultiInterfacePacketFilter> filter_;
  std::vector<LockedMiniport*> mps_;
  // A deque, since push_back leaves earlier strings in place and BaseMiniportName points into
  // them; a vector could move them when it grows.
  std::deque<std::u16string> names_;
};

// The mode follows from which packet functions are given: incoming adds 2, outgoing adds 1, so
// both give 3. The second half follows the list of filtered names through starts, stops and edits.
TEST_F(Queued, ModesAndSelections) {
  PacketFilterFunc fn = [](Handle, IntermediateBuffer&) { return std::pair<uint32_t, std::optional<Handle>>{0, {}}; };
  struct Case {
    bool in, out;
    uint32_t mode;
  } cases[] = {{true, true, 3}, {true, false, 2}, {false, true, 1}};
  for (const auto& c : cases) {
    Make(c.in ? fn : nullptr, c.out ? fn : nullptr);
    ASSERT_NE(filter_->GetInterfaceList()[0]->InternalName, filter_->GetInterfaceList()[1]->InternalName);
    ASSERT_FALSE(filter_->StartFilter({}));
    EXPECT_EQ(Mode(0), c.mode);
    EXPECT_EQ(Mode(1), c.mode);
    EXPECT_EQ(filter_->StartFilter({}).Text(), "filter is not stopped");
    EXPECT_EQ(filter_->Reconfigure().Text(), "filter is not stopped");
    ASSERT_FALSE(filter_->Close());
    EXPECT_EQ(Mode(0), 0u);
    EXPECT_EQ(filter_->Close().Text(), "filter is not running");
  }
  // Positions pick adapters, repeated ones twice; a list made already wins.
  Make(nullptr, fn);
  const std::string second = filter_->GetInterfaceList()[1]->InternalName;
  ASSERT_EQ(second.size(), 256u);
  ASSERT_FALSE(filter_->StartFilter({1, 1}));
  EXPECT_EQ(filter_->GetFilteredAdapters(), (std::vector<std::string>{second, second}));
  EXPECT_EQ(Mode(0), 0u);
  EXPECT_EQ(Mode(1), 1u);
  ASSERT_FALSE(filter_->Close());
  // The list outlives Close, so position 0 is ignored here and the adapter at position 1 is
  // diverted again.
  ASSERT_FALSE(filter_->StartFilter({0}));
  EXPECT_EQ(Mode(0), 0u);
  EXPECT_EQ(Mode(1), 1u);
  ASSERT_FALSE(filter_->Close());

  // One call takes out one entry: of the two equal names one is left, and an unknown name changes
  // nothing.
  filter_->UnfilterNetworkAdapter(second);
  filter_->UnfilterNetworkAdapter("absent");
  EXPECT_EQ(filter_->GetFilteredAdapters(), (std::vector<std::string>{second}));
  filter_->UnfilterNetworkAdapter(second);
  const std::string first = filter_->GetInterfaceList()[0]->InternalName;
  // Adding by name skips a name already listed, unlike the repeated positions above.
  filter_->FilterNetworkAdapter(first);
  filter_->FilterNetworkAdapter(first);
  EXPECT_EQ(filter_->GetFilteredAdapters(), (std::vector<std::string>{first}));
  ASSERT_FALSE(filter_->StartFilter({}));
  EXPECT_EQ(Mode(0), 1u);
  EXPECT_EQ(Mode(1), 0u);
  // An adapter that comes later follows the filter state.
  filter_->FilterNetworkAdapter(second);
  filter_->UpdateAdapters(list_);
  EXPECT_EQ(Mode(1), 1u);
  ASSERT_FALSE(filter_->Close());
  EXPECT_FALSE(filter_->Reconfigure());
}

// Sends nine frames through one decision function and looks where each came out. The source port
// and a destination port chosen by direction make each frame unique, so it can be found again by
// comparing bytes.
TEST_F(Queued, VerdictsByDirection) {
  const Handle b = adapters_[1]->handle;
  std::atomic<int> calls{0};
  auto decide = [&](Handle, IntermediateBuffer& r) -> std::pair<uint32_t, std::optional<Handle>> {
    calls++;
    uint16_t sport = SourcePort(r);
    // Verdict 0 keeps the direction while the handle changes the adapter, so this outgoing frame
    // must leave on the wire of the second adapter.
    if (sport == 4009) return {0, b};  // out through the other adapter
    return {uint32_t(sport - 4000), std::nullopt};
  };
  Make(decide, decide);
  ASSERT_FALSE(filter_->StartFilter({}));
  Adapter& a = *adapters_[0];
  struct Case {
    bool outgoing;
    uint16_t verdict;
    const char* where;  // "wire", "up", "b" or "" for nowhere
  } cases[] = {{true, 0, "wire"}, {true, 2, "up"}, {true, 1, ""},    {true, 5, ""},   {false, 0, "up"},
               {false, 2, "wire"}, {false, 1, ""}, {false, 5, ""},   {true, 9, "b"}};
  size_t expected = 0;
  for (const auto& c : cases) {
    Bytes f = Frame(4000 + c.verdict, c.outgoing ? 1 : 2);
    if (c.outgoing) Send(a, f);
    else Receive(a, f);
    expected += *c.where != 0;
  }
  auto total = [&] {
    auto [aw, au] = mps_[0]->Seen();
    auto [bw, bu] = mps_[1]->Seen();
    return aw.size() + au.size() + bw.size() + bu.size();
  };
  // Dropped frames leave no trace but the call count, and passed ones are sent after their call,
  // so the wait needs both numbers.
  ASSERT_TRUE(Eventually([&] { return calls.load() == int(std::size(cases)) && total() == expected; }))
      << calls.load() << " calls, " << total() << " frames";
  auto [aw, au] = mps_[0]->Seen();
  auto [bw, bu] = mps_[1]->Seen();
  for (const auto& c : cases) {
    Bytes f = Frame(4000 + c.verdict, c.outgoing ? 1 : 2);
    auto has = [&](const Frames& fs) { return std::find(fs.begin(), fs.end(), f) != fs.end(); };
    std::string where = has(aw) ? "wire" : has(au) ? "up" : has(bw) ? "b" : "";
    EXPECT_EQ(where, c.where) << (c.outgoing ? "outgoing " : "incoming ") << c.verdict;
  }
  // The lookup above does not search this list, so a frame sent up the wrong adapter is caught
  // here.
  EXPECT_TRUE(bu.empty());
  ASSERT_FALSE(filter_->Close());
  EXPECT_EQ(Mode(1), 0u);
  EXPECT_EQ(Queue(1), 0u);
}

// More queued than one read takes: the reader reads on without a new event.
TEST_F(Queued, BurstReadWhole) {
  std::atomic<int> calls{0};
  Make(nullptr, [&](Handle, IntermediateBuffer&) -> std::pair<uint32_t, std::optional<Handle>> {
    calls++;
    return {kVerdictDrop, std::nullopt};
  });
  Adapter& a = *adapters_[0];
  // With the adapter already redirecting and no event set yet, the next frames just pile up in the
  // driver. With the last one there are 2000, read as 512, 512, 512 and 464; a reader that took
  // one block per event would leave 1488.
  ASSERT_FALSE(api_->SetAdapterMode({a.handle, kModeSendRedirect}));
  for (int i = 0; i < 1999; i++) Send(a, Frame(uint16_t(i)));
  ASSERT_EQ(Queue(1), 1999u);
  ASSERT_FALSE(filter_->StartFilter({}));
  Send(a, Frame(9));  // the one event of the burst
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 2000; })) << calls.load();
  EXPECT_EQ(Queue(1), 0u);
  ASSERT_FALSE(filter_->Close());
  EXPECT_EQ(calls.load(), 2000);
}

// Close while the processor is inside a packet function: nothing of that
// block is processed further or sent, and the driver's queues are empty.
TEST_F(Queued, CloseStopsMidBlock) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  Make(nullptr, [&](Handle, IntermediateBuffer&) -> std::pair<uint32_t, std::optional<Handle>> {
    // The first call holds the processor inside the block until the test lets go, or until the
    // bounded wait runs out.
    if (calls++ == 0) Eventually([&] { return release.load(); });
    return {kVerdictPass, std::nullopt};
  });
  Adapter& a = *adapters_[0];
  ASSERT_FALSE(api_->SetAdapterMode({a.handle, kModeSendRedirect}));
  for (int i = 0; i < 10; i++) Send(a, Frame(uint16_t(i)));
  ASSERT_FALSE(filter_->StartFilter({}));
  Send(a, Frame(10));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  for (int i = 0; i < 5; i++) Send(a, Frame(uint16_t(20 + i)));  // queued behind the busy block
  std::thread closer([&] { EXPECT_FALSE(filter_->Close()); });
  // Releasing earlier would let the processor go on to the second record before the filter is
  // marked stopping, and the count of 1 would no longer hold.
  ASSERT_TRUE(Eventually([&] { return filter_->GetFilterState() == FilterStopping; }));
  release = true;
  closer.join();
  EXPECT_EQ(calls.load(), 1);
  // Even the record whose verdict was pass stays unsent, because its block does not reach a
  // writer.
  EXPECT_TRUE(mps_[0]->Seen().first.empty());
  EXPECT_EQ(Mode(1), 0u);
  EXPECT_EQ(Queue(1), 0u);
  // Stopped, the adapter passes traffic by itself; a new start works.
  Send(a, Frame(30));
  EXPECT_EQ(mps_[0]->Seen().first.size(), 1u);
  ASSERT_FALSE(filter_->StartFilter({}));
  Send(a, Frame(31));
  ASSERT_TRUE(Eventually([&] { return mps_[0]->Seen().first.size() == 2; }));
  ASSERT_FALSE(filter_->Close());
}

// A reader whose wait fails says so and returns the adapters to mode 0.
TEST_F(Queued, ReaderFailureIsReported) {
  Make(nullptr, [](Handle, IntermediateBuffer&) { return std::pair<uint32_t, std::optional<Handle>>{0, {}}; });
  std::atomic<int> failures{0};
  std::string text;
  filter_->OnReaderFailure([&](const Error& e) {
    // The plain string is written before the atomic count, and the test reads it after it has seen
    // the count at 1, so the two threads do not race.
    text = e.Text();
    failures++;
  });
  // Armed before the start so that the reader meets the failure, and set back to zeros at the end
  // for the tests that follow.
  system::FailEventsForTesting(1, 6);
  ASSERT_FALSE(filter_->StartFilter({}));
  ASSERT_TRUE(Eventually([&] { return failures.load() == 1; }));
  EXPECT_EQ(text, "the handle is invalid");
  EXPECT_EQ(Mode(0), 0u);
  EXPECT_EQ(Mode(1), 0u);
  filter_->UpdateAdapters(list_);  // no reader: nothing is diverted again
  EXPECT_EQ(Mode(0), 0u);
  ASSERT_FALSE(filter_->Close());
  system::FailEventsForTesting(0, 0);
}

}  // namespace
}  // namespace velkor::filterapi::driver
