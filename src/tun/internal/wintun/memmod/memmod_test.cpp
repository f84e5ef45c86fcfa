/*
 * Loads small DLL images into the test process, calls their exports and compares addresses and
 * results with facts that pefile extracted. MemmodFixtures notes the live reservations, function
 * tables and kernel32 references before a test; ExpectNothingLeft compares them again after
 * modules are freed or a load has failed, so a leak shows up as a difference. Image tests are
 * skipped when the built DLLs are absent, while the header checks work on hand-made bytes and
 * still run.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/winerror/winerror.h"
#include "tun/internal/wintun/memmod/memmod.h"
#include "tun/internal/wintun/memmod/winapi.h"

namespace velkor::tun::internal::wintun::memmod {
namespace {

namespace winerror = common::winerror;

#ifdef VELKOR_MEMMOD_FIXTURES
constexpr const char* kFixtures = VELKOR_MEMMOD_FIXTURES;
#else
constexpr const char* kFixtures = "";
#endif

// A file that cannot be opened gives an empty vector, not an error; SetUp uses this to detect
// absent fixtures.
std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream f(std::string(kFixtures) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// "file key" -> value, and "file export NAME" -> rva, from pefile.
std::map<std::string, std::string> Facts() {
  std::map<std::string, std::string> out;
  std::ifstream f(std::string(kFixtures) + "/pe_facts.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string file, key, a, b;
    in >> file >> key >> a >> b;
    // An export line has a fourth field, so the export's name joins the key. "x86.dll machine 14c"
    // has three and stores "14c" under "x86.dll machine".
    if (key == "export")
      out[file + " export " + a] = b;
    else
      out[file + " " + key] = a;
  }
  return out;
}

// stoull throws on an empty string, so a missing fact cannot pass as zero.
uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

class MemmodFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Fixture("full.dll").empty()) GTEST_SKIP() << "no mingw-built fixtures";
    facts_ = Facts();
    // The counts are process-wide, so tests compare against a baseline and not against zero.
    allocations_ = winapi::LiveAllocations();
    tables_ = winapi::FunctionTables().size();
    k32_ = winapi::LibraryRefs("kernel32.dll");
  }
  void ExpectNothingLeft() {
    EXPECT_EQ(winapi::LiveAllocations(), allocations_);
    EXPECT_EQ(winapi::FunctionTables().size(), tables_);
    EXPECT_EQ(winapi::LibraryRefs("kernel32.dll"), k32_);
  }
  // ms_abi makes the host pass arguments in the registers Windows code reads. A is deduced from
  // the arguments, so they must have the export's exact parameter types: nothing checks the cast.
  template <class R, class... A>
  static R Call(const Module& m, const char* name, A... args) {
    auto addr = m.ProcAddressByName(name);
    EXPECT_TRUE(addr.Ok()) << name << ": " << addr.Err().Text();
    return reinterpret_cast<R(__attribute__((ms_abi)) *)(A...)>(addr.Value())(args...);
  }
  std::map<std::string, std::string> facts_;
  size_t allocations_ = 0, tables_ = 0;
  int k32_ = 0;
};

TEST(Memmod, HeaderChecks) {
  // One byte short of the 64-byte DOS header.
  std::vector<uint8_t> dos(63, 0);
  EXPECT_EQ(LoadLibrary(dos).Err().Text(), "Incomplete IMAGE_DOS_HEADER");
  std::vector<uint8_t> zz(64, 'Z');
  EXPECT_EQ(LoadLibrary(zz).Err().Text(), "Not an MS-DOS binary (provided: 5a5a, expected: 5a4d)");
  std::vector<uint8_t> mz(64, 0);
  // Byte 60 starts the offset of the NT headers. 64 points exactly at the end of this 64-byte
  // image, so no bytes remain for them.
  mz[0] = 'M', mz[1] = 'Z', mz[60] = 64;
  EXPECT_EQ(LoadLibrary(mz).Err().Text(), "Incomplete IMAGE_NT_HEADERS");
  // 264 bytes hold the 64-bit NT headers (4 + 20 + 240), so the size check passes and the
  // signature is reached: 'P', 'X' reads little-endian as 5850.
  mz.resize(64 + 264);
  mz[64] = 'P', mz[65] = 'X';
  EXPECT_EQ(LoadLibrary(mz).Err().Text(), "Not an NT binary (provided: 5850, expected: 4550)");
}

TEST_F(MemmodFixtures, ForeignAndMisalignedImages) {
  auto x86 = Fixture("x86.dll");
  EXPECT_EQ(facts_["x86.dll machine"], "14c");
  EXPECT_EQ(LoadLibrary(x86).Err().Text(), "Foreign platform (provided: 14c, expected: 8664)");
  auto img = Fixture("full.dll");
  int32_t lfanew;
  std::memcpy(&lfanew, &img[60], 4);
  // 24 skips the 4-byte signature and the 20-byte file header; SizeOfImage is 56 bytes into the
  // optional header. The edit is undone after its check so that the next one is tested alone.
  uint32_t* sizeOfImage = reinterpret_cast<uint32_t*>(&img[lfanew + 24 + 56]);
  *sizeOfImage += 0x1000;
  EXPECT_EQ(LoadLibrary(img).Err().Text(), "Section is not page-aligned");
  *sizeOfImage -= 0x1000;
  // SectionAlignment, 32 bytes into the optional header; 0x1001 is not a power of two.
  uint32_t* align = reinterpret_cast<uint32_t*>(&img[lfanew + 24 + 32]);
  *align = 0x1001;
  EXPECT_EQ(LoadLibrary(img).Err().Text(), "Unaligned section");
  ExpectNothingLeft();
}

TEST_F(MemmodFixtures, LoadsRunsAndFrees) {
  auto m = LoadLibrary(Fixture("full.dll"));
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  auto& mod = *m.Value();
  EXPECT_EQ(mod.PreferredBase(), Hex(facts_["full.dll imagebase"]));
  // Every export where pefile puts it.
  for (const char* name : {"Add", "Attached", "TlsHits", "RoundTripLastError"}) {
    auto rva = facts_[std::string("full.dll export ") + name];
    ASSERT_FALSE(rva.empty()) << name;
    EXPECT_EQ(mod.ProcAddressByName(name).Value() - mod.Base(), Hex(rva)) << name;
  }
  EXPECT_EQ((Call<int, int, int>(mod, "Add", 2, 40)), 42);
  // Attached reads through a pointer that needs relocation, so 1 shows both that the entry point
  // ran and that the pointer leads to this image's own variable.
  EXPECT_EQ(Call<int>(mod, "Attached"), 1);
  EXPECT_EQ(Call<int>(mod, "TlsHits"), std::stoi(facts_["full.dll tls"]));
  // The value passes through the image's kernel32 imports into the host's thread-local error,
  // which is why the host reads 77 as well.
  EXPECT_EQ((Call<uint32_t, uint32_t>(mod, "RoundTripLastError", 77u)), 77u);
  EXPECT_EQ(winapi::GetLastError(), 77u);
  EXPECT_EQ(mod.ProcAddressByName("Missing").Err().Text(), "Function not found by name");
  EXPECT_EQ(winapi::LibraryRefs("kernel32.dll"), k32_ + 1);
  EXPECT_EQ(winapi::FunctionTables().size(), tables_ + 1);
  EXPECT_EQ(winapi::FunctionTables().back().base, mod.Base());

  // Code inside the image is reported to the system as the host program's.
  uintptr_t pc = mod.ProcAddressByName("Add").Value(), base = 0;
  // LoadLibrary is compiled into the host, so dladdr on it gives the base expected for code inside
  // the image.
  Dl_info self;
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&LoadLibrary), &self));
  EXPECT_EQ(winapi::KernelbaseRtlPcToFileHeader(pc, &base), reinterpret_cast<uintptr_t>(self.dli_fbase));
  EXPECT_EQ(RedirectionInstalls(), 1);

  // pc was looked up before this point because exports no longer resolve once the module is freed.
  mod.Free();
  EXPECT_FALSE(mod.Initialized());
  ExpectNothingLeft();
  // Its range is gone with it: the address is nobody's now.
  EXPECT_EQ(winapi::KernelbaseRtlPcToFileHeader(pc, &base), 0u);
  EXPECT_EQ(mod.ProcAddressByName("Add").Err().Text(), "No export table found");
  mod.Free();  // twice: nothing more
}

TEST_F(MemmodFixtures, PreferredBaseUnrelocatedElseRelocated) {
  EXPECT_EQ(facts_["full.dll relocs"], "1");
  auto a = LoadLibrary(Fixture("full.dll"));
  ASSERT_TRUE(a.Ok()) << a.Err().Text();
  if (a.Value()->Base() != a.Value()->PreferredBase()) {
    // Freed before skipping, since GTEST_SKIP returns from the test at once.
    a.Value()->Free();  // e.g. inside a sanitizer's shadow region
    GTEST_SKIP() << "preferred base not available in this process";
  }
  // The first image still occupies the preferred base, so this one has to land elsewhere and be
  // relocated.
  auto b = LoadLibrary(Fixture("full.dll"));
  ASSERT_TRUE(b.Ok()) << b.Err().Text();
  EXPECT_NE(b.Value()->Base(), b.Value()->PreferredBase());
  // Equal upper halves mean that the image does not cross a 4 GiB boundary.
  EXPECT_EQ(b.Value()->Base() >> 32, (b.Value()->Base() + b.Value()->Size()) >> 32);
  // Each image's absolute pointer points into itself.
  EXPECT_EQ(Call<int>(*a.Value(), "Attached"), 1);
  EXPECT_EQ(Call<int>(*b.Value(), "Attached"), 1);
  // Loading a second image reuses the redirection that is already installed.
  EXPECT_EQ(RedirectionInstalls(), 1);
  a.Value()->Free();
  EXPECT_EQ(Call<int>(*b.Value(), "Attached"), 1);
  b.Value()->Free();

  EXPECT_EQ(facts_["noreloc.dll relocs"], "0");
  // Without relocations the image can run only at its preferred base.
  auto n = LoadLibrary(Fixture("noreloc.dll"));
  ASSERT_TRUE(n.Ok()) << n.Err().Text();
  EXPECT_EQ(n.Value()->Base(), n.Value()->PreferredBase());
  EXPECT_EQ((Call<int, int, int>(*n.Value(), "Add", 1, 2)), 3);
  n.Value()->Free();
  ExpectNothingLeft();
}

// The entry point returns FALSE, so the caller gets no module to free and the loader itself has to
// undo the mapping and the references.
TEST_F(MemmodFixtures, FailingEntryPointLeavesNothing) {
  auto m = LoadLibrary(Fixture("failentry.dll"));
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(winerror::WinErrorCode(m.Err()), winerror::kErrorDLLInitFailed);
  ExpectNothingLeft();
}

TEST_F(MemmodFixtures, NoExportTable) {
  EXPECT_EQ(facts_.count("noexport.dll export DllMain"), 0u);
  auto m = LoadLibrary(Fixture("noexport.dll"));
  ASSERT_TRUE(m.Ok()) << m.Err().Text();
  EXPECT_EQ(m.Value()->ProcAddressByName("DllMain").Err().Text(), "No export table found");
  m.Value()->Free();
  ExpectNothingLeft();
}

TEST_F(MemmodFixtures, MissingImportFailsAndReleases) {
  winapi::SystemLibrary k32{"kernel32.dll", {}, {}, {}, 0};
  // Keep the real entries aside, offer only GetLastError.
  uintptr_t h = winapi::LoadLibraryEx("kernel32.dll", 0);
  auto* real = reinterpret_cast<winapi::SystemLibrary*>(h);
  winapi::SystemLibrary saved = *real;
  winapi::FreeLibrary(h);
  // The copy was made while the extra reference was held, so the count is taken again after the
  // release.
  saved.refs = real->refs;
  k32.exports["GetLastError"] = saved.exports["GetLastError"];
  k32.refs = saved.refs;
  winapi::RegisterSystemLibrary(k32);
  auto m = LoadLibrary(Fixture("full.dll"));
  // Restored before the assertions, because a failing ASSERT returns and would leave later tests
  // with the reduced kernel32.
  winapi::RegisterSystemLibrary(saved);
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(m.Err().Text(),
            "Error building import table: Error getting function address: the specified procedure could not be found");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace velkor::tun::internal::wintun::memmod
