// The control device as a client sees it: the request table, handles and the
// last close, events, caller addresses, and client OID requests.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lwf/control_test_fixture.h"

namespace velkor::lwf {
namespace {

using namespace ndis;
using namespace testing;
using records::Get32;

// Written out as a number and not taken from the records constants, so that a change of the record
// layout shows up here as a failure.
constexpr uint32_t kRasLinksBytes = 530436;

// Walks the rows through one handle and one adapter. State carries over from row to row, so
// moving, adding or removing a row can change what later rows and the final checks expect.
TEST_F(Control, RequestTable) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  // The stale handle differs from the live one only in bit 40, so a lookup that compared just the
  // low 32 bits would wrongly accept it.
  const uint64_t ad = a.handle, stale = a.handle ^ (uint64_t(1) << 40);
  uint64_t ev = CreateEventHandle();
  uint8_t* rec = Record(ad, Eth(0x0800, Bytes(46, 1)));
  UserRecord outside;  // caller memory the caller never registered
  uint8_t* array = Alloc(8);
  records::Put64(array, reinterpret_cast<uint64_t>(rec));
  // Address, count and 20 spare bytes make 32 bytes of input, more than the 12 that the request
  // needs.
  Bytes unsorted = Cat(U64(reinterpret_cast<uint64_t>(array)), Cat(U32(1), Bytes(20, 0)));
  Bytes unsortedOutside = Cat(U64(reinterpret_cast<uint64_t>(&outside)), Cat(U32(1), Bytes(20, 0)));
  Bytes rule = RuleBytes(Rule(2));
  Bytes table1 = Cat(Cat(U32(1), U32(0)), rule);
  Bytes table0 = Cat(Cat(U32(0), U32(0)), rule);
  // Claims two rules but carries one, so the count has to be checked against the input length.
  Bytes table2Short = Cat(Cat(U32(2), U32(0)), rule);

  // in is the request, out the size of the output buffer, and returned the byte count the driver
  // must report, which may be less than out: the queue size row offers 8 and gets 4.
  struct Row {
    const char* name;
    uint32_t code;
    Bytes in;
    uint32_t out;
    NTSTATUS status;
    uint32_t returned;
  };
  const NTSTATUS OK = STATUS_SUCCESS, BAD = STATUS_INVALID_PARAMETER;
  // Many rows come in pairs, one a byte short of the minimum and one just long enough. That pins
  // each limit from both sides: 191 bytes are refused for a one-rule table and 192 accepted.
  const Row rows[] = {
      {"GetVersion 3", 0x830020C0, {}, 3, BAD, 0},
      {"GetVersion 4", 0x830020C0, {}, 4, OK, 4},
      {"adapter list short", 0x830020C4, {}, 8835, BAD, 0},
      {"adapter list", 0x830020C4, {}, 8836, OK, 8836},
      {"send short", 0x830020C8, Bytes(15, 0), 0, BAD, 0},
      {"send", 0x830020C8, Ether(ad, rec), 0, OK, 0},
      {"send stale handle", 0x830020C8, Ether(stale, rec), 0, BAD, 0},
      {"send unregistered record", 0x830020C8, Ether(ad, &outside), 0, BAD, 0},
      {"send up", 0x830020CC, Ether(ad, rec), 0, OK, 0},
      {"read empty queue", 0x830020D0, Ether(ad, rec), 16, BAD, 0},
      {"mode short", 0x830020D4, Bytes(11, 0), 0, BAD, 0},
      {"mode", 0x830020D4, Cat(U64(ad), U32(3)), 0, OK, 0},
      {"flush short", 0x830020D8, Bytes(7, 0), 0, BAD, 0},
      {"flush", 0x830020D8, U64(ad), 0, OK, 0},
      {"packet event bad handle", 0x830020DC, Cat(U64(ad), U64(0x7777)), 0, BAD, 0},
      {"packet event", 0x830020DC, Cat(U64(ad), U64(ev)), 0, OK, 0},
      {"WAN event", 0x830020E8, U64(ev), 0, OK, 0},
      {"list event short", 0x830020EC, Bytes(7, 0), 0, BAD, 0},
      {"list event", 0x830020EC, U64(ev), 0, OK, 0},
      {"queue size out 3", 0x830020F0, U64(ad), 3, BAD, 0},
      {"queue size", 0x830020F0, U64(ad), 8, OK, 4},
      {"get mode", 0x830020F4, Cat(U64(ad), U32(0)), 12, OK, 12},
      {"get mode stale handle", 0x830020F4, Cat(U64(stale), U32(0)), 12, BAD, 0},
      {"table short", 0x830020F8, Bytes(191, 0), 0, BAD, 0},
      {"table size 0", 0x830020F8, table0, 0, BAD, 0},
      {"table size 2 with one", 0x830020F8, table2Short, 0, BAD, 0},
      {"table", 0x830020F8, table1, 0, OK, 0},
      {"table size", 0x83002100, {}, 4, OK, 4},
      {"read table short", 0x83002104, {}, 191, BAD, 0},
      {"read table", 0x83002104, {}, 192, OK, 192},
      {"reset table", 0x830020FC, {}, 0, OK, 0},
      {"read empty table, no buffer", 0x83002104, {}, 0, OK, 0},
      {"read empty table", 0x83002108, {}, 4, OK, 4},
      {"RAS links short", 0x8300210C, U64(ad), kRasLinksBytes - 1, BAD, 0},
      {"RAS links", 0x8300210C, U64(ad), kRasLinksBytes, OK, kRasLinksBytes},
      {"multi send short", 0x83002110, Bytes(23, 0), 0, BAD, 0},
      {"multi send count past input", 0x83002110, Cat(Cat(U64(ad), U32(2)), Cat(U32(0), U64(0))), 0, BAD, 0},
      {"multi send", 0x83002110, Multi(ad, {rec}), 0, OK, 0},
      {"multi send refused record", 0x83002114, Multi(ad, {rec, outside.bytes}), 0, BAD, 0},
      {"filter-change event", 0x8300211C, Cat(U64(ad), U64(ev)), 0, OK, 0},
      {"unsorted short", 0x83002124, Bytes(11, 0), 12, BAD, 0},
      {"unsorted read empty", 0x83002124, unsorted, 12, BAD, 0},
      {"unsorted unregistered array", 0x83002128, unsortedOutside, 12, BAD, 0},
      {"unsorted send", 0x83002128, unsorted, 12, OK, 12},
      {"unsorted up", 0x8300212C, unsorted, 12, OK, 12},
      {"pool size", 0x83002134, {}, 4, OK, 4},
      {"add front short", 0x83002138, Bytes(183, 0), 0, BAD, 0},
      {"add front", 0x83002138, rule, 0, OK, 0},
      {"add back", 0x8300213C, rule, 0, OK, 0},
      {"remove past count", 0x83002140, U32(2), 0, BAD, 0},
      {"remove", 0x83002140, U32(1), 0, OK, 0},
      {"insert short", 0x83002148, Bytes(187, 0), 0, BAD, 0},
      {"insert at count + 1", 0x83002148, Cat(U32(2), rule), 0, BAD, 0},
      {"insert at count", 0x83002148, Cat(U32(1), rule), 0, OK, 0},
      {"insert first", 0x83002148, Cat(U32(0), rule), 0, OK, 0},
      {"flow cache", 0x8300214C, U32(1), 0, OK, 0},
      {"fragment cache short", 0x83002150, Bytes(3, 0), 0, BAD, 0},
      {"fragment cache", 0x83002150, U32(1), 0, OK, 0},
      {"function 0x851", 0x83002144, Bytes(16, 0), 16, BAD, 0},
      {"other device type", 0x84002000, Bytes(16, 0), 16, BAD, 0},
      {"fast I/O short", 0x83002120, Bytes(11, 0), 0, BAD, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reply rep = Io(h, r.code, r.in, r.out);
    EXPECT_EQ(uint32_t(rep.status), uint32_t(r.status));
    EXPECT_EQ(rep.returned, r.returned);
    // The reply buffer is expected to hold 0xEE in every byte unless the driver wrote to it, so a
    // refused request must leave all of it alone.
    if (r.status == BAD) {
      EXPECT_EQ(rep.out, Bytes(r.out, 0xEE));  // no output reaches the caller
    }
  }
  // The rows compare only status and size; these requests look at the values.
  EXPECT_EQ(Get32(Io(h, 0x830020C0, {}, 4).out.data()), 0x06013000u);
  // The rule count after the rows: the reset leaves 0, the two adds make 2, removing index 1
  // leaves 1, and the inserts at 1 and at 0 make 3. The refused remove and insert change nothing.
  EXPECT_EQ(Get32(Io(h, 0x83002100, {}, 4).out.data()), 3u);
  EXPECT_EQ(Get32(Io(h, 0x83002134, {}, 4).out.data()), 2048u);
  // The mode follows the 8-byte handle, and 3 is what the mode row set; no later row changes it.
  EXPECT_EQ(Get32(Io(h, 0x830020F4, Cat(U64(ad), U32(0)), 12).out.data() + 8), 3u);
  Close(h);
  CloseEventHandle(ev);
}

// Calls the dispatch routine directly with a hand-made IRP whose FileObject is never set. The code
// and the 4-byte output would be enough for GetVersion, so the absent file object is the only
// reason to fail.
TEST_F(Control, RequestWithoutFileObjectIsUnsuccessful) {
  Load();
  DEVICE_OBJECT* dev = FindDevice(u"\\\\.\\VELKOR");
  ASSERT_NE(dev, nullptr);
  uint8_t buf[4];
  IRP irp;
  irp.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.IoControlCode = 0x830020C0;
  irp.SystemBuffer = buf;
  irp.OutputBufferLength = 4;
  EXPECT_EQ(dev->MajorFunction[IRP_MJ_DEVICE_CONTROL](dev, &irp), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(irp.Information, 0u);
  EXPECT_EQ(CreateFile(u"\\\\.\\NOTHERE"), INVALID_HANDLE_VALUE);
  // The bare name without its device prefix must not open the device either.
  EXPECT_EQ(CreateFile(u"VELKOR"), INVALID_HANDLE_VALUE);
}

TEST_F(Control, ReadingQueuedRecords) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  // Redirect mode is what makes received frames wait in the adapter queue for the client to read.
  ASSERT_EQ(Io(h, 0x830020D4, Cat(U64(a.handle), U32(MODE_RECV_REDIRECT)), 0).status, STATUS_SUCCESS);
  std::vector<const uint8_t*> recs;
  // Three buffers for the two frames that arrive later, so the read has to succeed with a partial
  // count.
  for (int i = 0; i < 3; i++) recs.push_back(Alloc(records::kIntermediateBufferSize));

  // Empty queue: the request fails and the caller's PacketsSuccess stays.
  Bytes req = Multi(a.handle, recs);
  // 0x55 is no count this test could produce, so the 2 found after the second read must have been
  // written by the driver.
  records::Put32(&req[records::kEmrSuccess], 0x55);
  Reply r = Io(h, 0x83002118, req);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(r.returned, 0u);

  // The payload byte is the frame's index, which lets the checks below tell the frames apart.
  for (int i = 0; i < 2; i++) Receive(a, Eth(0x0800, Bytes(46, uint8_t(i))));
  r = Io(h, 0x83002118, req);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // ReadPackets returns the whole request, not just the records filled.
  EXPECT_EQ(r.returned, req.size());
  EXPECT_EQ(Get32(&r.out[records::kEmrSuccess]), 2u);
  // A 14-byte Ethernet header and 46 bytes of payload make 60. Offset 14 is then the first payload
  // byte, and finding 1 in the second record shows that arrival order is kept.
  EXPECT_EQ(records::Get32(recs[1] + records::kIbLength), 60u);
  EXPECT_EQ(recs[1][records::kIbBuffer + 14], 1);
  EXPECT_EQ(records::Get32(recs[0] + records::kIbDeviceFlags), records::kPacketFlagOnReceive);

  // A bad record address fails the read and loses nothing.
  Receive(a, Eth(0x0800, Bytes(46, 9)));
  UserRecord outside;
  // ReadPacket probes the address before it takes a record off the queue, so the frame is still
  // counted afterwards and the next read gets the same one, marked 9.
  EXPECT_EQ(Io(h, 0x830020D0, Ether(a.handle, outside.bytes), 16).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Get32(Io(h, 0x830020F0, U64(a.handle), 4).out.data()), 1u);
  uint8_t* one = Alloc(records::kIntermediateBufferSize);
  EXPECT_EQ(Io(h, 0x830020D0, Ether(a.handle, one), 16).status, STATUS_SUCCESS);
  EXPECT_EQ(one[records::kIbBuffer + 14], 9);
}

TEST_F(Control, LastCloseResetsModesQueuesEventsAndTable) {
  // Has to be set before Load for the driver to start with it. Listen differs from the redirect
  // mode set below, so the last check shows a return to the configured mode.
  ASSERT_TRUE(RegistrySetDword(kParamsKey, "StartupMode", MODE_RECV_LISTEN));
  Load();
  Adapter& a = Attach();
  HANDLE h1 = Open(), h2 = Open();
  uint64_t pe = CreateEventHandle(), we = CreateEventHandle();
  // Taken while both event handles are open. Closing them below must not lower the number, because
  // the driver's references keep the events alive.
  const int64_t live = LiveEvents();
  ASSERT_EQ(Io(h1, 0x830020D4, Cat(U64(a.handle), U32(MODE_RECV_REDIRECT)), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(Io(h1, 0x830020DC, Cat(U64(a.handle), U64(pe)), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(Io(h1, 0x830020E8, U64(we), 0).status, STATUS_SUCCESS);
  ASSERT_EQ(Io(h1, 0x8300213C, RuleBytes(Rule(3)), 0).status, STATUS_SUCCESS);
  Receive(a, Eth(0x0800, Bytes(46, 0)));
  CloseEventHandle(pe);
  CloseEventHandle(we);
  EXPECT_EQ(LiveEvents(), live);  // the driver holds both

  // One handle is still open, so mode, queue and rules must all survive this close.
  Close(h1);
  EXPECT_EQ(GetAdapterMode(a.m), MODE_RECV_REDIRECT);
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 1u);
  EXPECT_EQ(Get32(Io(h2, 0x83002100, {}, 4).out.data()), 1u);

  // The count reaches 0 here, which runs ResetAllAdapters and StaticFiltersReset.
  Close(h2);
  EXPECT_EQ(GetAdapterMode(a.m), MODE_RECV_LISTEN);
  EXPECT_EQ(GetAdapterPacketQueueSize(a.m), 0u);
  EXPECT_EQ(LiveEvents(), live - 1);  // the packet event is released, the WAN event stays
  // The table can only be queried through an open handle, so a new one is needed to see that the
  // rules are gone.
  HANDLE h3 = Open();
  EXPECT_EQ(Get32(Io(h3, 0x83002100, {}, 4).out.data()), 0u);
}

// Puts the four event slots through the same steps and follows ownership by the number of live
// events, which drops only when the last reference to an event goes.
TEST_F(Control, EventsAreReferencedUntilReplaced) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  // The first two slots belong to an adapter, so their input starts with its handle; the other two
  // are global and take the event handle alone.
  struct Slot {
    const char* name;
    std::function<Bytes(uint64_t)> in;
    uint32_t code;
  } slots[] = {
      {"packet", [&](uint64_t e) { return Cat(U64(a.handle), U64(e)); }, 0x830020DC},
      {"filter change", [&](uint64_t e) { return Cat(U64(a.handle), U64(e)); }, 0x8300211C},
      {"WAN", [](uint64_t e) { return U64(e); }, 0x830020E8},
      {"adapter list", [](uint64_t e) { return U64(e); }, 0x830020EC},
  };
  for (const auto& s : slots) {
    SCOPED_TRACE(s.name);
    const int64_t base = LiveEvents();
    uint64_t e1 = CreateEventHandle(), e2 = CreateEventHandle();
    ASSERT_EQ(Io(h, s.code, s.in(e1), 0).status, STATUS_SUCCESS);
    CloseEventHandle(e1);
    // Two are alive: the first only through the slot, as its handle is closed, and the second
    // through its own handle.
    EXPECT_EQ(LiveEvents(), base + 2);
    ASSERT_EQ(Io(h, s.code, s.in(e2), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(LiveEvents(), base + 1);  // the first is released
    CloseEventHandle(e2);
    EXPECT_EQ(LiveEvents(), base + 1);  // the slot holds the second
    // A handle that cannot be referenced fails and leaves the slot empty.
    EXPECT_EQ(Io(h, s.code, s.in(0x7777), 0).status, STATUS_INVALID_PARAMETER);
    // The failed call has still released the second event, which brings the number back to where
    // it started.
    EXPECT_EQ(LiveEvents(), base);
    // Handle 0 is a valid way to clear a slot, and clearing one that is already empty succeeds as
    // well.
    ASSERT_EQ(Io(h, s.code, s.in(0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(LiveEvents(), base);
  }
}

// PacketOidData: adapter, OID, data length, data.
Bytes OidData(uint64_t adapter, uint32_t oid, const Bytes& data) {
  Bytes b(16);
  records::Put64(b.data(), adapter);
  records::Put32(&b[8], oid);
  records::Put32(&b[12], uint32_t(data.size()));
  return Cat(b, data);
}

// Covers an answered query, requests refused for their form, and a failure that comes from the
// adapter itself.
TEST_F(Control, ClientOidRequestsReachTheAdapter) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  // Plays the adapter: it answers a single OID and fails all others, which the last check in this
  // test relies on.
  a.mp->onOid = [](NDIS_OID_REQUEST* r) {
    if (r->Oid != 0x01010101) return NDIS_STATUS_FAILURE;  // permanent address
    const uint8_t mac[6] = {2, 1, 2, 3, 4, 5};
    std::memcpy(r->InformationBuffer, mac, 6);
    r->BytesWritten = 6;
    return NDIS_STATUS_SUCCESS;
  };
  Bytes q = OidData(a.handle, 0x01010101, Bytes(6, 0));
  ASSERT_EQ(q.size(), 22u);
  Reply r = Io(h, 0x830020E4, q);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The 16-byte header and 6 bytes of address come back together, so the address occupies offsets
  // 16 to 21.
  EXPECT_EQ(r.returned, 22u);
  EXPECT_EQ(r.out[16], 2);
  EXPECT_EQ(r.out[21], 5);

  Bytes pastInput = q;
  // Claims 7 bytes of data where 6 follow: 16 + 7 = 23 runs past the 22 bytes of input.
  records::Put32(&pastInput[12], 7);
  // Each row breaks one rule: no data after the header, output length unlike the input length,
  // data running past the input, or an unknown adapter.
  struct Refusal {
    const char* name;
    Bytes in;
    uint32_t out;
  } refusals[] = {
      {"16 bytes", OidData(a.handle, 1, {}), 16},
      {"lengths differ", q, 23},
      {"data past input", pastInput, 22},
      {"stale handle", OidData(a.handle ^ (uint64_t(1) << 40), 0x01010101, Bytes(6, 0)), 22},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Io(h, 0x830020E0, c.in, c.out).status, STATUS_INVALID_PARAMETER);
  }
  // The adapter's failure is the request's, with no output.
  r = Io(h, 0x830020E0, OidData(a.handle, 0x0001010E, U32(0)));
  // The adapter's own status reaches the client here, whereas DispatchRequest would turn any
  // failure into STATUS_INVALID_PARAMETER.
  EXPECT_EQ(uint32_t(r.status), uint32_t(NDIS_STATUS_FAILURE));
  EXPECT_EQ(r.returned, 0u);
}

// The adapter keeps the request and answers from another thread, so the client's call has to wait
// for the completion and still return the data.
TEST_F(Control, PendingClientOidCompletesLater) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  // Atomic because the callback stores it on one thread while the test thread polls it.
  std::atomic<NDIS_OID_REQUEST*> held{nullptr};
  a.mp->onOid = [&](NDIS_OID_REQUEST* r) {
    held.store(r);
    return NDIS_STATUS_PENDING;
  };
  Reply r{};
  // Io does not return until the request is completed, so it needs its own thread. r belongs to
  // that thread until the join.
  std::thread caller([&] { r = Io(h, 0x830020E4, OidData(a.handle, 0x00010106, Bytes(4, 0))); });
  // Waits 2000 turns of 1 ms, about two seconds or a little more, so a request that never arrives
  // does not leave the test polling for ever.
  for (int i = 0; i < 2000 && held.load() == nullptr; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  NDIS_OID_REQUEST* req = held.load();
  ASSERT_NE(req, nullptr);
  // The adapter cannot pause while the request is out.
  EXPECT_EQ(CountersOf(a.m).requestReferences, 0);
  // The reply must be in the buffer, with BytesWritten set, before MiniportOidComplete, since the
  // waiting call may return as soon as that runs.
  records::Put32(static_cast<uint8_t*>(req->InformationBuffer), 1500);
  req->BytesWritten = 4;
  MiniportOidComplete(a.mp->binding, req, NDIS_STATUS_SUCCESS);
  caller.join();
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // 16 bytes of header and the 4 bytes written make 20.
  EXPECT_EQ(r.returned, 20u);
  EXPECT_EQ(Get32(&r.out[12]), 4u);  // bytes written
  EXPECT_EQ(Get32(&r.out[16]), 1500u);
  // The adapter's counters must show the same MTU that the reply carried.
  EXPECT_EQ(CountersOf(a.m).mtu, 1500);
}

}  // namespace
}  // namespace velkor::lwf
