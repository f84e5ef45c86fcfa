// A loaded driver with fake adapters, opened through the control device as a
// client process would, with an arena of caller memory registered for the
// addresses inside requests.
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
#include "lwf/filter_builders_test.h"
#include "lwf/ndis/ndis.h"
#include "lwf/records/le.h"
#include "lwf/records/records.h"
#include "tun/internal/winipcfg/registry.h"

namespace velkor::lwf::testing {

// Runs the whole driver inside a test process. SetUp prepares a private registry root and caller
// memory; a test then calls Load, Attach and Open, sends requests with Io and pushes frames
// through Receive and Send. The byte builders lay out request inputs, and the addresses in them
// come from Alloc or Record. TearDown dismantles it all and checks that no pool allocation or
// device handle is left over.
inline constexpr ndis::NTSTATUS kAddressExists = static_cast<ndis::NTSTATUS>(0xC000020A);
inline constexpr const char* kParamsKey = "SYSTEM\\CurrentControlSet\\Services\\VELKOR\\Parameters";

// ---- The fixture.
class Control : public ::testing::Test {
 protected:
  // The pointer m carries no reference, so it is good only while the adapter stays bound; requests
  // name the adapter by handle instead.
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
    // Sized once, before registration: the registered range and the pointers handed out by Alloc
    // refer to this storage, and a later resize could move it.
    arena_.resize(8 << 20);
    ndis::RegisterCallerMemory(arena_.data(), arena_.size());
  }

  void TearDown() override {
    // Handles close while the driver is still loaded, so that it can clean up after each open
    // file; adapters are unbound next, and the driver is unloaded last.
    for (ndis::HANDLE h : handles_) ndis::CloseHandle(h);
    for (auto& a : adapters_) ndis::UnbindAdapter(a->mp->binding);
    if (loaded_) DriverUnload(&driver_);
    // Only after unload, since until then the driver may still have sections of the arena locked
    // and mapped.
    ndis::UnregisterCallerMemory(arena_.data());
    ndis::SetSystemTimeHook(nullptr, nullptr);
    // With the driver gone, each of its pool tags must count zero allocations, so a leak fails the
    // test that caused it.
    for (const char* tag : {"NdRd", "Filt", "NDev", "NTFT", "FTCC", "NTFG", "FTnd", "IMdl"}) {
      char t[5] = {tag[0], tag[1], tag[2], tag[3], 0};
      EXPECT_EQ(ndis::PoolTagCount(ndis::Tag(t)), 0) << tag;
    }
    EXPECT_EQ(ndis::OpenDeviceHandles(), 0);
    std::filesystem::remove_all(dir_);
  }

  // A failed assertion returns from this method only and leaves loaded_ false, which makes
  // TearDown skip DriverUnload.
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
    // The handle is read back from the first entry of the adapter list report, the way a client
    // learns it.
    a->handle = records::Get64(&list[records::kTalHandles]);
    a->m = FindAdapterByHandle(a->handle);
    // Gives back the request reference taken by FindAdapterByHandle; one kept here would outlast
    // the test's requests.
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
    // Forgotten first, so that TearDown does not close the same handle again.
    std::erase(handles_, h);
    EXPECT_EQ(ndis::CloseHandle(h), ndis::STATUS_SUCCESS);
  }

  Reply Io(ndis::HANDLE h, uint32_t code, const Bytes& in, uint32_t outLength, uint8_t fill = 0xEE) {
    // The output starts as fill bytes, which lets a test tell what the driver wrote from what it
    // left alone. Empty input and zero output length go down as null pointers.
    Reply r{0, 0, Bytes(outLength, fill)};
    r.status = ndis::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), uint32_t(in.size()),
                                     outLength ? r.out.data() : nullptr, outLength, &r.returned);
    return r;
  }
  // Input and output of the same bytes, as most handle-based requests go.
  Reply Io(ndis::HANDLE h, uint32_t code, const Bytes& in) { return Io(h, code, in, uint32_t(in.size())); }

  // Caller memory inside the registered arena.
  uint8_t* Alloc(size_t n) {
    // Rounds the offset up to a multiple of 16: with 20 bytes used, the next block starts at 32.
    // Blocks are not given back before the test ends.
    size_t at = (used_ + 15) & ~size_t(15);
    used_ = at + n;
    if (used_ > arena_.size()) std::abort();
    return arena_.data() + at;
  }
  // The copy is not bounded by the record, so the frame must fit its data area.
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
  // Handle, count, a zero word, then one 8-byte address per record: two records make 16 + 16 = 32
  // bytes. A pad adds zero bytes that the count does not cover.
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
  // Held by pointer, so a reference returned by Attach survives growth of the vector.
  std::vector<std::unique_ptr<Adapter>> adapters_;
  ndis::TestLists lists_;
};

}  // namespace velkor::lwf::testing
