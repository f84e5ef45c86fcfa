/*
 * Runs NetworkAdapter against the in-process driver with a fake adapter. One test follows an
 * adapter with its own event from mode change through a queued packet to Close, then checks an
 * unknown handle and an event shared with the caller.
 */
#include <gtest/gtest.h>

#include "filterapi/netlib/network_adapter.h"
#include "lwf/control_test_fixture.h"

namespace velkor::filterapi::netlib {
namespace {

class Adapters : public lwf::testing::Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    Load();
    api_ = *FilterApi::NewFilterApi();
  }
  void TearDown() override {
    // The FilterApi reference is dropped before the base fixture takes the driver down.
    api_.reset();
    Control::TearDown();
  }
  std::shared_ptr<FilterApi> api_;
};

TEST_F(Adapters, ModesEventsAndClose) {
  auto& fake = Attach();
  auto a = NetworkAdapter::NewNetworkAdapter(api_, "\\DEVICE\\{X}", "x", 0, 1500, nullptr, fake.handle, {2, 0, 0, 0, 0, 1});
  ASSERT_TRUE(a.Ok());
  auto& ad = **a;
  EXPECT_EQ(ad.NdisWan, NdisWanNone);
  EXPECT_EQ(ad.WaitEvent(0).first, system::kWaitTimeout);
  EXPECT_FALSE(ad.SetMode(3));
  EXPECT_EQ(ad.GetMode().Flags, 3u);
  EXPECT_FALSE(ad.SetPacketEvent());
  Send(fake, lwf::testing::V4("10.0.0.1", "10.0.0.2", 17, lwf::testing::Udp(1, 2)));
  EXPECT_EQ(ad.WaitEvent(0).first, system::kWaitObject0);
  // The event is manual-reset and would stay set, so it is cleared here; the successful wait after
  // Close then proves that Close signalled it.
  EXPECT_FALSE(ad.ResetEvent());
  uint32_t queued = 0;
  EXPECT_FALSE(api_->GetAdapterPacketQueueSize(fake.handle, &queued));
  EXPECT_EQ(queued, 1u);
  // Close: the event set (a waiting reader wakes), mode 0, queue flushed.
  ad.Close();
  EXPECT_EQ(ad.WaitEvent(0).first, system::kWaitObject0);
  // GetMode reads the driver's value, while the next line checks the adapter's own copy.
  EXPECT_EQ(ad.GetMode().Flags, 0u);
  EXPECT_EQ(ad.CurrentMode.Flags, 0u);
  EXPECT_FALSE(api_->GetAdapterPacketQueueSize(fake.handle, &queued));
  EXPECT_EQ(queued, 0u);
  EXPECT_FALSE(ad.ResetPacketEvent());

  // A handle the driver does not know reads as mode 0; a shared event is the
  // holder's.
  auto shared = SafeEvent::Create(true, false);
  // No attached adapter has handle 0x99, yet construction succeeds because it sends nothing to the
  // driver.
  auto b = NetworkAdapter::NewNetworkAdapter(api_, "\\DEVICE\\NDISWANBH", "", 0, 0, shared.Get(), 0x99, {});
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ((*b)->NdisWan, NdisWanBH);
  EXPECT_EQ((*b)->GetMode().Flags, 0u);
  EXPECT_EQ((*b)->GetMode().AdapterHandle, 0x99u);
  EXPECT_FALSE((*b)->SignalEvent());
  EXPECT_EQ(shared.Wait(0).first, system::kWaitObject0);
  // Destroying the adapter must leave the borrowed event open.
  b->reset();
  EXPECT_TRUE(shared.IsValid());
  (void)shared.Close();
  EXPECT_EQ(NetworkAdapter::NewNetworkAdapter(api_, "\\DEVICE\\NDISWANIPV6", "", 0, 0, nullptr, 1, {}).Value()->NdisWan,
            NdisWanIP);
}

}  // namespace
}  // namespace velkor::filterapi::netlib
