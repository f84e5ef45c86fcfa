#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "common/winerror/winerror.h"
#include "tun/internal/wintun/linux_wintun.h"
#include "tun/internal/wintun/wintun.h"

namespace velkor::tun::internal::wintun {
namespace {

namespace winerror = common::winerror;

TEST(LazyBinding, LoadsOnceAcrossConcurrentFirstUse) {
  std::atomic<int> loads{0};
  Binding b("wintun.dll", [&]() -> Result<std::shared_ptr<Library>> {
    loads++;
    return LinuxLibrary();
  });
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { found += b.GetAdapterLUID.Find() ? 0 : 1; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(found.load(), 8);
  EXPECT_NE(b.DLL().Base(), 0u);
}

TEST(LazyBinding, FailuresStopWithTheLookupText) {
  Binding failing("wintun.dll", []() -> Result<std::shared_ptr<Library>> {
    return winerror::WinError(winerror::kErrorFileNotFound);
  });
  EXPECT_EQ(failing.SendPacket.Find().Text(),
            "error loading DLL: wintun.dll, MODULE: WintunSendPacket, error: unable to load library: the system "
            "cannot find the file specified");
  try {
    failing.SendPacket.Addr();
    FAIL() << "no panic";
  } catch (const PanicException& e) {
    EXPECT_NE(std::string(e.what()).find("error loading DLL"), std::string::npos);
  }
  Binding b("wintun.dll", [] { return Result<std::shared_ptr<Library>>(LinuxLibrary()); });
  LazyProc missing(b.DLL(), "WintunSetLogger");
  EXPECT_EQ(missing.Find().Text(),
            "error getting WintunSetLogger address: the specified procedure could not be found");
}

TEST(Adapter, NulInNameFailsBeforeWintun) {
  std::atomic<int> loads{0};
  auto r = CreateAdapter(std::string("vel\0kor", 7), "Velkor", {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Text(), "invalid argument");
}

// The test thread moves into a fresh namespace for the test's length.
class AdapterNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    static int counter = 0;
    ns_ = "velkor-wt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ASSERT_EQ(std::system(("ip netns add " + ns_).c_str()), 0);
    // No IPv6 on new links: the kernel's own solicitations would otherwise
    // reach the device at any moment and set the read event under the test.
    ASSERT_EQ(std::system(("ip netns exec " + ns_ +
                           " sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1")
                              .c_str()),
              0);
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    name_ = "vwt0";
  }
  void TearDown() override {
    if (home_ >= 0) {
      (void)setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (!ns_.empty()) (void)std::system(("ip netns del " + ns_).c_str());
  }
  std::string ns_, name_;
  int home_ = -1;
};

TEST_F(AdapterNetns, EmptyRingAndSessionCodes) {
  std::array<uint8_t, 16> guid{1, 2, 3};
  auto a = CreateAdapter(name_, "Velkor", guid);
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  EXPECT_EQ(std::memcmp(linuxtun::AdapterGUID(reinterpret_cast<void*>(a.Value()->Handle())), guid.data(), 16), 0);
  EXPECT_EQ(winerror::WinErrorCode(a.Value()->StartSession(12345).Err()), winerror::kErrorInvalidParameter);
  auto s = a.Value()->StartSession(linuxtun::kMinRingCapacity);
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  // Drain anything the kernel queued before the sysctl took hold.
  auto p = s.Value().ReceivePacket();
  for (int i = 0; i < 16 && p.Ok(); ++i) {
    s.Value().ReleaseReceivePacket(p.Value());
    p = s.Value().ReceivePacket();
  }
  ASSERT_FALSE(p.Ok());
  EXPECT_EQ(winerror::WinErrorCode(p.Err()), winerror::kErrorNoMoreItems);
  // Two slots per ring at the smallest capacity; the third is 111.
  auto x = s.Value().AllocateSendPacket(20);
  auto y = s.Value().AllocateSendPacket(20);
  ASSERT_TRUE(x.Ok() && y.Ok());
  EXPECT_EQ(winerror::WinErrorCode(s.Value().AllocateSendPacket(20).Err()), winerror::kErrorBufferOverflow);
  EXPECT_EQ(winerror::WinErrorCode(s.Value().AllocateSendPacket(0x10000).Err()), winerror::kErrorInvalidParameter);
  // Nothing waits and the event is not set: the wait times out; once set it
  // stays set.
  void* ev = reinterpret_cast<void*>(s.Value().ReadWaitEvent());
  EXPECT_EQ(linuxtun::WaitForSingleObject(ev, 0), linuxtun::kWaitTimeout);
  EXPECT_EQ(linuxtun::SetEvent(ev), 1);
  EXPECT_EQ(linuxtun::WaitForSingleObject(ev, 0), linuxtun::kWaitObject0);
  EXPECT_EQ(linuxtun::WaitForSingleObject(ev, 0), linuxtun::kWaitObject0);
  s.Value().SendPacket(x.Value());
  s.Value().SendPacket(y.Value());
  s.Value().End();
  EXPECT_FALSE(a.Value()->Close());
  EXPECT_NE(std::system(("ip link show " + name_ + " >/dev/null 2>&1").c_str()), 0);
}

// Slots taken and given back by several threads at once (the readers of
// several queues do so for every read): none is lent to two at a time, each
// taker finds its own mark over the whole slot before sending it, and every
// slot is free again at the end.
TEST_F(AdapterNetns, SlotsAreNeverLentToTwoAtOnce) {
  auto a = CreateAdapter(name_, "Velkor", {});
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  auto s = a.Value()->StartSession(linuxtun::kMinRingCapacity);  // two slots a ring
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  std::atomic<int> clashes{0}, sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, mark = uint8_t(t + 1)] {
      for (int i = 0; i < 20000; ++i) {
        auto x = s.Value().AllocateSendPacket(64);
        if (!x.Ok()) continue;  // both lent out: again
        std::span<uint8_t> slot = x.Value();
        std::memset(slot.data(), mark, slot.size());
        std::this_thread::yield();
        for (uint8_t b : slot) {
          if (b != mark) {
            clashes++;
            break;
          }
        }
        s.Value().SendPacket(slot);  // not an IP packet: the device drops it
        sent++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_GT(sent.load(), 0);
  auto x = s.Value().AllocateSendPacket(20);
  auto y = s.Value().AllocateSendPacket(20);
  ASSERT_TRUE(x.Ok() && y.Ok()) << "a slot never came back";
  EXPECT_EQ(winerror::WinErrorCode(s.Value().AllocateSendPacket(20).Err()), winerror::kErrorBufferOverflow);
  s.Value().SendPacket(x.Value());
  s.Value().SendPacket(y.Value());
  s.Value().End();
  EXPECT_FALSE(a.Value()->Close());
}

TEST_F(AdapterNetns, OffloadFlagsAndPacketHeaders) {
  auto a = CreateAdapter(name_, "Velkor", {});
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  EXPECT_EQ(winerror::WinErrorCode(a.Value()->SetOffload(64)), winerror::kErrorInvalidParameter);
  EXPECT_FALSE(a.Value()->SetOffload(linuxtun::kOffloadChecksum | linuxtun::kOffloadTSO4 | linuxtun::kOffloadTSO6));
  auto s = a.Value()->StartSession(linuxtun::kMinRingCapacity);
  ASSERT_TRUE(s.Ok()) << s.Err().Text();
  // Headers belong to lent slots only.
  std::array<uint8_t, 10> h{1, 1};
  uint8_t elsewhere[20]{};
  EXPECT_EQ(winerror::WinErrorCode(s.Value().SetSendPacketHeader({elsewhere, 20}, h)),
            winerror::kErrorInvalidParameter);
  EXPECT_EQ(winerror::WinErrorCode(s.Value().ReceivePacketHeader({elsewhere, 20}, h)),
            winerror::kErrorInvalidParameter);
  auto x = s.Value().AllocateSendPacket(20);
  ASSERT_TRUE(x.Ok());
  EXPECT_FALSE(s.Value().SetSendPacketHeader(x.Value(), h));
  s.Value().SendPacket(x.Value());  // not an IP packet: the device drops it
  EXPECT_EQ(winerror::WinErrorCode(s.Value().SetSendPacketHeader(x.Value(), h)), winerror::kErrorInvalidParameter);
  s.Value().End();
  EXPECT_FALSE(a.Value()->Close());
}

TEST_F(AdapterNetns, ReleasedAdapterClosesItsHandle) {
  {
    auto a = CreateAdapter(name_, "Velkor", {});
    ASSERT_TRUE(a.Ok()) << a.Err().Text();
    EXPECT_EQ(std::system(("ip link show " + name_ + " >/dev/null 2>&1").c_str()), 0);
  }
  EXPECT_NE(std::system(("ip link show " + name_ + " >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace velkor::tun::internal::wintun

#include <fstream>
#include <iterator>

#include "tun/internal/wintun/memory_library.h"

namespace velkor::tun::internal::wintun {
namespace {

#ifdef VELKOR_MEMMOD_FIXTURES
TEST(LoaderPath, LazyLookupInAMingwDLL) {
  std::ifstream f(std::string(VELKOR_MEMMOD_FIXTURES) + "/wintun_stub.dll", std::ios::binary);
  static const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), {}};
  ASSERT_FALSE(image.empty());
  Binding b("wintun.dll", MemoryLoader(image));
  EXPECT_EQ(b.DLL().Module(), nullptr);  // nothing loaded before first use
  EXPECT_EQ(b.GetRunningDriverVersion.Call<uint32_t>(), 0x000E0001u);
  EXPECT_NE(b.DLL().Base(), 0u);
  // Arguments and results cross in the Windows convention.
  uint64_t luid = 0;
  b.GetAdapterLUID.Call<void>(reinterpret_cast<void*>(uintptr_t(21)), &luid);
  EXPECT_EQ(luid, 42u);
  // The DLL's SetLastError is the thread's last error the binding reads.
  auto a = b.CreateAdapter("velkor", "Velkor", {});
  ASSERT_FALSE(a.Ok());
  EXPECT_EQ(winerror::WinErrorCode(a.Err()), winerror::kErrorAccessDenied);
  EXPECT_EQ(b.SendPacket.Find().Text(), "error getting WintunSendPacket address: Function not found by name");
  // Offloads are the Linux library's own: a DLL without them says so.
  EXPECT_EQ(b.SetAdapterOffload.Find().Text(),
            "error getting VelkorSetAdapterOffload address: Function not found by name");
}
#endif

TEST(LoaderPath, ImageThatDoesNotLoadStopsWithTheLoaderText) {
  static const std::vector<uint8_t> junk(16, 0);
  Binding b("wintun.dll", MemoryLoader(junk));
  EXPECT_EQ(b.EndSession.Find().Text(),
            "error loading DLL: wintun.dll, MODULE: WintunEndSession, error: unable to load library: Incomplete "
            "IMAGE_DOS_HEADER");
  EXPECT_THROW(b.EndSession.Addr(), PanicException);
}

}  // namespace
}  // namespace velkor::tun::internal::wintun
