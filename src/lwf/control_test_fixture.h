// A loaded driver with fake adapters, opened through the control device as a
// client process would, with an arena of caller memory registered for the
// addresses inside requests. Frame and rule builders for the filter tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lwf/driver.h"
#include "lwf/fake_miniport_test.h"
#include "lwf/ndis/ndis.h"
#include "lwf/records/le.h"
#include "lwf/records/records.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::testing {

inline constexpr ndis::NTSTATUS kAddressExists = static_cast<ndis::NTSTATUS>(0xC000020A);
inline constexpr const char* kParamsKey = "SYSTEM\\CurrentControlSet\\Services\\VELKOR\\Parameters";

using Bytes = std::vector<uint8_t>;

// ---- Frames.
inline std::array<uint8_t, 4> V4Addr(const char* s) {
  std::array<uint8_t, 4> a{};
  inet_pton(AF_INET, s, a.data());
  return a;
}
inline std::array<uint8_t, 16> V6Addr(const char* s) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, s, a.data());
  return a;
}
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline const ndis::Mac kSrcMac = {0x02, 0, 0, 0, 0, 0x11};
inline const ndis::Mac kDstMac = {0x02, 0, 0, 0, 0, 0x22};

inline Bytes Eth(uint16_t type, const Bytes& payload, const ndis::Mac& dst = kDstMac, const ndis::Mac& src = kSrcMac) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(uint8_t(type >> 8));
  f.push_back(uint8_t(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
inline Bytes Udp(uint16_t sport, uint16_t dport, size_t payload = 4) {
  Bytes u(8 + payload, 0x5A);
  PutBE16(&u[0], sport);
  PutBE16(&u[2], dport);
  PutBE16(&u[4], uint16_t(u.size()));
  u[6] = u[7] = 0;
  return u;
}
inline Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  Bytes t(20, 0);
  PutBE16(&t[0], sport);
  PutBE16(&t[2], dport);
  t[12] = 0x50;
  t[13] = flags;
  return t;
}
inline Bytes Icmp(uint8_t type, uint8_t code) { return {type, code, 0, 0, 0, 1, 0, 1}; }

// An IPv4 frame; `frag` is the flags and offset field.
inline Bytes V4(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint16_t frag = 0, uint16_t id = 7) {
  Bytes ip(20, 0);
  ip[0] = 0x45;
  PutBE16(&ip[2], uint16_t(20 + l4.size()));
  PutBE16(&ip[4], id);
  PutBE16(&ip[6], frag);
  ip[8] = 64;
  ip[9] = proto;
  auto s = V4Addr(src), d = V4Addr(dst);
  std::copy(s.begin(), s.end(), ip.begin() + 12);
  std::copy(d.begin(), d.end(), ip.begin() + 16);
  ip.insert(ip.end(), l4.begin(), l4.end());
  return Eth(0x0800, ip);
}
// An IPv6 frame: `next` is the header's next-header byte, `rest` the
// extension headers and the upper-layer header.
inline Bytes V6(const char* src, const char* dst, uint8_t next, const Bytes& rest) {
  Bytes ip(40, 0);
  ip[0] = 0x60;
  PutBE16(&ip[4], uint16_t(rest.size()));
  ip[6] = next;
  ip[7] = 64;
  auto s = V6Addr(src), d = V6Addr(dst);
  std::copy(s.begin(), s.end(), ip.begin() + 8);
  std::copy(d.begin(), d.end(), ip.begin() + 24);
  ip.insert(ip.end(), rest.begin(), rest.end());
  return Eth(0x86DD, ip);
}
// An 8-byte extension header (hop-by-hop, routing, destination options).
inline Bytes Ext(uint8_t next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }
inline Bytes Frag6(uint8_t next, uint16_t offset, bool more, uint32_t id = 9) {
  Bytes f(8, 0);
  f[0] = next;
  PutBE16(&f[2], uint16_t(offset << 3 | (more ? 1 : 0)));
  records::Put32(&f[4], id);
  return f;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Rules (the client's 184-byte record).
struct Rule {
  std::array<uint8_t, records::kStaticFilterSize> b{};
  Rule(uint32_t action = 1, uint32_t direction = 3) {
    records::Put32(&b[records::kSfDirection], direction);
    records::Put32(&b[records::kSfAction], action);
  }
  uint32_t Valid() const { return records::Get32(&b[records::kSfValid]); }
  Rule& AddValid(uint32_t v) {
    records::Put32(&b[records::kSfValid], Valid() | v);
    return *this;
  }
  Rule& Adapter(uint64_t h) {
    records::Put64(&b[records::kSfAdapter], h);
    return *this;
  }
  Rule& Link(uint32_t valid, const ndis::Mac& src, const ndis::Mac& dst, uint16_t type) {
    AddValid(1);
    uint8_t* e = &b[records::kSfDataLink];
    records::Put32(e, 1);
    records::Put32(e + records::kEthValid, valid);
    std::copy(src.begin(), src.end(), e + records::kEthSource);
    std::copy(dst.begin(), dst.end(), e + records::kEthDest);
    records::Put16(e + records::kEthProtocol, type);
    return *this;
  }
  uint8_t* Net(uint32_t selector) {
    AddValid(2);
    records::Put32(&b[records::kSfNetwork], selector);
    return &b[records::kSfNetwork + records::kNetUnion];
  }
  // Side 1 source, 2 destination; type 1 subnet (a, b = ip, mask), 2 range.
  Rule& V4(uint32_t side, uint32_t type, const char* a, const char* bb) {
    uint8_t* n = Net(1);
    records::Put32(n, records::Get32(n) | side);
    uint8_t* x = n + (side == 1 ? records::kV4Source : records::kV4Dest);
    records::Put32(x, type);
    auto p = V4Addr(a), q = V4Addr(bb);
    std::copy(p.begin(), p.end(), x + 4);
    std::copy(q.begin(), q.end(), x + 8);
    return *this;
  }
  Rule& V6(uint32_t side, uint32_t type, const char* a, const char* bb) {
    uint8_t* n = Net(2);
    records::Put32(n, records::Get32(n) | side);
    uint8_t* x = n + (side == 1 ? records::kV6Source : records::kV6Dest);
    records::Put32(x, type);
    auto p = V6Addr(a), q = V6Addr(bb);
    std::copy(p.begin(), p.end(), x + 4);
    std::copy(q.begin(), q.end(), x + 20);
    return *this;
  }
  Rule& Proto(uint32_t selector, uint8_t proto) {
    uint8_t* n = Net(selector);
    records::Put32(n, records::Get32(n) | 4);
    n[selector == 1 ? records::kV4Protocol : records::kV6Protocol] = proto;
    return *this;
  }
  uint8_t* Tr(uint32_t selector) {
    AddValid(4);
    records::Put32(&b[records::kSfTransport], selector);
    return &b[records::kSfTransport + records::kTrUnion];
  }
  Rule& SrcPorts(uint16_t lo, uint16_t hi) {
    uint8_t* t = Tr(1);
    records::Put32(t, records::Get32(t) | 1);
    records::Put16(t + records::kTuSource, lo);
    records::Put16(t + records::kTuSource + 2, hi);
    return *this;
  }
  Rule& DstPorts(uint16_t lo, uint16_t hi) {
    uint8_t* t = Tr(1);
    records::Put32(t, records::Get32(t) | 2);
    records::Put16(t + records::kTuDest, lo);
    records::Put16(t + records::kTuDest + 2, hi);
    return *this;
  }
  Rule& TcpFlags(uint8_t flags) {
    uint8_t* t = Tr(1);
    records::Put32(t, records::Get32(t) | 4);
    t[records::kTuFlags] = flags;
    return *this;
  }
  Rule& IcmpType(uint8_t lo, uint8_t hi) {
    uint8_t* t = Tr(2);
    records::Put32(t, records::Get32(t) | 1);
    t[records::kIcType] = lo;
    t[records::kIcType + 1] = hi;
    return *this;
  }
  Rule& IcmpCode(uint8_t lo, uint8_t hi) {
    uint8_t* t = Tr(2);
    records::Put32(t, records::Get32(t) | 2);
    t[records::kIcCode] = lo;
    t[records::kIcCode + 1] = hi;
    return *this;
  }
  uint64_t Counter(size_t off) const { return records::Get64(&b[off]); }
};

// ---- The fixture.
class Control : public ::testing::Test {
 protected:
  struct Adapter {
    std::unique_ptr<FakeMiniport> mp;
    uint64_t handle = 0;
    FILTER_MODULE* m = nullptr;
  };
  struct Reply {
    ndis::NTSTATUS status;
    uint32_t returned;
    Bytes out;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/velkor-lwfc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    tun::internal::winipcfg::registry::SetRoot(dir_);
    arena_.resize(8 << 20);
    ndis::RegisterCallerMemory(arena_.data(), arena_.size());
  }

  void TearDown() override {
    for (ndis::HANDLE h : handles_) ndis::CloseHandle(h);
    for (auto& a : adapters_) ndis::UnbindAdapter(a->mp->binding);
    if (loaded_) DriverUnload(&driver_);
    ndis::UnregisterCallerMemory(arena_.data());
    ndis::SetSystemTimeHook(nullptr, nullptr);
    for (const char* tag : {"NdRd", "Filt", "NDev", "NTFT", "FTCC", "NTFG", "FTnd", "IMdl"}) {
      char t[5] = {tag[0], tag[1], tag[2], tag[3], 0};
      EXPECT_EQ(ndis::PoolTagCount(ndis::Tag(t)), 0) << tag;
    }
    EXPECT_EQ(ndis::OpenDeviceHandles(), 0);
    std::filesystem::remove_all(dir_);
  }

  void Load() {
    ASSERT_EQ(DriverEntry(&driver_, nullptr), ndis::STATUS_SUCCESS);
    loaded_ = true;
  }

  Adapter& Attach(ndis::NDIS_OFFLOAD* offload = nullptr, uint32_t mtu = 1500) {
    auto a = std::make_unique<Adapter>();
    a->mp = std::make_unique<FakeMiniport>();
    ndis::NDIS_FILTER_ATTACH_PARAMETERS p;
    p.MiniportMediaType = ndis::NdisMedium802_3;
    p.MtuSize = mtu;
    p.CurrentMacAddress[0] = 2;
    p.CurrentMacAddress[5] = uint8_t(adapters_.size() + 1);
    p.DefaultOffloadConfiguration = offload;
    ndis::NDIS_STATUS s;
    a->mp->binding = ndis::BindAdapter(&p, a->mp.get(), &s);
    EXPECT_EQ(s, ndis::NDIS_STATUS_SUCCESS);
    Bytes list(records::kTcpAdapterListSize);
    BuildAdapterList(list.data());
    a->handle = records::Get64(&list[records::kTalHandles]);
    a->m = FindAdapterByHandle(a->handle);
    ReleaseAdapter(a->m);
    adapters_.push_back(std::move(a));
    return *adapters_.back();
  }

  ndis::HANDLE Open() {
    ndis::HANDLE h = ndis::CreateFile(u"\\\\.\\VELKOR");
    EXPECT_NE(h, ndis::INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    return h;
  }
  void Close(ndis::HANDLE h) {
    std::erase(handles_, h);
    EXPECT_EQ(ndis::CloseHandle(h), ndis::STATUS_SUCCESS);
  }

  Reply Io(ndis::HANDLE h, uint32_t code, const Bytes& in, uint32_t outLength, uint8_t fill = 0xEE) {
    Reply r{0, 0, Bytes(outLength, fill)};
    r.status = ndis::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                                     outLength ? r.out.data() : nullptr, outLength, &r.returned);
    return r;
  }
  // Input and output of the same bytes, as most handle-based requests go.
  Reply Io(ndis::HANDLE h, uint32_t code, const Bytes& in) { return Io(h, code, in, uint32_t(in.size())); }

  // Caller memory inside the registered arena.
  uint8_t* Alloc(size_t n) {
    size_t at = (used_ + 15) & ~size_t(15);
    used_ = at + n;
    if (used_ > arena_.size()) std::abort();
    return arena_.data() + at;
  }
  uint8_t* Record(uint64_t handle, const Bytes& frame) {
    uint8_t* r = Alloc(records::kIntermediateBufferSize);
    records::Put64(r, handle);
    records::Put32(r + records::kIbLength, uint32_t(frame.size()));
    std::copy(frame.begin(), frame.end(), r + records::kIbBuffer);
    return r;
  }

  static Bytes U64(uint64_t v) {
    Bytes b(8);
    records::Put64(b.data(), v);
    return b;
  }
  static Bytes U32(uint32_t v) {
    Bytes b(4);
    records::Put32(b.data(), v);
    return b;
  }
  static Bytes Ether(uint64_t adapter, const void* record) {
    return Cat(U64(adapter), U64(reinterpret_cast<uint64_t>(record)));
  }
  static Bytes Multi(uint64_t adapter, const std::vector<const uint8_t*>& recs, size_t pad = 0) {
    Bytes b = Cat(U64(adapter), Cat(U32(uint32_t(recs.size())), U32(0)));
    for (auto* r : recs) b = Cat(b, U64(reinterpret_cast<uint64_t>(r)));
    b.resize(b.size() + pad);
    return b;
  }
  static Bytes RuleBytes(const Rule& r) { return Bytes(r.b.begin(), r.b.end()); }

  // Sends a frame into the adapter's receive path (from the wire).
  void Receive(Adapter& a, const Bytes& frame) {
    ndis::NET_BUFFER_LIST* l = lists_.Make({frame});
    ndis::MiniportReceive(a.mp->binding, l, 0, 1, 0);
  }
  void Send(Adapter& a, const Bytes& frame) { ndis::ProtocolSend(a.mp->binding, lists_.Make({frame}), 0, 0); }

  ndis::DRIVER_OBJECT driver_;
  bool loaded_ = false;
  std::string dir_;
  std::vector<uint8_t> arena_;
  size_t used_ = 0;
  std::vector<ndis::HANDLE> handles_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  ndis::TestLists lists_;
};

}  // namespace velkor::lwf::testing
