// OID requests from the protocols, the driver's offload control and the
// status indications it edits or follows (WAN lines and RAS links).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "lwf/control_test_fixture.h"

namespace velkor::lwf {
namespace {

using namespace ndis;
using namespace testing;
using records::Get32;

constexpr NDIS_STATUS kNotSupported = static_cast<NDIS_STATUS>(0xC00000BB);

// Times the event was set since the last look.
uint64_t Sets(uint64_t ev) {
  // A read of fewer than eight bytes counts as zero sets. A successful read also clears the count,
  // so each check in the tests sees just the sets made after the previous check.
  uint64_t v = 0;
  return read(EventHandleFd(ev), &v, sizeof v) == sizeof v ? v : 0;
}

class Oids : public Control {
 protected:
  // The decrement has to be in the registry before a test calls Load(). The drops of 100 expected
  // below, such as 1500 to 1400, come from this value.
  void SetUp() override {
    Control::SetUp();
    ASSERT_TRUE(RegistrySetDword(kParamsKey, "MTUDecrement", 100));
  }
  // A protocol's request with a 4-byte buffer the adapter fills with `value`.
  struct Asked {
    NDIS_STATUS status;
    uint32_t value;
  };
  // Sends one request down through the driver and returns what the protocol ends up with. The fake
  // adapter answers inside the call, so even a pending request has its completion recorded by the
  // time ProtocolOidRequest returns. If the driver refuses the request itself, the hook does not
  // run and the value stays 0 from the cleared buffer.
  Asked Query(Adapter& a, uint32_t oid, uint32_t answer, uint32_t type = NDIS_REQUEST_QUERY) {
    a.mp->onOid = [answer](NDIS_OID_REQUEST* r) {
      if (r->InformationBufferLength >= 4) records::Put32(static_cast<uint8_t*>(r->InformationBuffer), answer);
      r->BytesWritten = 4;
      return NDIS_STATUS_SUCCESS;
    };
    auto req = std::make_unique<NDIS_OID_REQUEST>();
    uint8_t buf[8] = {};
    req->RequestType = type;
    req->Oid = oid;
    req->InformationBuffer = buf;
    req->InformationBufferLength = sizeof buf;
    // Completions of earlier requests must go first, because the pending branch expects exactly
    // one entry and takes its status from index 0.
    a.mp->oidCompletions.clear();
    NDIS_STATUS s = ProtocolOidRequest(a.mp->binding, req.get());
    a.mp->onOid = nullptr;
    if (s == NDIS_STATUS_PENDING) {
      EXPECT_EQ(a.mp->oidCompletions.size(), 1u);
      if (a.mp->oidCompletions.empty()) return {s, 0};
      // The completion has to name the protocol's own request, whatever request object the adapter
      // was given.
      EXPECT_EQ(a.mp->oidCompletions[0].first, req.get());
      s = a.mp->oidCompletions[0].second;
      EXPECT_EQ(req->BytesWritten, 4u);
    }
    return {s, Get32(buf)};
  }
  // The driver gets a pointer to the caller's bytes, not a copy, so a test can look in `buf`
  // afterwards for edits made in place.
  void Indicate(Adapter& a, NDIS_STATUS code, Bytes& buf) {
    NDIS_STATUS_INDICATION ind;
    ind.StatusCode = code;
    ind.StatusBuffer = buf.data();
    ind.StatusBufferSize = uint32_t(buf.size());
    MiniportStatus(a.mp->binding, &ind);
  }
  // Reads the MTU of the first list entry only, so it suits tests with a single attached adapter.
  uint16_t ReportedMtu() {
    Bytes list(records::kTcpAdapterListSize);
    BuildAdapterList(list.data());
    return records::Get16(&list[records::kTalMTU]);
  }
};

TEST_F(Oids, OffloadOidsFromAboveAreRefused) {
  Load();
  Adapter& a = Attach();
  for (uint32_t oid : {0x0101010Au, 0xFC01020Bu, 0xFC01020Cu, 0xFC01020Du, 0xFC01020Eu, 0xFC01020Fu, 0xFC030201u}) {
    for (uint32_t type : {NDIS_REQUEST_QUERY, NDIS_REQUEST_SET}) {
      SCOPED_TRACE(oid);
      // The adapter's log is emptied for each request. If it is still empty afterwards, the driver
      // answered by itself and sent nothing down.
      a.mp->oids.clear();
      EXPECT_EQ(uint32_t(Query(a, oid, 1, type).status), uint32_t(kNotSupported));
      EXPECT_TRUE(a.mp->oids.empty());
    }
  }
  EXPECT_EQ(PoolTagCount(Tag("FTnd")), 0);
}

TEST_F(Oids, SizesReachTheProtocolsLowered) {
  Load();
  Adapter& a = Attach();
  struct Case {
    const char* name;
    uint32_t oid, answer, up;
    // The rows run in order on one adapter, and this column carries over. The second row caps 9500
    // at 9000, so the report says 9000 while the protocol gets 9000 - 100 = 8900. Total sizes and
    // other OIDs leave the report alone, so the later rows still expect 9000. A total size is
    // capped at 9014, which gives 8914.
    uint16_t moduleMtu;
  } cases[] = {
      {"frame size", 0x00010106, 1500, 1400, 1500},
      {"frame size above 9000", 0x00010106, 9500, 8900, 9000},
      {"total size", 0x00010111, 1514, 1414, 9000},
      {"total size above 9014", 0x00010111, 9500, 8914, 9000},
      {"other OID unchanged", 0x00010107, 1514, 1514, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asked r = Query(a, c.oid, c.answer);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.value, c.up);
    EXPECT_EQ(ReportedMtu(), c.moduleMtu);  // the adapter report keeps the adapter's value
  }
  EXPECT_EQ(PoolTagCount(Tag("FTnd")), 0);
}

TEST_F(Oids, PendingForwardedRequestCompletesLater) {
  Load();
  Adapter& a = Attach();
  NDIS_OID_REQUEST* down = nullptr;
  // The hook only keeps the pointer and leaves the request open, so the test can finish it later
  // from outside the call.
  a.mp->onOid = [&](NDIS_OID_REQUEST* r) {
    down = r;
    return NDIS_STATUS_PENDING;
  };
  uint8_t mac[6] = {};
  NDIS_OID_REQUEST req;
  req.Oid = 0x01010102;  // current address
  req.InformationBuffer = mac;
  req.InformationBufferLength = 6;
  EXPECT_EQ(ProtocolOidRequest(a.mp->binding, &req), NDIS_STATUS_PENDING);
  ASSERT_NE(down, nullptr);
  EXPECT_TRUE(a.mp->oidCompletions.empty());
  const uint8_t now[6] = {2, 9, 9, 9, 9, 9};
  // The answer is written through `down`, the request the adapter holds, while the checks below
  // read `req` and `mac`. This proves that the result gets back to the protocol's request and
  // buffer.
  std::memcpy(down->InformationBuffer, now, 6);
  down->BytesWritten = 6;
  MiniportOidComplete(a.mp->binding, down, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.mp->oidCompletions.size(), 1u);
  EXPECT_EQ(req.BytesWritten, 6u);
  EXPECT_EQ(mac[5], 9);
  // The answer to an address query also updates the driver's own record of the adapter, so the
  // list must now show the new last byte, 9.
  Bytes list(records::kTcpAdapterListSize);
  BuildAdapterList(list.data());
  EXPECT_EQ(list[records::kTalAddress + 5], 9);
}

TEST_F(Oids, PacketFilterSetSignalsTheFilterChangeEvent) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  uint64_t ev = CreateEventHandle();
  // The input is the adapter handle followed by the event handle, eight bytes each.
  ASSERT_EQ(Io(h, 0x8300211C, Cat(U64(a.handle), U64(ev)), 0).status, STATUS_SUCCESS);
  Query(a, 0x0001010E, 0x0B);
  EXPECT_EQ(Sets(ev), 0u);  // a query changes nothing
  Query(a, 0x0001010E, 0x0B, NDIS_REQUEST_SET);
  EXPECT_EQ(Sets(ev), 1u);
  CloseEventHandle(ev);
}

// Builds an adapter's offer with the checksum, LSO v2 over IPv4, RSC over IPv4 and encapsulation
// fields switched on. LSO v1 and LSO v2 over IPv6 are not assigned, and the tests treat them as
// not offered. The size stays that of the full structure whatever the revision.
NDIS_OFFLOAD Offering(uint8_t revision) {
  NDIS_OFFLOAD o;
  o.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  o.Header.Revision = revision;
  o.Header.Size = sizeof o;
  o.IPv4Transmit = {1, 1, 1, 1, 1, 1};
  o.IPv4Receive = {1, 1, 1, 1, 1, 1};
  o.IPv6Receive = {1, 1, 1, 1, 1};
  o.LsoV2IPv4Encapsulation = 1;
  o.LsoV2IPv4MaxOffloadSize = 65536;
  o.RscIPv4Enabled = 1;
  o.GreEncapsulatedOffload = 1;
  o.EncapsulationTypes = 3;
  return o;
}

TEST_F(Oids, AttachPushesOffloadsOff) {
  Load();
  struct Case {
    const char* name;
    uint8_t revision;
    // Both cases offer RSC and encapsulation, yet revision 1 expects 0 for them. The driver must
    // go by the header's revision before it believes those fields.
    uint8_t rscIPv4, encapsulated;
  } cases[] = {{"revision 3", 3, 1, 2}, {"revision 1", 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NDIS_OFFLOAD o = Offering(c.revision);
    std::vector<Bytes> sent;
    // The request goes down at attach, before the fake's hook could be set:
    // look at what the adapter keeps after a restart instead.
    Adapter& a = Attach(&o);
    a.mp->onOid = [&](NDIS_OID_REQUEST* r) {
      auto* b = static_cast<uint8_t*>(r->InformationBuffer);
      if (r->Oid == OID_TCP_OFFLOAD_PARAMETERS && r->RequestType == NDIS_REQUEST_SET) {
        // The bytes are copied because the request's buffer need not outlive the hook call.
        sent.emplace_back(b, b + r->InformationBufferLength);
      }
      return NDIS_STATUS_SUCCESS;
    };
    // Both requests went down before the hook was set, so `sent` is still empty here and the
    // explicit restart below must add exactly one entry.
    EXPECT_EQ(std::count(a.mp->oids.begin(), a.mp->oids.end(), OID_TCP_OFFLOAD_PARAMETERS), 2);  // attach, restart
    ASSERT_EQ(PauseModule(a.mp->binding), NDIS_STATUS_SUCCESS);
    NDIS_FILTER_RESTART_PARAMETERS rp;
    ASSERT_EQ(RestartModule(a.mp->binding, &rp), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& p = sent[0];
    ASSERT_EQ(p.size(), kOffloadParametersSize);
    EXPECT_EQ(p[0], NDIS_OBJECT_TYPE_DEFAULT);
    // The pushed parameters carry revision 3 and size 26 in both cases; they do not follow the
    // revision the adapter offered.
    EXPECT_EQ(p[1], 3);
    EXPECT_EQ(records::Get16(&p[2]), 26);
    EXPECT_EQ(Get32(&p[kOpFlags]), 1u);
    EXPECT_EQ(p[kOpIPv4Checksum], 1);
    EXPECT_EQ(p[kOpTcpIPv4Checksum], 1);
    EXPECT_EQ(p[kOpUdpIPv4Checksum], 1);
    EXPECT_EQ(p[kOpTcpIPv6Checksum], 1);
    EXPECT_EQ(p[kOpLsoV1], 0);  // not offered
    EXPECT_EQ(p[kOpLsoV2IPv4], 1);
    EXPECT_EQ(p[kOpLsoV2IPv6], 0);
    EXPECT_EQ(p[kOpRscIPv4], c.rscIPv4);
    EXPECT_EQ(p[kOpRscIPv6], 0);
    EXPECT_EQ(p[kOpEncapsulatedPacketTaskOffload], c.encapsulated);
    // The hook refers to this iteration's `sent`, so it has to be removed before that vector goes
    // out of scope.
    a.mp->onOid = nullptr;
  }
}

TEST_F(Oids, OffloadIndicationsAreEditedAndAnnouncedOnce) {
  Load();
  Adapter& a = Attach();
  NDIS_OFFLOAD o = Offering(4);
  Bytes buf(reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + sizeof o);
  Bytes small(100, 1);
  Indicate(a, 0x40020006, small);  // too short: passed up as it is
  Indicate(a, 0x40020007, buf);
  ASSERT_EQ(a.mp->statuses.size(), 2u);
  EXPECT_EQ(a.mp->statuses[0].second, small);
  // This is a copy because the restarts below append to `statuses`, which could move its elements,
  // and the announcement is compared with it later.
  const Bytes up = a.mp->statuses[1].second;
  ASSERT_EQ(up.size(), sizeof o);
  NDIS_OFFLOAD seen;
  std::memcpy(&seen, up.data(), sizeof seen);
  EXPECT_EQ(seen.IPv4Transmit.TcpChecksum, 0u);
  EXPECT_EQ(seen.IPv4Receive.Encapsulation, 0u);
  EXPECT_EQ(seen.IPv6Receive.UdpChecksum, 0u);
  EXPECT_EQ(seen.LsoV2IPv4Encapsulation, 0u);
  EXPECT_EQ(seen.LsoV2IPv4MaxOffloadSize, 65536u);  // sizes are no offload switch
  EXPECT_EQ(seen.RscIPv4Enabled, 0u);
  EXPECT_EQ(seen.GreEncapsulatedOffload, 0u);
  EXPECT_EQ(seen.EncapsulationTypes, 0u);

  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(PauseModule(a.mp->binding), NDIS_STATUS_SUCCESS);
    NDIS_FILTER_RESTART_PARAMETERS rp;
    ASSERT_EQ(RestartModule(a.mp->binding, &rp), NDIS_STATUS_SUCCESS);
  }
  ASSERT_EQ(a.mp->statuses.size(), 3u);  // one announcement over two restarts
  EXPECT_EQ(a.mp->statuses[2].first, 0x40020006);
  // The announcement goes out under 0x40020006 but repeats the edited content that was indicated
  // under 0x40020007.
  EXPECT_EQ(a.mp->statuses[2].second, up);

  // Non-zero fill makes the edits stand out. In `encap` the words at 4 and 16 turn from 0x01010101
  // into 2. In `tcp` bytes 4 to 8 are cleared, and byte 9 must keep its 0xFF.
  Bytes encap(28, 1), tcp(28, 0xFF);
  Indicate(a, 0x40020008, encap);
  Indicate(a, 0x4002000B, tcp);
  EXPECT_EQ(Get32(&encap[4]), 2u);
  EXPECT_EQ(Get32(&encap[16]), 2u);
  EXPECT_EQ(Get32(&tcp[4]), 0u);
  EXPECT_EQ(tcp[8], 0);
  EXPECT_EQ(tcp[9], 0xFF);
}

// A WAN line-up buffer.
Bytes LineUp(uint32_t maxTotal, const Bytes& remote, const Bytes& local, const Bytes* protocol) {
  // The total size is at 4, the remote address at 14 and the local one at 20. The protocol data is
  // not in the buffer: only its length at 28 and its address at 32 are, so the caller's bytes must
  // stay alive while the line-up is indicated.
  Bytes b(40, 0);
  records::Put32(&b[0], 100000);
  records::Put32(&b[4], maxTotal);
  std::copy(remote.begin(), remote.end(), b.begin() + 14);
  std::copy(local.begin(), local.end(), b.begin() + 20);
  if (protocol != nullptr) {
    records::Put32(&b[28], uint32_t(protocol->size()));
    records::Put64(&b[32], reinterpret_cast<uint64_t>(protocol->data()));
  }
  return b;
}

TEST_F(Oids, WanLinesAndRasLinks) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  uint64_t ev = CreateEventHandle();
  ASSERT_EQ(Io(h, 0x830020E8, U64(ev), 0).status, STATUS_SUCCESS);
  // The reply starts with a 4-byte link count, and the first link follows at offset 4.
  auto links = [&] { return Io(h, 0x8300210C, U64(a.handle), 530436); };
  const Bytes remote = {2, 0, 0, 0, 0, 1}, local = {2, 0, 10, 0, 0, 5};
  const Bytes protocol(3000, 0x33);

  Bytes up = LineUp(1500, remote, local, &protocol);
  Indicate(a, 0x40010008, up);
  EXPECT_EQ(Sets(ev), 1u);
  EXPECT_EQ(Get32(&a.mp->statuses.back().second[4]), 1400u);  // lowered before it went up
  Reply r = links();
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(Get32(r.out.data()), 1u);
  const uint8_t* link = &r.out[4];
  EXPECT_EQ(Get32(link), 100000u);
  // The link keeps the lowered size, 1500 - 100 = 1400, the same as the protocols see.
  EXPECT_EQ(Get32(link + 4), 1400u);
  EXPECT_EQ(Bytes(link + 8, link + 14), remote);
  EXPECT_EQ(Bytes(link + 14, link + 20), local);
  // The length remains the indicated 3000, while the data is checked at its byte 2047, after 24
  // bytes of fixed fields.
  EXPECT_EQ(Get32(link + 20), 3000u);
  EXPECT_EQ(link[24 + 2047], 0x33);

  // The same local address again adds no link.
  Bytes again = LineUp(1500, {2, 0, 0, 0, 0, 2}, local, nullptr);
  // The remote address differs this time, so the local address alone decides that the line is
  // already known. Neither the event nor the count may change.
  Indicate(a, 0x40010008, again);
  EXPECT_EQ(Sets(ev), 1u);
  EXPECT_EQ(Get32(links().out.data()), 1u);

  // Mobile broadband: activation sets the event twice, and the address.
  Bytes mbb(20, 0);
  records::Put32(&mbb[16], 1);
  mbb[12] = 10, mbb[13] = 9, mbb[14] = 8, mbb[15] = 7;
  Indicate(a, 0x4004100B, mbb);
  EXPECT_EQ(Sets(ev), 2u);
  // The word at offset 16 decides the effect: 1 sets the event twice, 3 sets it once and 2 leaves
  // it alone.
  records::Put32(&mbb[16], 3);
  Indicate(a, 0x4004100B, mbb);
  EXPECT_EQ(Sets(ev), 1u);
  records::Put32(&mbb[16], 2);
  Indicate(a, 0x4004100B, mbb);
  EXPECT_EQ(Sets(ev), 0u);

  // Line down removes the link whose addresses both match.
  Bytes down = Cat(remote, Cat(Bytes{2, 0, 10, 0, 0, 6}, Bytes(4, 0)));
  // The remote address matches but the local one ends in 6 instead of 5. The event is still set
  // once, yet the link has to stay until both addresses match.
  Indicate(a, 0x40010009, down);
  EXPECT_EQ(Sets(ev), 1u);
  EXPECT_EQ(Get32(links().out.data()), 1u);
  down = Cat(remote, Cat(local, Bytes(4, 0)));
  Indicate(a, 0x40010009, down);
  EXPECT_EQ(Get32(links().out.data()), 0u);
  CloseEventHandle(ev);
}

}  // namespace
}  // namespace velkor::lwf

namespace velkor::lwf {
namespace {

using namespace ndis;
using namespace testing;

// The control device reads the MTU and the current address whole while the
// OID path changes them (and ThreadSanitizer sees no race).
TEST_F(Oids, AdapterFieldsReadWholeWhileChanged) {
  Load();
  Adapter& a = Attach();
  HANDLE h = Open();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; i++) {
      // Four equal bytes per pattern make a mixture of old and new address visible to the reader.
      uint32_t pattern = i % 2 ? 0x22222222 : 0x11111111;
      EXPECT_EQ(Query(a, 0x01010102 /* current address */, pattern).status, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(Query(a, 0x00010106 /* frame size */, i % 2 ? 1400 : 9000).status, NDIS_STATUS_SUCCESS);
    }
    done = true;
  });
  // Query fills only four bytes of a zeroed buffer, so the written addresses end in two zeros. The
  // first value is the address before any write; a read that equals none of the three was torn.
  const Bytes initial = {2, 0, 0, 0, 0, 1}, one = {0x11, 0x11, 0x11, 0x11, 0, 0}, two = {0x22, 0x22, 0x22, 0x22, 0, 0};
  // The reader stops when the writer is done, and the read limit bounds the loop if the writer is
  // slow.
  for (int reads = 0; reads < 100000 && !done.load(); reads++) {
    Reply r = Io(h, 0x830020C4, {}, records::kTcpAdapterListSize);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    Bytes mac(&r.out[records::kTalAddress], &r.out[records::kTalAddress + 6]);
    EXPECT_TRUE(mac == initial || mac == one || mac == two);
    uint16_t mtu = records::Get16(&r.out[records::kTalMTU]);
    EXPECT_TRUE(mtu == 1500 || mtu == 1400 || mtu == 9000) << mtu;
  }
  writer.join();
}

}  // namespace
}  // namespace velkor::lwf
