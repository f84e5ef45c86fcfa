// Fast I/O sections through the control device: capacity, owner rules, the
// secondary bound, a busy reader, and the queues after the owner's close.
#include "lwf/control_test_fixture.h"

namespace velkor::lwf {
namespace {

using namespace ndis;
using namespace testing;
using records::Get32;

// Exercises section registration and record delivery with one adapter whose received frames are
// redirected to the client. Each test registers zeroed arena memory through the control device,
// pushes numbered frames and then compares the section's write count with the adapter's packet
// queue. A raised count means a record was stored, two zeros mean it was dropped, and a raised
// queue means fast I/O is off. A section holds the write word at offset 0, the reader word at 4
// and records from 8.
constexpr uint32_t kInit = 0x83002120, kAdd = 0x83002130;
constexpr uint32_t kRec = records::kIntermediateBufferSize;

class FastIo : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    // The filter has to be registered before an adapter is bound, or there is nothing to attach to
    // it.
    Load();
    a_ = &Attach();
    HANDLE h = Open();
    EXPECT_EQ(Io(h, 0x830020D4, Cat(U64(a_->handle), U32(MODE_RECV_REDIRECT)), 0).status, STATUS_SUCCESS);
    ev_ = CreateEventHandle();
    EXPECT_EQ(Io(h, 0x830020DC, Cat(U64(a_->handle), U64(ev_)), 0).status, STATUS_SUCCESS);
    control_ = h;  // keeps the mode while other handles come and go
  }
  void TearDown() override {
    CloseEventHandle(ev_);
    Control::TearDown();
  }
  uint8_t* Section(uint32_t size) {
    uint8_t* s = Alloc(size);
    // Zero in both header words means no records written and no reader active.
    std::memset(s, 0, size);
    return s;
  }
  // Address, size and a zero word, 16 bytes in all; the driver reads the first 12 and refuses
  // shorter input.
  static Bytes Req(const void* section, uint32_t size) {
    return Cat(U64(reinterpret_cast<uint64_t>(section)), Cat(U32(size), U32(0)));
  }
  // The low 16 bits are the count; bit 16 is set while the driver is copying a record.
  static uint32_t Written(const uint8_t* s) { return Get32(s) & 0xFFFF; }
  // Frame i carries the byte 0x40 + i throughout its payload, so a stored record shows which frame
  // it came from.
  void Capture(int n) {
    for (int i = 0; i < n; i++) Receive(*a_, Eth(0x0800, Bytes(46, uint8_t(0x40 + i))));
  }
  uint32_t Queued() { return GetAdapterPacketQueueSize(a_->m); }

  Adapter* a_ = nullptr;
  HANDLE control_ = 0;
  uint64_t ev_ = 0;
};

// Capacity is (size - 8) / record size, rounded down, and 0 below 8 bytes. One byte short of a
// record therefore gives 0, yet the section still registers and diverts the packets from the
// queue.
TEST_F(FastIo, CapacityEdges) {
  struct Case {
    const char* name;
    uint32_t size, written;
  } cases[] = {
      {"one record", 8 + kRec, 1},
      {"one byte short of one", 8 + kRec - 1, 0},
      {"header only", 8, 0},
      {"below the header", 4, 0},
      {"two records", 8 + 2 * kRec, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = Open();
    uint8_t* s = Section(c.size < 8 ? 8 : c.size);
    ASSERT_EQ(Io(h, kInit, Req(s, c.size), 0).status, STATUS_SUCCESS);
    // Clears a signal left by the previous case, so the check after Capture speaks for this round
    // alone.
    ConsumeEvent(ev_);
    Capture(3);
    EXPECT_TRUE(ConsumeEvent(ev_));
    if (c.size >= 8) EXPECT_EQ(Written(s), c.written);
    EXPECT_EQ(Queued(), 0u);  // what does not fit is dropped, not queued
    if (c.written > 0) {
      const uint8_t* r = s + 8;
      EXPECT_EQ(records::Get64(r), a_->handle);
      // The driver wipes the queue links before storing the handle over the first 8 bytes, so none
      // of its own pointers reach the client.
      EXPECT_EQ(records::Get64(r + 8), 0u);
      EXPECT_EQ(Get32(r + records::kIbLength), 60u);
      // Offset 14 is the first byte after the Ethernet header; 0x40 shows that the oldest frame
      // was kept and later ones dropped.
      EXPECT_EQ(r[records::kIbBuffer + 14], 0x40);
      EXPECT_EQ(Get32(r + records::kIbReserved), DECISION_REDIRECT);
    }
    // Closing the owner releases the section, which lets the next case register its own.
    Close(h);
  }
}

TEST_F(FastIo, OwnerRules) {
  HANDLE h1 = Open(), h2 = Open();
  uint8_t* s1 = Section(8 + kRec);
  uint8_t* s2 = Section(8 + kRec);
  ASSERT_EQ(Io(h1, kInit, Req(s1, 8 + kRec), 0).status, STATUS_SUCCESS);
  // Refused because slot 0 is already filled; the other handle below is turned away earlier, at
  // the owner check, with the same status.
  EXPECT_EQ(uint32_t(Io(h1, kInit, Req(s2, 8 + kRec), 0).status), uint32_t(kAddressExists));
  EXPECT_EQ(uint32_t(Io(h2, kInit, Req(s2, 8 + kRec), 0).status), uint32_t(kAddressExists));
  EXPECT_EQ(uint32_t(Io(h2, kAdd, Req(s2, 8 + kRec), 0).status), uint32_t(kAddressExists));
  // The owner's failed second registration left it the owner.
  ASSERT_EQ(Io(h1, kAdd, Req(s2, 8 + kRec), 0).status, STATUS_SUCCESS);

  // Another handle's close leaves the sections in place.
  Close(h2);
  // Sections fill in slot order: the first frame takes the only place in s1 and the second moves
  // on to s2.
  Capture(2);
  EXPECT_EQ(Written(s1), 1u);
  EXPECT_EQ(Written(s2), 1u);

  // The owner's close: packets are queued again, and a new owner may come.
  Close(h1);
  Capture(1);
  EXPECT_EQ(Queued(), 1u);
  // The count stays at 1 because a released section is no longer written.
  EXPECT_EQ(Written(s1), 1u);
  HANDLE h3 = Open();
  uint8_t* s3 = Section(8 + kRec);
  EXPECT_EQ(Io(h3, kInit, Req(s3, 8 + kRec), 0).status, STATUS_SUCCESS);
}

TEST_F(FastIo, SixteenthSecondaryIsRefused) {
  HANDLE owner = Open(), other = Open();
  std::vector<uint8_t*> s;
  for (int i = 0; i < 17; i++) s.push_back(Section(8 + kRec));
  ASSERT_EQ(Io(owner, kInit, Req(s[0], 8 + kRec), 0).status, STATUS_SUCCESS);
  // Refused adds of another handle take no slot.
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(uint32_t(Io(other, kAdd, Req(s[1], 8 + kRec), 0).status), uint32_t(kAddressExists));
  }
  for (int i = 1; i <= 15; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Io(owner, kAdd, Req(s[i], 8 + kRec), 0).status, STATUS_SUCCESS);
  }
  EXPECT_EQ(uint32_t(Io(owner, kAdd, Req(s[16], 8 + kRec), 0).status), uint32_t(kAddressExists));
  // Repeated to show that a refused add does not raise the secondary count.
  EXPECT_EQ(uint32_t(Io(owner, kAdd, Req(s[16], 8 + kRec), 0).status), uint32_t(kAddressExists));
  // Seventeen records: one per section, the last dropped.
  Capture(17);
  for (int i = 0; i < 16; i++) EXPECT_EQ(Written(s[i]), 1u) << i;
  EXPECT_EQ(Written(s[16]), 0u);
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(FastIo, BusyReaderIsSkipped) {
  HANDLE h = Open();
  uint8_t* s0 = Section(8 + kRec);
  uint8_t* s1 = Section(8 + kRec);
  ASSERT_EQ(Io(h, kInit, Req(s0, 8 + kRec), 0).status, STATUS_SUCCESS);
  records::Put32(s0 + 4, 1);  // the client reads section 0
  Capture(1);
  // The driver turns the reader's 1 into 2 as a sign that it came by, and leaves the write count
  // alone. With no other section to take it, the record is dropped.
  EXPECT_EQ(Get32(s0 + 4), 2u);
  EXPECT_EQ(Written(s0), 0u);
  EXPECT_EQ(Queued(), 0u);

  ASSERT_EQ(Io(h, kAdd, Req(s1, 8 + kRec), 0).status, STATUS_SUCCESS);
  // Set back to 1 so that the 2 checked below must come from this second capture.
  records::Put32(s0 + 4, 1);
  Capture(1);
  EXPECT_EQ(Get32(s0 + 4), 2u);
  EXPECT_EQ(Written(s1), 1u);

  // The reader done and the count taken back: section 0 takes records again.
  records::Put32(s0 + 4, 0);
  Capture(1);
  // Slot 0 is tried first again, and s1 is already full.
  EXPECT_EQ(Written(s0), 1u);
}

// Registration claims ownership before it maps the section, so each failure must give the claim
// back. The last request, from a second handle, succeeds only if none of the four left an owner
// behind.
TEST_F(FastIo, BadSectionsLeaveNoOwner) {
  HANDLE h1 = Open(), h2 = Open();
  UserRecord outside;
  struct Case {
    const char* name;
    Bytes in;
    NTSTATUS status;
  } cases[] = {
      {"unregistered memory", Req(outside.bytes, 8 + kRec), STATUS_ACCESS_VIOLATION},
      {"past the arena", Req(arena_.data() + arena_.size() - 8, 8 + kRec), STATUS_ACCESS_VIOLATION},
      {"null", Req(nullptr, 8 + kRec), STATUS_ACCESS_VIOLATION},
      {"misaligned", Req(Section(16 + kRec) + 1, 8 + kRec), STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uint32_t(Io(h1, kInit, c.in, 0).status), uint32_t(c.status));
  }
  uint8_t* s = Section(8 + kRec);
  EXPECT_EQ(Io(h2, kInit, Req(s, 8 + kRec), 0).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace velkor::lwf
